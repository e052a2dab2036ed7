// The literal pass over all compiled rules (compiler/program.h): equality
// tests against literals on one field, under the same preceding alpha
// constraints, become one shared test.
//
// Two tests are the same test when they test the same field of the same
// type after the same alpha tests (the signature `sig` of the tests before
// them) and their literals are
// equal once coerced to the field's type (1 and 1.0 on a double field). All
// of them then test against the literal written first, in rule order, for
// that value, as one shared test would: a later rule's `== 1.0` on an
// integer field compares as the earlier rule's `== 1`.
//
// The pass runs once over all rules, after the node-sharing keys are taken
// (rule_loader): the literal it writes never changes which rules share a
// node.
#include <string>
#include <unordered_map>
#include <vector>

#include "compiler/program.h"
#include "compiler/rule_compiler.h"
#include "store/value_text.h"
#include "store/fault.h"

namespace varlox::engine {

namespace {

const char* cmp_op_name(CmpOp op) {
  switch (op) {
    case CmpOp::Eq: return "Eq";
    case CmpOp::Ne: return "Ne";
    case CmpOp::Lt: return "Lt";
    case CmpOp::Le: return "Le";
    case CmpOp::Gt: return "Gt";
    case CmpOp::Ge: return "Ge";
  }
  return "?";
}

std::string debug_value(const Value& v) {
  std::string s;
  store::debug_to(s, v);
  return s;
}

}  // namespace

void literal_pass(std::vector<CompiledRule>& rules, const std::vector<store::TypeSchema>& schemas) {
  struct Entry {
    std::size_t rule, pat, cmp;
    std::string text;
    Value lit;
  };
  struct GroupKey {
    uint32_t type;
    std::string sig;
    uint32_t field;
    bool operator==(const GroupKey&) const = default;
  };
  struct GroupHash {
    std::size_t operator()(const GroupKey& k) const {
      return std::hash<std::string>()(k.sig) ^ (static_cast<std::size_t>(k.type) * 1000003u) ^ (k.field * 7919u);
    }
  };
  std::unordered_map<GroupKey, std::size_t, GroupHash> group_index;
  std::vector<std::vector<Entry>> groups;
  for (std::size_t r = 0; r < rules.size(); ++r) {
    const CompiledRule& rule = rules[r];
    for (std::size_t p = 0; p < rule.patterns.size(); ++p) {
      const CompiledPattern& pat = rule.patterns[p];
      std::string sig;
      for (std::size_t c = 0; c < pat.cmps.size(); ++c) {
        const CompiledCmp& cc = pat.cmps[c];
        const Test& t = cc.test;
        switch (t.kind) {
          case Test::Kind::Cmp: {
            if (!t.operand.is_lit()) break;
            const Value& lit = t.operand.lit;
            if (t.op == CmpOp::Eq && (lit.is_i64() || lit.is_f64() || lit.is_str() || lit.is_bool())) {
              check(pat.type_id.v < schemas.size(), "literal pass: type out of range");
              const store::TypeSchema& sch = schemas[pat.type_id.v];
              check(cc.field < sch.fields.size(), "literal pass: field out of range");
              const FieldType& ft = sch.fields[cc.field].second;
              Value coerced = lit;
              if (lit.is_i64() && ft.kind == FieldType::Kind::F64) coerced = Value::f64(static_cast<double>(lit.as_i64()));
              else if (lit.is_f64() && ft.kind == FieldType::Kind::I64) coerced = Value::i64(trunc_sat(lit.as_f64()));
              GroupKey key{pat.type_id.v, sig, cc.field};
              auto [it, fresh] = group_index.emplace(key, groups.size());
              if (fresh) groups.emplace_back();
              groups[it->second].push_back(Entry{r, p, c, debug_value(coerced), lit});
            }
            sig += std::to_string(cc.field) + "|" + cmp_op_name(t.op) + "|" + debug_value(lit) + ";";
            break;
          }
          case Test::Kind::Matches:
          case Test::Kind::Contains:
            sig += std::to_string(cc.field) + (t.kind == Test::Kind::Matches ? "|m|" : "|c|");
            append_key_text(sig, t.text, kKeyTextStops);
            sig += ';';
            break;
          case Test::Kind::Group:
            if (!t.needs_left) sig += t.text + ";";
            break;
          case Test::Kind::Arith:
            if (!t.beta) sig += t.text + ";";
            break;
          default:
            break;
        }
      }
    }
  }
  for (auto& g : groups) {
    std::unordered_map<std::string, const Value*> first;
    for (const Entry& en : g) first.emplace(en.text, &en.lit);
    std::size_t distinct = first.size();
    for (const Entry& en : g) {
      Value v = *first[en.text];
      CompiledPattern& pat = rules[en.rule].patterns[en.pat];
      CompiledCmp& cc = pat.cmps[en.cmp];
      if (distinct >= 3 && v.is_f64()) {
        const FieldType& ft = schemas[pat.type_id.v].fields[cc.field].second;
        if (ft.kind == FieldType::Kind::I64) v = Value::i64(trunc_sat(v.as_f64()));
      }
      cc.test.op = CmpOp::Eq;
      cc.test.operand = CExpr::literal(std::move(v));
    }
  }
}


}  // namespace varlox::engine
