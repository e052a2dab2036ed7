// Helpers for the front-end tests: parse a text and reduce the outcome to one
// comparable string.
#pragma once

#include <string>
#include <string_view>

#include "drl/dump.h"
#include "drl/parse.h"

namespace drl_test {

using namespace varlox::drl;

// The dump of the parsed file, or "ERR " followed by the full error message.
inline std::string outcome(std::string_view src) {
  auto r = parse_file(src);
  if (auto* e = std::get_if<DrlError>(&r)) return "ERR " + e->msg;
  return dump(std::get<DrlFile>(r));
}

// A short form of an error: "message @line:col" (positioned) or "message"
// (no position); "OK" when the text parses.
inline std::string err(std::string_view src) {
  auto r = parse_file(src);
  auto* e = std::get_if<DrlError>(&r);
  if (!e) return "OK";
  const std::string& m = e->msg;
  const size_t at = m.rfind(" at line ");
  if (at == std::string::npos) return m;
  const size_t comma = m.find(", col ", at);
  const size_t colon = m.find(":\n", comma);
  return m.substr(0, at) + " @" + m.substr(at + 9, comma - at - 9) + ":" + m.substr(comma + 6, colon - comma - 6);
}

// The parsed file (the test fails on an error).
inline DrlFile parse_ok(std::string_view src) {
  auto r = parse_file(src);
  if (auto* e = std::get_if<DrlError>(&r)) throw std::runtime_error("unexpected parse error: " + e->msg);
  return std::get<DrlFile>(std::move(r));
}

// The patterns of the only branch of `rule r when <lhs> then end`, dumped
// one per line.
inline std::string lhs(std::string_view conditions) {
  const std::string src = "rule r when " + std::string(conditions) + " then end";
  auto r = parse_file(src);
  if (auto* e = std::get_if<DrlError>(&r)) return "ERR " + e->msg;
  const DrlFile& f = std::get<DrlFile>(r);
  std::string out;
  for (size_t b = 0; b < f.rules.size(); ++b) {
    if (b) out += " | ";
    for (size_t i = 0; i < f.rules[b].patterns.size(); ++i) {
      if (i) out += "; ";
      out += dump(f.rules[b].patterns[i]);
    }
  }
  return out;
}

}  // namespace drl_test
