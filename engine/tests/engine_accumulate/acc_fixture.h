// Helpers for the accumulate end-to-end tests: an engine over a few small
// types, and firings rendered with the values of result facts and the
// members of collections ("rule: Long#3(12)", "QueryArgs#4{Long(5),Str(a)}").
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/engine_fixture.h"
#include "engine/engine.h"
#include "store/value_text.h"
#include "store/decimal.h"

namespace varlox::engine::acc_testing {

using store::FactView;
using store::FieldType;
using store::TypeSchema;
using store::Value;
using V = std::vector<std::string>;

using testing::error_of;
using testing::I;
using testing::S;

inline std::string plain(const Value& x) {
  switch (x.kind()) {
    case Value::Kind::I64: return std::to_string(x.as_i64());
    case Value::Kind::F64: return store::f64_debug(x.as_f64());
    case Value::Kind::Str: return x.as_str();
    case Value::Kind::Bool: return x.as_bool() ? "true" : "false";
    case Value::Kind::Null: return "null";
    case Value::Kind::Dec: return store::dec_render(x.as_dec());
  }
  return "?";
}

inline std::string view(const FactView& v) {
  std::string s = v.type_name;
  if (v.id != store::kNoFact) s += "#" + std::to_string(v.id.v);
  if (!v.fields.empty()) {
    s += "(";
    for (std::size_t i = 0; i < v.fields.size(); ++i) s += (i ? "," : "") + plain(v.fields[i].second);
    s += ")";
  }
  if (v.members) {
    s += "{";
    for (std::size_t i = 0; i < v.members->size(); ++i) {
      if (i) s += ",";
      s += (*v.members)[i] ? view(*(*v.members)[i]) : "-";
    }
    s += "}";
  }
  return s;
}

// "rule: view view ..." with the InitialFact left out.
inline V render(const std::vector<Firing>& fs) {
  V out;
  for (const Firing& f : fs) {
    std::string s = f.rule + ":";
    for (const FactView& v : f.facts)
      if (v.type_name != "InitialFact") s += " " + view(v);
    out.push_back(s);
  }
  return out;
}

// The (source, contribution) pairs behind a result fact as "id=value", or
// "none".
inline std::string sources(const Engine& e, FactId f) {
  const auto* s = e.aggregation_sources(f);
  if (!s) return "none";
  std::string out;
  for (const auto& [g, v] : *s) out += (out.empty() ? "" : " ") + std::to_string(g.v) + "=" + plain(v);
  return out;
}

inline TypeSchema schema(const std::string& name, std::vector<std::pair<std::string, FieldType>> fields,
                         uint64_t nullable = 0) {
  TypeSchema t;
  t.name = name;
  t.fields = std::move(fields);
  t.nullable = nullable;
  return t;
}

// Order(id), Line(order, amount, tag), Price(v: f64), Money(v: decimal(10,2)),
// Out(v), Big(v: decimal(38,0)). Line.amount is nullable.
inline std::unique_ptr<Engine> make(const std::string& drl) {
  auto e = std::make_unique<Engine>(std::vector<TypeSchema>{
      schema("Order", {{"id", FieldType::i64()}}),
      schema("Line", {{"order", FieldType::i64()}, {"amount", FieldType::i64()}, {"tag", FieldType::str()}}, 0b010),
      schema("Price", {{"v", FieldType::f64()}}),
      schema("Money", {{"v", FieldType::dec(10, 2)}}),
      schema("Out", {{"v", FieldType::i64()}}),
      schema("Big", {{"v", FieldType::dec(38, 0)}}),
  });
  e->add_rules_drl(drl);
  return e;
}

inline FactId order(Engine& e, int64_t id) { return e.insert("Order", {{"id", I(id)}}); }
inline FactId line(Engine& e, int64_t o, Value amount, const char* tag = "x") {
  return e.insert("Line", {{"order", I(o)}, {"amount", std::move(amount)}, {"tag", S(tag)}});
}

// Live facts of the declared types as "Type(v1,v2)" in fact-id order.
inline V memory(const Engine& e) {
  V out;
  for (const FactView& v : e.facts()) {
    std::string s = v.type_name + "(";
    for (std::size_t i = 0; i < v.fields.size(); ++i) s += (i ? "," : "") + plain(v.fields[i].second);
    out.push_back(s + ")");
  }
  return out;
}

}  // namespace varlox::engine::acc_testing
