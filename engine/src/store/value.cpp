/*
 * Turns values into map keys and hashes those keys. Both `from` overloads yield the same key for
 * the same value; they differ only in whether a text is copied or moved. `hash` reads the parts
 * that `KeyVal`'s == compares, so equal keys hash equally.
 */
#include "store/value.h"

#include <bit>
#include <functional>

namespace varlox::store {

namespace {

KeyVal::Repr key_repr(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::I64: return KeyVal::Repr(std::in_place_index<0>, v.as_i64());
    case Value::Kind::F64: return KeyVal::Repr(std::in_place_index<1>, std::bit_cast<uint64_t>(v.as_f64()));
    case Value::Kind::Str: return KeyVal::Repr(std::in_place_index<2>, v.as_str());
    case Value::Kind::Bool: return KeyVal::Repr(std::in_place_index<3>, v.as_bool());
    case Value::Kind::Null: return KeyVal::Repr(std::in_place_index<4>, Null{});
    case Value::Kind::Dec: return KeyVal::Repr(std::in_place_index<5>, v.as_dec());
  }
  // No enumerator matches a variant left valueless by an exception (its index narrows to 255); it
  // becomes a Null key.
  return KeyVal::Repr(std::in_place_index<4>, Null{});
}

}  // namespace

KeyVal KeyVal::from(const Value& v) { return KeyVal(key_repr(v)); }

KeyVal KeyVal::from(Value&& v) {
  // Only a text is worth moving; the other payloads are plain copies.
  if (v.is_str()) return KeyVal(Repr(std::in_place_index<2>, std::move(v.as_str())));
  return KeyVal(key_repr(v));
}

std::size_t KeyVal::hash() const {
  // The tag goes in first, so I(1) and B(true) start from different states.
  uint64_t h = hash_mix(0, v_.index());
  switch (kind()) {
    case Kind::I: return hash_mix(h, static_cast<uint64_t>(std::get<0>(v_)));
    case Kind::F: return hash_mix(h, std::get<1>(v_));
    case Kind::S: return hash_mix(h, std::hash<std::string>{}(std::get<2>(v_)));
    case Kind::B: return hash_mix(h, std::get<3>(v_) ? 1 : 0);
    case Kind::Null: return h;
    case Kind::D: {
      const Dec& d = std::get<5>(v_);
      // The unsigned cast keeps a negative number's two's complement bits, and both 64-bit halves
      // are mixed.
      u128 u = static_cast<u128>(d.u);
      h = hash_mix(h, static_cast<uint64_t>(u));
      h = hash_mix(h, static_cast<uint64_t>(u >> 64));
      return hash_mix(h, d.s);
    }
  }
  return h;
}

}  // namespace varlox::store
