// The compiled rule model: what `compile_rule` (compiler/program.h) makes of one parsed
// rule branch, and what the network builder, the join environment, the
// agenda, the action executor and the accumulate and query nodes read.
//
// Two numberings run through it and must not be mixed up:
//  - the compiled-pattern index: the place of a CompiledPattern in
//    CompiledRule::patterns; every pattern has one (not/exists patterns,
//    group members, group markers and an inserted leading InitialFact too);
//    node i of a rule's network belongs to compiled pattern i;
//  - the tuple position: the index of a fact in the rule's tuple. Only
//    positive patterns own one (plain, accumulate, query-call patterns and
//    positive members of a not/exists group).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "drl/ast.h"
#include "values/box.h"
#include "values/value_arith.h"
#include "store/value.h"

namespace varlox::rx {
class Regex;
}

namespace varlox::engine {

using drl::AccFunc;
using drl::CeKind;
using drl::CmpOp;
using store::FieldType;
using store::TypeId;

// Slots of not/exists patterns start here, above any tuple position.
inline constexpr uint32_t kCeSlotBase = 1u << 20;

// A compiled right-hand-side expression; also the value of a setter and of
// each inserted field, and the operand of a comparison. The code of a
// literal is its value's tag (0-5); Field is 6, SnapField 7, Neg 8, Bin 9.
//
// Field and SnapField both read one field of one fact of the tuple. A Field
// (a getter, or a comparison's bound field) reads the fact as it is now; a
// SnapField (a bound variable of the right-hand side) reads the snapshot
// taken as the actions began, which is indexed the same way (position, then
// field), so an action that changes the fact leaves the variable's value as
// it was matched.
struct CExpr {
  enum class Kind : uint8_t { Lit, Field, SnapField, Neg, Bin };
  Kind kind = Kind::Lit;
  Value lit;           // Lit
  uint32_t pos = 0;    // Field, SnapField: the tuple position of the fact read
  uint32_t field = 0;  // Field, SnapField: the index of the field read
  char op = 0;        // Bin
  uint8_t mode = 0;   // Neg, Bin: 0 32-bit int, 1 64-bit int, 2 double
  Box<CExpr> lhs;     // Neg operand, Bin left
  Box<CExpr> rhs;     // Bin right

  uint8_t code() const {
    switch (kind) {
      case Kind::Lit: return static_cast<uint8_t>(lit.kind());
      case Kind::Field: return 6;
      case Kind::SnapField: return 7;
      case Kind::Neg: return 8;
      case Kind::Bin: return 9;
    }
    return 255;
  }
  bool is_lit() const { return kind == Kind::Lit; }
  bool is_field() const { return kind == Kind::Field; }

  static CExpr literal(Value v) {
    CExpr e;
    e.lit = std::move(v);
    return e;
  }
  static CExpr field_ref(uint32_t pos, uint32_t field) {
    CExpr e;
    e.kind = Kind::Field;
    e.pos = pos;
    e.field = field;
    return e;
  }
  static CExpr snap(uint32_t pos, uint32_t field) {
    CExpr e;
    e.kind = Kind::SnapField;
    e.pos = pos;
    e.field = field;
    return e;
  }
  static CExpr neg(CExpr operand, uint8_t mode) {
    CExpr e;
    e.kind = Kind::Neg;
    e.mode = mode;
    e.lhs = Box<CExpr>(std::move(operand));
    return e;
  }
  static CExpr bin(char op, uint8_t mode, CExpr l, CExpr r) {
    CExpr e;
    e.kind = Kind::Bin;
    e.op = op;
    e.mode = mode;
    e.lhs = Box<CExpr>(std::move(l));
    e.rhs = Box<CExpr>(std::move(r));
    return e;
  }
};

// A compiled constraint group, evaluated three-valued (eval_gexpr).
struct GExpr {
  enum class Kind : uint8_t { Cmp = 0, IsNull, Unknown, Matches, Contains, In, And, Or, Not };
  Kind kind = Kind::Unknown;
  uint32_t field = 0;                      // Cmp, IsNull, Matches, Contains, In
  CmpOp op = CmpOp::Eq;                    // Cmp
  CExpr operand;                           // Cmp: a literal or a Field
  bool negate = false;                     // IsNull (!= null), In (not in)
  std::shared_ptr<const rx::Regex> regex;  // Matches
  std::string text;                        // Contains: the text; Matches: the source
  std::vector<Value> values;               // In
  std::vector<GExpr> items;                // And, Or; Not holds exactly one
};

// One test of a compiled constraint. Codes are the Kind values.
struct Test {
  enum class Kind : uint8_t { Cmp = 0, NullTest = 1, False = 2, Temporal = 3, Matches = 4, Contains = 5, Group = 6, Arith = 7 };
  Kind kind = Kind::False;
  CmpOp op = CmpOp::Eq;  // Cmp, Arith
  CExpr operand;         // Cmp: literal or Field (a bound field)
  bool negate = false;   // NullTest: true = must not be null
  // Temporal
  uint8_t allen = 0;     // drl::AllenOp code
  uint32_t anchor_pos = 0;
  uint32_t anchor_ts_field = 0;
  std::vector<int64_t> bounds;
  std::optional<uint32_t> own_duration;
  std::optional<uint32_t> anchor_duration;
  // Matches
  std::shared_ptr<const rx::Regex> regex;
  // Matches: the source text; Contains: the text; Group, Arith: the rendering
  std::string text;
  // Group
  bool needs_left = false;
  Box<GExpr> group;
  // Arith
  bool dbl = false;
  bool dec = false;
  bool beta = false;
  AExprC lhs;
  AExprC rhs;

