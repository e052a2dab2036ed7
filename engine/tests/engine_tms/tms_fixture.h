// Helpers for truth-maintenance tests: an engine over a few small types,
// firings as "rule[f0,f1]", and working memory as "Type(id:x)" texts.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/engine.h"
#include "common/engine_fixture.h"

namespace varlox::engine::testing {

// A(x), B(x), C(x), D(x, tag): integer fields, tag a string.
inline std::unique_ptr<Engine> tms_engine(const std::string& drl) {
  auto e = std::make_unique<Engine>(std::vector<TypeSchema>{schema("A", {{"x", 'i'}}), schema("B", {{"x", 'i'}}),
                                                            schema("C", {{"x", 'i'}}),
                                                            schema("D", {{"x", 'i'}, {"tag", 's'}})});
  e->add_rules_drl(drl);
  e->session_watch().record_kills = true;
  return e;
}

inline FactId ins(Engine& e, const char* type, int64_t x) { return e.insert(type, {{"x", I(x)}}); }

// Live facts as "Type(id:x)", in fact-id order.
inline std::vector<std::string> wm(const Engine& e) {
  std::vector<std::string> out;
  for (const FactView& v : e.facts()) {
    std::string s = v.type_name + "(" + std::to_string(v.id.v) + ":";
    s += std::to_string(v.fields.at(0).second.as_i64());
    out.push_back(s + ")");
  }
  return out;
}

inline std::vector<uint32_t> ids(const std::vector<FactId>& fs) {
  std::vector<uint32_t> out;
  for (FactId f : fs) out.push_back(f.v);
  return out;
}

// The kills recorded since the last call, as ids.
inline std::vector<uint32_t> take_kills(Engine& e) {
  std::vector<uint32_t> out = ids(e.session_watch().kill_log);
  e.session_watch().kill_log.clear();
  return out;
}

// "rule[f..]@seq" per support of a justification view.
inline std::vector<std::string> supports(const JustificationView& v) {
  std::vector<std::string> out;
  for (const SupportView& s : v.supports) {
    std::string t = s.rule + "[";
    for (std::size_t i = 0; i < s.tuple.size(); ++i) t += (i ? "," : "") + std::to_string(s.tuple[i].v);
    out.push_back(t + "]@" + std::to_string(s.seq));
  }
  return out;
}

}  // namespace varlox::engine::testing
