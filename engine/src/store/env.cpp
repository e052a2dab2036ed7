/*
 * Reads environment variables and gives each thread a snapshot of the trace switches. Lookups
 * through get and is_set treat text that is not valid UTF-8 as unset. Open SwitchScope objects
 * form a stack per thread through active_scope, and switches() fills the innermost one on first
 * use.
 */
#include "store/env.h"

#include <cstdlib>

namespace varlox::env {

bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    unsigned c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int extra;
    unsigned cp;
    if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Tested before the continuation bytes are read: E2 82 at the end leaves 2 bytes with extra 2,
    // so it is refused.
    if (end - p <= extra) return false;
    for (int i = 1; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Smallest code point per length, indexed by extra: C0 80 decodes to 0, below 0x80, and is
    // refused as overlong.
    static constexpr unsigned kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    p += extra + 1;
  }
  return true;
}

std::optional<std::string> get(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string_view sv(v);
  if (!valid_utf8(sv)) return std::nullopt;
  return std::string(sv);
}

bool is_set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && valid_utf8(std::string_view(v));
}

namespace {
thread_local SwitchScope* active_scope = nullptr;
}

Switches read_switches() {
  Switches s;
  s.trace = is_set("VARLO_TRACE");
  const char* jsr = std::getenv("VARLO_JSR");
  s.jsr_tail = jsr != nullptr && std::string_view(jsr) == "tail";
  s.eval_debug = is_set("VARLO_EVAL_DEBUG");
  return s;
}

Switches switches() {
  SwitchScope* s = active_scope;
  if (!s) return read_switches();
  if (!s->read_) {
    s->own_ = read_switches();
    s->read_ = true;
  }
  return s->own_;
}

SwitchScope::SwitchScope() : outer_(active_scope) { active_scope = this; }

// Scopes must close in reverse order of opening, on the same thread.
SwitchScope::~SwitchScope() { active_scope = outer_; }

}  // namespace varlox::env