  bool is_bound_cmp() const { return kind == Kind::Cmp && operand.is_field(); }
  bool is_lit_cmp() const { return kind == Kind::Cmp && operand.is_lit(); }
};

// One compiled constraint: a test on one pattern.
struct CompiledCmp {
  Test test;
  uint32_t field = 0;                  // field read, or the field the test is filed under
  std::optional<std::string> binding;  // bound-field Cmp: the binding; Temporal: the anchor
};

// The accumulate or groupby part of an accumulate pattern.
struct CompiledAcc {
  AccFunc func = AccFunc::Count;
  std::optional<uint32_t> src_field;
  std::optional<std::string> arg;
  std::optional<uint32_t> key_field;  // groupby only
  std::optional<int64_t> window_ms;
  std::optional<int64_t> window_len;
  TypeId result_type;
  uint8_t scale = 0;       // averageExact
  uint8_t mode = 7;        // averageExact rounding mode; 7 = absent
  FieldType src_type = FieldType::i64();
  // The result field type recorded with the result binding (I64, F64 or Dec).
  FieldType result_field_type = FieldType::i64();
};

// An argument of a query call from a rule condition. Codes 0-5 are a literal
// (its value's tag), 6 a field of an earlier fact, 7 an unbound output.
struct CeArg {
  enum class Kind : uint8_t { Lit, Field, Unbound };
  Kind kind = Kind::Unbound;
  Value lit;
  uint32_t pos = 0;
  uint32_t field = 0;

  uint8_t code() const {
    switch (kind) {
      case Kind::Lit: return static_cast<uint8_t>(lit.kind());
      case Kind::Field: return 6;
      case Kind::Unbound: return 7;
    }
    return 255;
  }
};

// The query-call part of a query-call pattern.
struct CompiledQce {
  std::vector<CeArg> args;  // one per parameter of the callee
  uint32_t query = 0;
  uint64_t input_mask = 0;  // bit i: argument i is an input
  TypeId row_type;
};

// The sub-network role of a pattern: plain (0), member of a not/exists group
// (1), or the group marker closing such a group (2).
struct SubRole {
  enum class Kind : uint8_t { Plain = 0, Member = 1, Marker = 2 };
  Kind kind = Kind::Plain;
  uint32_t group_members = 0;    // Marker
  uint32_t group_first_pos = 0;  // Marker
  uint8_t code() const { return static_cast<uint8_t>(kind); }
};

struct CompiledPattern {
  std::vector<CompiledCmp> cmps;
  std::optional<CompiledAcc> acc;
  std::optional<CompiledQce> qce;
  std::optional<uint32_t> pos;
  std::optional<uint32_t> self_slot;
  TypeId type_id;
  uint32_t entry_point = 0;
  CeKind kind = CeKind::Positive;
  SubRole role;
  uint64_t read_mask = 0;
  uint64_t bound_mask = 0;
  // The part of `read_mask` that later patterns read through this pattern's
  // fact as a temporal anchor (its duration field). Unlike the rest of the
  // mask it is not written in the pattern's own constraints, so the
  // node-sharing key carries it: a site or node shared with a pattern that
  // listens otherwise would pass on or drop the wrong updates.
  uint64_t anchor_listen = 0;
  bool has_beta = false;
  uint8_t index_kind = 6;  // 0-5 range index by CmpOp; 6 none; 7 hash index
  std::optional<uint32_t> range_cmp;
  // The equality-join key of a pattern with an equality index (temporal or
  // not), or without any index and without a temporal test, as the join
  // environment reads it for every left tuple and right fact: per key
  // value, the tuple position and field of the bound side and the
  // pattern's own field, in constraint order. Set with the join index
  // (`eq_key_ready`); a pattern built otherwise derives its key from `cmps`.
  struct EqKeySrc {
    uint32_t pos = 0;
    uint32_t field = 0;
    uint32_t own_field = 0;
  };
  std::vector<EqKeySrc> eq_key;
  bool eq_key_ready = false;
  // Every test compares a field of the pattern with a field of the same
  // declared kind (integer, double, text or boolean) of this or an earlier pattern,
  // or with a literal of that kind: the join reads them straight from the
  // columns through this compact list, one entry per test of `cmps`, in
  // order (empty otherwise). Set with the join index.
  struct PlainTest {
    enum class Other : uint8_t { Bound, Own, Lit };
    uint32_t own_field = 0;
    uint32_t pos = 0;    // Bound: the tuple position of the other fact
    uint32_t field = 0;  // Bound, Own: the other field
    uint8_t kind = 0;    // the cells' alternative in Column::Cells: 0 integer, 1 double, 2 text, 3 boolean
    uint8_t op = 0;      // CmpOp code
    Other other = Other::Bound;  // Lit: the literal of the test in `cmps`
  };
  std::vector<PlainTest> plain_tests;

