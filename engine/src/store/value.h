// The engine's scalar vocabulary: the value one field of one fact holds
// (`Value`), the declared type of a field (`FieldType`), the declaration of a
// fact type (`TypeSchema`), the handles of a type and of a fact (`TypeId`,
// `FactId`) and the hashable copy of a value used as a map key (`KeyVal`).
//
// The variant order of `Value` and `KeyVal` is their tag (0 to 5) and the
// variant order of `FieldType` is its own tag (0 to 4); both are relied on
// (keys, column kinds, sort orders), so never reorder them.
//
// Their debug text forms (I64(5), Dec { u: 1250, s: 2 }, FactId(3), ...) live
// in store/value_text.h.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace varlox::store {

using i128 = __int128;
using u128 = unsigned __int128;

// A decimal number u / 10^s. The scale is kept as made; nothing normalises
// it, so (1200, 2) and (12, 0) are distinct representations of one number
// (equal under `dec_cmp`, unequal under ==).
struct Dec {
  i128 u = 0;
  uint8_t s = 0;
  friend bool operator==(const Dec&, const Dec&) = default;
};

// The payload of a null value; a value of its own, not a kind of any other.
struct Null {
  friend bool operator==(const Null&, const Null&) = default;
};

class Value {
 public:
  enum class Kind : uint8_t { I64 = 0, F64 = 1, Str = 2, Bool = 3, Null = 4, Dec = 5 };
  // Alternative index == Kind.
  using Repr = std::variant<int64_t, double, std::string, bool, Null, Dec>;

  Value() : v_(Null{}) {}
  explicit Value(Repr r) : v_(std::move(r)) {}

  // The factories build the payload in place: no temporary variant is moved
  // and destroyed, which matters on the per-cell read paths.
  static Value i64(int64_t x) { return Value(std::in_place_index<0>, x); }
  static Value f64(double x) { return Value(std::in_place_index<1>, x); }
  static Value str(std::string x) { return Value(std::in_place_index<2>, std::move(x)); }
  static Value str(std::string_view x) { return Value(std::in_place_index<2>, x); }
  static Value str(const char* x) { return Value(std::in_place_index<2>, x); }
  static Value boolean(bool x) { return Value(std::in_place_index<3>, x); }
  static Value null() { return Value(); }
  static Value dec(i128 u, uint8_t s) { return Value(std::in_place_index<5>, Dec{u, s}); }
  static Value dec(Dec d) { return Value(std::in_place_index<5>, d); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_i64() const { return v_.index() == 0; }
  bool is_f64() const { return v_.index() == 1; }
  bool is_str() const { return v_.index() == 2; }
  bool is_bool() const { return v_.index() == 3; }
  bool is_null() const { return v_.index() == 4; }
  bool is_dec() const { return v_.index() == 5; }

  // Unchecked accessors: the caller has tested the kind (std::get throws
  // std::bad_variant_access otherwise, it never reads foreign memory).
  int64_t as_i64() const { return std::get<0>(v_); }
  double as_f64() const { return std::get<1>(v_); }
  const std::string& as_str() const { return std::get<2>(v_); }
  std::string& as_str() { return std::get<2>(v_); }
  bool as_bool() const { return std::get<3>(v_); }
  const Dec& as_dec() const { return std::get<5>(v_); }

  // Pointer accessors: null when the value is of another kind.
  const int64_t* if_i64() const { return std::get_if<0>(&v_); }
  const double* if_f64() const { return std::get_if<1>(&v_); }
  const std::string* if_str() const { return std::get_if<2>(&v_); }
  const bool* if_bool() const { return std::get_if<3>(&v_); }
  const Dec* if_dec() const { return std::get_if<5>(&v_); }

  const Repr& repr() const { return v_; }
  Repr& repr() { return v_; }

  // Structural equality, variant by variant: doubles by IEEE == (NaN differs
  // from itself, 0.0 equals -0.0), decimals by (u, s). This is not the
  // engine's comparison semantics (see engine/value_cmp.h).
  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

 private:
  template <std::size_t I, class... A>
  explicit Value(std::in_place_index_t<I> at, A&&... a) : v_(at, std::forward<A>(a)...) {}

  Repr v_;
};

// The declared type of a field. Nullability is not part of it (see
// TypeSchema::nullable). `p` and `s` are meaningful for Dec only and are zero
// for the other kinds, so the defaulted equality is the intended one.
struct FieldType {
  enum class Kind : uint8_t { I64 = 0, F64 = 1, Str = 2, Bool = 3, Dec = 4 };
  Kind kind = Kind::I64;
  uint8_t p = 0;
  uint8_t s = 0;

