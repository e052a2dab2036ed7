// A small JoinEnv for driving nodes directly: every fact has one integer
// value; a left tuple is keyed by the value of its last fact; a pair is
// allowed when a configurable predicate holds (equal values by default).
#pragma once

#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "network/node.h"

namespace varlox::network::nettest {

inline FactId F(uint32_t v) { return FactId(v); }
inline Tuple T(std::initializer_list<uint32_t> ids) {
  Tuple t;
  for (auto i : ids) t.push_back(FactId(i));
  return t;
}

class FakeEnv : public JoinEnv {
 public:
  std::map<uint32_t, int64_t> val;  // fact -> value (absent: the fact id itself)
  std::function<bool(const Tuple&, FactId)> pred;
  bool keyed = true;  // false: no keys on either side
  std::set<uint32_t> expired;
  std::map<Tuple, uint64_t> fire_times;
  bool lu = true;
  std::size_t patterns = 3;
  mutable int allowed_calls = 0;

  int64_t v(FactId f) const {
    auto it = val.find(f.v);
    return it == val.end() ? static_cast<int64_t>(f.v) : it->second;
  }
  bool allowed(std::size_t, const Tuple& l, FactId r) const override {
    ++allowed_calls;
    if (pred) return pred(l, r);
    return !l.empty() && v(l.back()) == v(r);
  }
  Key key_of_left(std::size_t, const Tuple& l) const override {
    if (!keyed || l.empty()) return std::nullopt;
    return KeyVals{Value::i64(v(l.back()))};
  }
  Key key_of_right(std::size_t, FactId r) const override {
    if (!keyed) return std::nullopt;
    return KeyVals{Value::i64(v(r))};
  }
  bool allowed_ce(std::size_t i, const Tuple& l, FactId r) const override { return allowed(i, l, r); }
  std::optional<uint64_t> not_fire_time(std::size_t, const Tuple& l) const override {
    auto it = fire_times.find(l);
    if (it == fire_times.end()) return std::nullopt;
    return it->second;
  }
  bool left_update_optimization(std::size_t) const override { return lu; }
  bool is_expired(FactId f) const override { return expired.count(f.v) > 0; }
  std::size_t pattern_count() const override { return patterns; }
};

// Compact text of a tuple list: "1.5@3:1" is the tuple [1, 5] with pos 3 and
// phase 1 ("-" for no pos); entries separated by blanks, front first.
inline std::string tup(const Tuple& t) {
  std::string s;
  for (std::size_t i = 0; i < t.size(); ++i) s += (i ? "." : "") + std::to_string(t[i].v);
  return s;
}
inline std::string txt(const TupleList& l) {
  std::string s;
  l.for_each([&](const StagedEntry<Tuple>& e) {
    if (!s.empty()) s += ' ';
    s += tup(e.key) + "@" + (e.pos ? std::to_string(*e.pos) : "-") + ":" + std::to_string(static_cast<unsigned>(e.phase));
  });
  return s;
}
inline std::string out_txt(const TupleStaged& s) {
  std::string r = "ins[" + txt(s.ins) + "] upd[" + txt(s.upd) + "] del[" + txt(s.del) + "]";
  if (!s.cancelled.empty()) {
    r += " cancelled[";
    for (std::size_t i = 0; i < s.cancelled.size(); ++i) r += (i ? " " : "") + tup(s.cancelled[i].key);
    r += "]";
  }
  return r;
}
inline std::string lefts_txt(const Node& n) {
  std::string s;
  for (const auto& e : n.lefts) s += (s.empty() ? "" : " ") + tup(e.tuple);
  return s;
}
inline std::string rights_txt(const Node& n) {
  std::string s;
  for (const auto& e : n.rights) s += (s.empty() ? "" : " ") + std::to_string(e.fact.v);
  return s;
}

// Staged input builders: entries are listed front to back.
struct LIn {
  Tuple t;
  Pos pos;
  uint8_t phase = 0;
};
struct RIn {
  uint32_t f;
  Pos pos;
  uint8_t phase = 0;
};
inline TupleList tlist(std::vector<LIn> v) {
  TupleList l;
  for (auto& e : v) l.push_back({e.t, e.pos, static_cast<Phase>(e.phase)});
  return l;
}
inline FactList flist(std::vector<RIn> v) {
  FactList l;
  for (auto& e : v) l.push_back({F(e.f), e.pos, static_cast<Phase>(e.phase)});
  return l;
}

// Runs one evaluation and returns the output in compact text.
struct Eval {
  TupleStaged trg, prev;
  std::string operator()(const JoinEnv& env, Node& n, TupleStaged sl, FactStaged sr, std::size_t idx = 0) {
    trg = TupleStaged();
    do_node(env, idx, n, std::move(sl), std::move(sr), Out{trg, prev});
    return out_txt(trg);
  }
};

inline TupleStaged SL(std::vector<LIn> ins, std::vector<LIn> upd = {}, std::vector<LIn> del = {}) {
  TupleStaged s;
  s.ins = tlist(std::move(ins));
  s.upd = tlist(std::move(upd));
  s.del = tlist(std::move(del));
  return s;
}
inline FactStaged SR(std::vector<RIn> ins, std::vector<RIn> upd = {}, std::vector<RIn> del = {}) {
  FactStaged s;
  s.ins = flist(std::move(ins));
  s.upd = flist(std::move(upd));
  s.del = flist(std::move(del));
  return s;
}

// Sets an environment variable for one scope.
struct ScopedEnv {
  std::string name;
  std::optional<std::string> old;
  ScopedEnv(const char* n, const char* value) : name(n) {
    if (const char* o = std::getenv(n)) old = o;
    if (value)
      setenv(n, value, 1);
    else
      unsetenv(n);
  }
  ~ScopedEnv() {
    if (old)
      setenv(name.c_str(), old->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
};

}  // namespace varlox::network::nettest