  bool has_temporal() const {
    for (const CompiledCmp& c : cmps)
      if (c.test.kind == Test::Kind::Temporal) return true;
    return false;
  }
  // Facts of accumulate (and groupby) sources enter their node by admission.
  bool admitted() const { return acc.has_value(); }
  // The comparison operator of the index constraint, when there is a range
  // index.
  std::optional<CmpOp> index_op() const {
    if (index_kind <= 5) return static_cast<CmpOp>(index_kind);
    return std::nullopt;
  }
};

// One term of a dynamic salience: an integer literal (kind 0) or the value
// of a scalar binding (kind 1, at (word0 = tuple position, word1 = field)).
struct SalienceTerm {
  uint8_t kind = 0;
  uint8_t dbl = 0;  // binding: 1 when the field is F64
  uint64_t w0 = 0;  // literal: the value as a two's-complement word; binding: position
  uint64_t w1 = 0;  // binding: field index

  int64_t literal() const { return static_cast<int64_t>(w0); }
  static SalienceTerm lit(int64_t v) { return SalienceTerm{0, 0, static_cast<uint64_t>(v), 0}; }
  static SalienceTerm binding(uint32_t pos, uint32_t field, bool is_double) {
    return SalienceTerm{1, static_cast<uint8_t>(is_double ? 1 : 0), pos, field};
  }
};

struct Salience {
  bool is_static = true;
  int32_t value = 0;            // Static
  SalienceTerm first;           // dynamic
  std::optional<char> op;       // dynamic: '+', '-', '*'
  SalienceTerm second;          // dynamic, when op is present

  // The salience the static agenda order sorts by (0 for a dynamic one).
  int32_t sort_value() const { return is_static ? value : 0; }
};

struct CompiledAction {
  enum class Kind : uint8_t { Insert = 0, InsertLogical = 1, Setter = 2, Update = 3, Delete = 4, SetFocus = 5 };
  Kind kind = Kind::Insert;
  TypeId type_id;             // Insert, InsertLogical
  std::vector<CExpr> args;    // Insert, InsertLogical: one per field
  CExpr value;                // Setter
  uint32_t pos = 0;           // Setter, Update, Delete
  uint32_t field = 0;         // Setter
  std::string group;          // SetFocus
};

// The compile context of expression compilation (compiler/rule_compiler.h).
struct CompileCtx;

struct CompiledRule {
  drl::RuleDef def;
  std::vector<CompiledPattern> patterns;
  std::vector<CompiledAction> actions;
  std::vector<uint32_t> query_deps;
  Salience salience;
  std::optional<uint32_t> event_shadow;
  bool event_shadow_exists = false;
  std::optional<uint32_t> not_shadow;
  std::optional<uint32_t> exists_shadow;

  const std::string& name() const { return def.name; }
  // The agenda group; "MAIN" when the rule declares none.
  const std::string& agenda_group() const {
    static const std::string kMain = "MAIN";
    return def.agenda_group ? *def.agenda_group : kMain;
  }
};

}  // namespace varlox::engine
