// A generator of realistic DRL files for benchmarks: a deterministic mix of
// joins, not/exists, accumulate, groupby, or-alternatives and actions over
// `kTypes` fact types that all share the fields below. Used by the front-end
// benchmark and by the rule-loading benchmark (which declares the schema).
#pragma once

#include <cstdint>
#include <string>

namespace drl_bench {

inline constexpr int kTypes = 50;

// Every type T0..T49 has these fields, in this order, with these type specs.
inline constexpr const char* kFieldNames[] = {"id", "name", "value", "count", "flag", "code"};
inline constexpr const char* kFieldSpecs[] = {"i64", "String", "f64", "i64", "bool", "String"};

inline std::string type_name(int i) { return "T" + std::to_string(i); }

// A DRL text of `rules` rules (about 200 bytes each).
inline std::string generate_drl(int rules, uint64_t seed = 42) {
  uint64_t s = seed * 6364136223846793005ULL + 1442695040888963407ULL;
  auto rnd = [&](int n) {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<int>((s >> 33) % static_cast<uint64_t>(n));
  };
  // Patterns, setters and plain inserts use the first 40 types; logical
  // inserts go to the last 10, which no rule modifies (a loaded rule set may
  // not modify a logically inserted type).
  auto T = [&]() { return type_name(rnd(kTypes - 10)); };
  auto L = [&]() { return type_name(kTypes - 10 + rnd(10)); };
  auto str = [&]() { return "\"c" + std::to_string(rnd(100)) + "\""; };
  std::string o;
  o.reserve(static_cast<size_t>(rules) * 220);
  for (int r = 0; r < rules; ++r) {
    o += "rule \"r" + std::to_string(r) + "\"";
    switch (rnd(4)) {
      case 0: o += " salience " + std::to_string(rnd(100) - 50); break;
      case 1: o += " no-loop"; break;
      case 2: o += " agenda-group \"g" + std::to_string(rnd(5)) + "\""; break;
      default: break;
    }
    o += "\nwhen\n";
    const std::string a = T(), b = T(), c = T();
    switch (r % 6) {
      case 0:  // two-way join
        o += "    $a : " + a + "(value > " + std::to_string(rnd(1000)) + ".5, $id : id)\n";
        o += "    $b : " + b + "(count == $id, code == " + str() + ")\n";
        o += "then\n    modify($a) { setCount($a.getCount() + 1), setFlag(true) }\nend\n";
        break;
      case 1:  // join with not
        o += "    $a : " + a + "(count >= " + std::to_string(rnd(50)) + " && < 900, $n : name)\n";
        o += "    not " + b + "(name == $n, flag == false)\n";
        o += "then\n    insert(new " + c + "(1, $n, 2.5, $a.getCount() * 2, true, " + str() + "));\nend\n";
        break;
      case 2:  // exists and a delete
        o += "    $a : " + a + "(code in (" + str() + ", " + str() + "), value < 99.0)\n";
        o += "    exists " + b + "(flag == true, count != 0)\n";
        o += "then\n    delete($a);\nend\n";
        break;
      case 3:  // accumulate
        o += "    $a : " + a + "($k : id, flag == true)\n";
        o += "    accumulate(" + b + "(count == $k, $v : value); $s : sum($v))\n";
        o += "then\n    insertLogical(new " + L() + "($k, \"sum\", $s, 0, false, \"x\"));\nend\n";
        break;
      case 4:  // groupby and a setter
        o += "    groupby(" + a + "($c : code, $v : count); $c; $t : max($v))\n";
        o += "    $b : " + b + "(code == $c)\n";
        o += "then\n    $b.setCount($t);\n    update($b);\nend\n";
        break;
      default:  // or-alternatives and a focus change
        o += "    ($a : " + a + "(name matches \"n[0-9]+\") or $a : " + a + "(count > " +
             std::to_string(rnd(100)) + "))\n";
        o += "    not (" + b + "(id == 0) and " + c + "(flag == true))\n";
        o += "then\n    varlo.setFocus(\"g" + std::to_string(rnd(5)) + "\");\nend\n";
        break;
    }
  }
  return o;
}

}  // namespace drl_bench
