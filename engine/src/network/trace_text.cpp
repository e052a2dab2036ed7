/*
 * Renders tuples, keys, position hints and node memories as one-line strings. Fact ids and values
 * go through the store's debug printers; the tuple, key and position forms are then nested inside
 * the list, memory and blocked forms. Arguments are read through const references, so printing a
 * tuple or key does not make it forget its kept hash.
 */
#include "network/trace_text.h"

#include "store/value_text.h"

namespace varlox::network {

void debug_to(std::string& out, const Tuple& t) { store::debug_seq_to(out, t.begin(), t.end()); }

}  // namespace varlox::network

namespace varlox::network::dbg {

namespace {

template <class T>
void entry_to(std::string& out, const StagedEntry<T>& e) {
  out += '(';
  // Decided at compile time, because a staged key is either a FactId or a Tuple and only the
  // matching branch has to compile.
  if constexpr (std::is_same_v<T, FactId>) {
    store::debug_to(out, e.key);
  } else {
    out += tuple(e.key);
  }
  out += ", ";
  out += pos(e.pos);
  out += ", ";
  out += std::to_string(static_cast<unsigned>(e.phase));
  out += ')';
}

// Entries arrive through a callback without an index, so a flag places the separators; an empty
// list gives [].
template <class L>
std::string list_of(const L& l) {
  std::string out = "[";
  bool sep = false;
  l.for_each([&](const auto& e) {
    if (sep) out += ", ";
    sep = true;
    entry_to(out, e);
  });
  out += ']';
  return out;
}

}  // namespace

std::string fact(FactId f) { return store::debug(f); }

std::string tuple(const Tuple& t) {
  std::string out = "[";
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (i) out += ", ";
    store::debug_to(out, t[i]);
  }
  out += ']';
  return out;
}

std::string value(const Value& v) { return store::debug(v); }

// An absent key prints None, while a present key without values prints Some([]).
std::string key(const Key& k) {
  if (!k) return "None";
  std::string out = "Some([";
  for (std::size_t i = 0; i < k->size(); ++i) {
    if (i) out += ", ";
    store::debug_to(out, (*k)[i]);
  }
  out += "])";
  return out;
}

// Tests presence, not the number: a hint of 0 prints Some(0).
std::string pos(const Pos& p) { return p ? "Some(" + std::to_string(*p) + ")" : "None"; }

std::string list(const TupleList& l) { return list_of(l); }
std::string list(const FactList& l) { return list_of(l); }

std::string lefts(const LeftMemory& m) {
  std::string out = "[";
  bool sep = false;
  for (const auto& e : m) {
    if (sep) out += ", ";
    sep = true;
    out += '(' + tuple(e.tuple) + ", " + key(e.key) + ')';
  }
  return out + ']';
}

std::string rights(const RightMemory& m) {
  std::string out = "[";
  bool sep = false;
  for (const auto& e : m) {
    if (sep) out += ", ";
    sep = true;
    out += '(' + fact(e.fact) + ", " + key(e.key) + ')';
  }
  return out + ']';
}

std::string tuples(const std::vector<Tuple>& ts) {
  std::string out = "[";
  for (std::size_t i = 0; i < ts.size(); ++i) {
    if (i) out += ", ";
    out += tuple(ts[i]);
  }
  return out + ']';
}

// Entries follow the container's own iteration order, unsorted. Fact 3 with tuples [1] and [2]
// gives {FactId(3): [[FactId(1)], [FactId(2)]]}.
std::string blocked(const Node& n) {
  std::string out = "{";
  bool sep = false;
  for (const auto& [f, ts] : n.blocked) {
    if (sep) out += ", ";
    sep = true;
    out += fact(f) + ": [";
    for (std::size_t i = 0; i < ts.size(); ++i) {
      if (i) out += ", ";
      out += tuple(ts[i]);
    }
    out += ']';
  }
  return out + '}';
}

}  // namespace varlox::network::dbg
