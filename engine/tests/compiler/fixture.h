// A small engine with a fixed set of declared types for compiler tests, and
// helpers that compile rules from DRL text through the front end.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "drl/parse.h"
#include "compiler/compiled_rule.h"
#include "engine/engine.h"
#include "queries/compiled_query.h"
#include "store/fact_store.h"
#include "engine/engine_internals.h"

namespace varlox::engine::testing {

using store::FieldType;
using store::TypeSchema;

// Declared types (TypeId in brackets):
//  [0] A(x i64, y f64, s String, b bool, d decimal(10,2), n i64?, ns String?)
//  [1] B(x i64, y f64, z String)
//  [2] E(ts i64, dur i64)      event with duration
//  [3] F(ts i64, v i64)        event
//  [4] Order(amount i64, price decimal(12,2), w f64, cust String)
//  [5] T(i i64, f f64, s String, d decimal(10,2), ni i64?)
inline std::vector<TypeSchema> fixture_schemas() {
  using F = FieldType;
  return {
      TypeSchema{"A",
                 {{"x", F::i64()}, {"y", F::f64()}, {"s", F::str()}, {"b", F::boolean()}, {"d", F::dec(10, 2)},
                  {"n", F::i64()}, {"ns", F::str()}},
                 (1u << 5) | (1u << 6)},
      TypeSchema{"B", {{"x", F::i64()}, {"y", F::f64()}, {"z", F::str()}}, 0},
      TypeSchema{"E", {{"ts", F::i64()}, {"dur", F::i64()}}, 0},
      TypeSchema{"F", {{"ts", F::i64()}, {"v", F::i64()}}, 0},
      TypeSchema{"Order", {{"amount", F::i64()}, {"price", F::dec(12, 2)}, {"w", F::f64()}, {"cust", F::str()}}, 0},
      TypeSchema{"T", {{"i", F::i64()}, {"f", F::f64()}, {"s", F::str()}, {"d", F::dec(10, 2)}, {"ni", F::i64()}},
                 1u << 4},
  };
}

inline std::unique_ptr<Engine> make_engine(bool events = false) {
  auto e = std::make_unique<Engine>(fixture_schemas());
  if (events) {
    internals(*e).event_clock.declare(store::TypeId(2), EventDecl{0, std::nullopt, 1});
    internals(*e).event_clock.declare(store::TypeId(3), EventDecl{0, std::nullopt, std::nullopt});
  }
  return e;
}

inline drl::DrlFile parse(const std::string& text) {
  auto r = drl::parse_file(text);
  if (auto* err = std::get_if<drl::DrlError>(&r)) {
    ADD_FAILURE() << "parse error: " << err->msg << "\nin: " << text;
    return {};
  }
  return std::get<drl::DrlFile>(std::move(r));
}

// Compiles the file's queries into the engine (with their row types), the
// way rule loading does, without building the network.
inline void load_queries(Engine& e, drl::DrlFile& f) {
  if (f.queries.empty()) return;
  std::vector<std::string> reserved(std::begin(kBuiltinTypes), std::end(kBuiltinTypes));
  auto compiled = queries::compile_queries(internals(e).store, std::move(f.queries), reserved);
  if (!compiled) throw queries::QueryError{compiled.error()};
  internals(e).queries = std::move(compiled).value();
  for (const auto& q : internals(e).queries) {
    TypeSchema row{"__qrow$" + q.name, {}, 0};
    for (const auto& p : q.params) row.fields.emplace_back(p.first, p.second);
    internals(e).query_row_types.push_back(internals(e).store.add_schema(std::move(row)));
  }
}

// Compiles every rule branch of `text`; returns the compiled rules.
inline std::vector<CompiledRule> compile_all(Engine& e, const std::string& text) {
  drl::DrlFile f = parse(text);
  load_queries(e, f);
  std::vector<CompiledRule> out;
  for (drl::RuleDef& r : f.rules) out.push_back(compile_rule(internals(e).compile_target(), std::move(r)));
  return out;
}

// The one rule of `body` ("when ... then ... end" part included by caller).
inline CompiledRule compile_one(Engine& e, const std::string& text) {
  std::vector<CompiledRule> rs = compile_all(e, text);
  EXPECT_EQ(rs.size(), 1u);
  return rs.empty() ? CompiledRule{} : std::move(rs.front());
}

// "OK" or the compile error's message.
inline std::string outcome(Engine& e, const std::string& text) {
  auto parsed = drl::parse_file(text);
  if (auto* err = std::get_if<drl::DrlError>(&parsed)) return "DRL " + err->msg;
  try {
    compile_all(e, text);
    return "OK";
  } catch (const EngineError& err) {
    return err.message();
  } catch (const queries::QueryError& err) {
    return "QUERY " + err.message;
  }
}

inline std::string lhs_outcome(const std::string& lhs, bool events = false) {
  auto e = make_engine(events);
  return outcome(*e, "rule r when " + lhs + " then end");
}

}  // namespace varlox::engine::testing
