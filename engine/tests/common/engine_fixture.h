// Small helpers for end-to-end engine tests: schemas from short specs, fact
// rows, firings rendered as "Rule[f0,f1]" for exact sequence checks, and the
// live facts rendered for exact working-memory checks.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/engine_internals.h"

namespace varlox::engine::testing {

using store::FieldType;
using store::TypeSchema;
using store::Value;

// One type from (field, kind) pairs; kinds i (I64), f (F64), s (Str),
// b (Bool), d (decimal(2,0)).
inline TypeSchema schema(const std::string& name, std::vector<std::pair<std::string, char>> fields,
                         uint64_t nullable = 0) {
  TypeSchema t;
  t.name = name;
  for (auto& [n, k] : fields) {
    FieldType ft = k == 'i'   ? FieldType::i64()
                   : k == 'f' ? FieldType::f64()
                   : k == 's' ? FieldType::str()
                   : k == 'd' ? FieldType::dec(2, 0)
                              : FieldType::boolean();
    t.fields.emplace_back(n, ft);
  }
  t.nullable = nullable;
  return t;
}

using Row = std::vector<std::pair<std::string, Value>>;

inline std::string render(const Firing& f) {
  std::string s = f.rule + "[";
  for (std::size_t i = 0; i < f.facts.size(); ++i) {
    if (i) s += ",";
    s += std::to_string(f.facts[i].id.v);
  }
  return s + "]";
}

inline std::vector<std::string> render(const std::vector<Firing>& fs) {
  std::vector<std::string> out;
  for (const Firing& f : fs) out.push_back(render(f));
  return out;
}

// The message of the EngineError `fn` throws ("" when it throws none).
template <class Fn>
std::string error_of(Fn&& fn) {
  try {
    fn();
  } catch (const EngineError& e) {
    return e.message();
  }
  return "";
}

inline Value I(int64_t v) { return Value::i64(v); }
inline Value F(double v) { return Value::f64(v); }
inline Value S(const char* v) { return Value::str(v); }

// Live facts as "Type#id(v1,v2)" in fact-id order (integers and strings).
inline std::vector<std::string> memory(const Engine& e) {
  std::vector<std::string> out;
  for (const store::FactView& v : e.facts()) {
    std::string s = v.type_name + "#" + std::to_string(v.id.v) + "(";
    for (std::size_t i = 0; i < v.fields.size(); ++i) {
      if (i) s += ",";
      const Value& x = v.fields[i].second;
      s += x.is_i64() ? std::to_string(x.as_i64()) : x.is_str() ? std::string(x.as_str()) : std::string("?");
    }
    out.push_back(s + ")");
  }
  return out;
}

// Every rule's agenda flags as the agenda reads them ("dape", '-' for an
// off flag), with the link flag after them when asked, a rule per word.
inline std::string rule_flags(const Engine& e, bool with_link = false) {
  std::string s;
  for (const RuleNet& n : internals(e).prop.network_state().rule_nets) {
    s += n.dirty ? 'd' : '-';
    s += n.attention ? 'a' : '-';
    s += n.pending_eval ? 'p' : '-';
    s += n.eager_mark ? 'e' : '-';
    if (with_link) s += n.linked ? 'l' : '-';
    s += ' ';
  }
  return s;
}

}  // namespace varlox::engine::testing