  static constexpr FieldType i64() { return {Kind::I64, 0, 0}; }
  static constexpr FieldType f64() { return {Kind::F64, 0, 0}; }
  static constexpr FieldType str() { return {Kind::Str, 0, 0}; }
  static constexpr FieldType boolean() { return {Kind::Bool, 0, 0}; }
  static constexpr FieldType dec(uint8_t p, uint8_t s) { return {Kind::Dec, p, s}; }

  bool is_dec() const { return kind == Kind::Dec; }
  friend bool operator==(const FieldType&, const FieldType&) = default;
};

// Whether a value of this kind is what a column of this field type holds.
inline bool value_kind_matches(Value::Kind vk, FieldType::Kind fk) {
  switch (fk) {
    case FieldType::Kind::I64: return vk == Value::Kind::I64;
    case FieldType::Kind::F64: return vk == Value::Kind::F64;
    case FieldType::Kind::Str: return vk == Value::Kind::Str;
    case FieldType::Kind::Bool: return vk == Value::Kind::Bool;
    case FieldType::Kind::Dec: return vk == Value::Kind::Dec;
  }
  return false;
}

// At most this many fields per type: field masks are 64-bit.
inline constexpr std::size_t kMaxFields = 64;

// The declaration of one fact type. The position of a field in `fields` is
// its index everywhere (columns, masks, compiled tests, result tables).
struct TypeSchema {
  std::string name;
  std::vector<std::pair<std::string, FieldType>> fields;
  uint64_t nullable = 0;  // bit (i mod 64) set: field i may hold Null

  bool is_nullable(std::size_t field) const { return (nullable >> (field % 64)) & 1u; }
  std::size_t field_count() const { return fields.size(); }
  friend bool operator==(const TypeSchema&, const TypeSchema&) = default;
};

// Index of a fact type in the fact store's schema list.
struct TypeId {
  uint32_t v = 0;
  constexpr TypeId() = default;
  constexpr explicit TypeId(uint32_t x) : v(x) {}
  friend constexpr bool operator==(TypeId, TypeId) = default;
  friend constexpr auto operator<=>(TypeId, TypeId) = default;
};

// A fact handle: dense index into the fact store's fact table, handed out in
// insertion order and not reused before a reset.
struct FactId {
  uint32_t v = 0;
  constexpr FactId() = default;
  constexpr explicit FactId(uint32_t x) : v(x) {}
  friend constexpr bool operator==(FactId, FactId) = default;
  friend constexpr auto operator<=>(FactId, FactId) = default;
};

// The id carried by views that stand for no stored fact (bound scalars).
inline constexpr FactId kNoFact{0xFFFFFFFFu};

// Hashable copy of a Value. Same six variants in the same order (I, F, S, B,
// Null, D); F keeps the double's bit pattern, so 0.0 and -0.0 are different
// keys and a NaN equals the NaN with the same bits; D compares (u, s), so
// equal numbers at different scales are different keys.
class KeyVal {
 public:
  enum class Kind : uint8_t { I = 0, F = 1, S = 2, B = 3, Null = 4, D = 5 };
  using Repr = std::variant<int64_t, uint64_t, std::string, bool, Null, Dec>;

  KeyVal() : v_(Null{}) {}
  explicit KeyVal(Repr r) : v_(std::move(r)) {}
  static KeyVal from(const Value& v);
  static KeyVal from(Value&& v);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  const Repr& repr() const { return v_; }
  std::size_t hash() const;

  friend bool operator==(const KeyVal& a, const KeyVal& b) { return a.v_ == b.v_; }

 private:
  Repr v_;
};

struct KeyValHash {
  std::size_t operator()(const KeyVal& k) const { return k.hash(); }
};

// Mixes a 64-bit word into a running hash (splitmix-style finaliser).
inline uint64_t hash_mix(uint64_t h, uint64_t x) {
  x += 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  x ^= x >> 31;
  return h ^ x;
}

}  // namespace varlox::store

namespace varlox::engine {
// The hashable value key belongs to the engine's vocabulary as well.
using store::KeyVal;
using store::KeyValHash;
}  // namespace varlox::engine

template <>
struct std::hash<varlox::store::FactId> {
  std::size_t operator()(varlox::store::FactId f) const noexcept {
    return varlox::store::hash_mix(0, f.v);
  }
};
template <>
struct std::hash<varlox::store::TypeId> {
  std::size_t operator()(varlox::store::TypeId t) const noexcept {
    return varlox::store::hash_mix(0, t.v);
  }
};
template <>
struct std::hash<varlox::store::KeyVal> {
  std::size_t operator()(const varlox::store::KeyVal& k) const { return k.hash(); }
};
