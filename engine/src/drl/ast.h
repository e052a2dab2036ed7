// Syntax tree of the DRL subset: what `drl::parse_file` hands to the rule
// compiler and the query compiler.
//
// Every tagged union is a struct holding one `std::variant` member `v` whose
// alternatives are declared in the union's fixed variant order, so
// `v.index()` is the variant's code and `kind()` names it. Every value owns
// its children; copying a value copies the whole subtree (a rule split into
// or-branches gets its own copies).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace varlox::drl {

// A heap-allocated child with value semantics: copying it copies the child.
// Used where a node owns exactly one node of its own (recursive) type.
template <class T>
class Box {
 public:
  Box() : p_(std::make_unique<T>()) {}
  Box(T v) : p_(std::make_unique<T>(std::move(v))) {}  // NOLINT: implicit by design
  // Copying a moved-from box gives a moved-from box (never a null deref).
  Box(const Box& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  T& get() { return *p_; }
  const T& get() const { return *p_; }

 private:
  std::unique_ptr<T> p_;
};

// ---------------------------------------------------------------- errors

// A front-end error. `pos` is the character index (not byte index) of the
// offending token or character; it is absent for the few errors that have no
// position, and `parse_file` renders a present position into `msg` (line,
// column, source line, caret) and clears it.
struct DrlError {
  std::string msg;
  std::optional<uint32_t> pos;
};

// ---------------------------------------------------------------- scalars

// Comparison operators, codes 0..5.
enum class CmpOp : uint8_t { Eq = 0, Ne = 1, Lt = 2, Le = 3, Gt = 4, Ge = 5 };

// Kind of a conditional element, codes 0..2.
enum class CeKind : uint8_t { Positive = 0, Not = 1, Exists = 2 };

// Accumulate functions, codes 0..8. `Collect` only comes from `from collect`.
enum class AccFunc : uint8_t {
  Sum = 0,
  Count = 1,
  Average = 2,
  Min = 3,
  Max = 4,
  Collect = 5,
  CollectList = 6,
  CollectSet = 7,
  AverageExact = 8,
};

// Temporal (interval) operators. A one-byte code with the named constants
// below; `from_keyword` maps a source word to its code, `None` (13) for a
// word that is no operator (never stored in a constraint).
struct AllenOp {
  enum Code : uint8_t {
    After = 0,
    Before = 1,
    Coincides = 2,
    Meets = 3,
    MetBy = 4,
    Overlaps = 5,
    OverlappedBy = 6,
    During = 7,
    Includes = 8,
    Starts = 9,
    StartedBy = 10,
    Finishes = 11,
    FinishedBy = 12,
    None = 13,
  };
  Code code = None;

  constexpr AllenOp() = default;
  constexpr AllenOp(Code c) : code(c) {}  // NOLINT: implicit by design
  constexpr operator Code() const { return code; }

  static AllenOp from_keyword(std::string_view word);
};

// Rounding mode of `averageExact`: the rounding-mode words of the reference
// interpreter's platform, lower case. `Absent` (7) is the mode of every other
// function and the answer of `parse` for an unknown word.
struct RoundMode {
  enum Code : uint8_t {
    Up = 0,
    Down = 1,
    Ceiling = 2,
    Floor = 3,
    HalfUp = 4,
    HalfDown = 5,
    HalfEven = 6,
    Absent = 7,
  };
  Code code = Absent;

  constexpr RoundMode() = default;
  constexpr RoundMode(Code c) : code(c) {}  // NOLINT: implicit by design
  constexpr operator Code() const { return code; }

  static RoundMode parse(std::string_view word);
};

// ---------------------------------------------------------------- literals

// A literal of the DRL text. Alternatives in code order: I64, F64, Str, Bool,
// Null (the same order as the value kinds; there is no decimal literal).
struct Literal {
  enum class Kind : uint8_t { I64 = 0, F64 = 1, Str = 2, Bool = 3, Null = 4 };
  std::variant<int64_t, double, std::string, bool, std::monostate> v;

  static Literal i64(int64_t x) { return Literal{std::in_place_index<0>, x}; }
  static Literal f64(double x) { return Literal{std::in_place_index<1>, x}; }
  static Literal str(std::string x) { return Literal{std::in_place_index<2>, std::move(x)}; }
  static Literal boolean(bool x) { return Literal{std::in_place_index<3>, x}; }
  static Literal null() { return Literal{std::in_place_index<4>, std::monostate{}}; }

  Kind kind() const { return static_cast<Kind>(v.index()); }
  int64_t as_i64() const { return std::get<0>(v); }
  double as_f64() const { return std::get<1>(v); }
  const std::string& as_str() const { return std::get<2>(v); }
  bool as_bool() const { return std::get<3>(v); }

  Literal() : v(std::in_place_index<4>) {}
  template <size_t I, class... A>
  Literal(std::in_place_index_t<I> i, A&&... a) : v(i, std::forward<A>(a)...) {}
};

// The right operand of a comparison: a literal or a `$binding` (with its `$`).
struct CmpRhs {
  enum class Kind : uint8_t { Lit = 0, Var = 1 };
  struct Var {
    std::string name;
  };
  std::variant<Literal, Var> v;

  Kind kind() const { return static_cast<Kind>(v.index()); }
  bool is_var() const { return v.index() == 1; }
  const Literal& lit() const { return std::get<0>(v); }
  const std::string& var() const { return std::get<1>(v).name; }
};

// ---------------------------------------------------------------- field tests
// The leaf tests shared by constraint expressions and constraints (the same
// payload in both places).

struct FieldCmp {  // field op literal-or-$binding
  std::string field;
  CmpOp op = CmpOp::Eq;
  CmpRhs rhs;
};

struct FieldMatches {  // field matches "regex"
  std::string field;
  std::string regex;
};

struct FieldContains {  // field contains "text"
  std::string field;
  std::string text;
};

struct FieldIn {  // field [not] in (lit, ...)
  std::string field;
  std::vector<Literal> list;  // at least one
  bool negated = false;
};

// ---------------------------------------------------------------- expressions

// A constraint expression of a pattern slot. Alternatives in code order:
// Cmp, Matches, Contains, In, And, Or, Not. `And`/`Or` hold two or more
// operands in source order (a chain is never nested).
struct CExpr {
  enum class Kind : uint8_t { Cmp = 0, Matches = 1, Contains = 2, In = 3, And = 4, Or = 5, Not = 6 };
  using Cmp = FieldCmp;
  using Matches = FieldMatches;
  using Contains = FieldContains;
  using In = FieldIn;
  struct And {
    std::vector<CExpr> items;
  };
  struct Or {
    std::vector<CExpr> items;
  };
  struct Not {
    Box<CExpr> inner;
  };
  std::variant<Cmp, Matches, Contains, In, And, Or, Not> v;

  Kind kind() const { return static_cast<Kind>(v.index()); }
};

// Left-hand-side arithmetic. Alternatives in code order: Field, Var, Lit,
// Neg, Bin. `Bin::op` is one of '+', '-', '*', '/', '%'.
struct AExpr {
  enum class Kind : uint8_t { Field = 0, Var = 1, Lit = 2, Neg = 3, Bin = 4 };
  struct Field {
    std::string name;
  };
  struct Var {
    std::string name;  // with its `$`
  };
  using Lit = Literal;
  struct Neg {
    Box<AExpr> inner;
  };
  struct Bin {
    char op = '+';
    Box<AExpr> l;
    Box<AExpr> r;
  };
  std::variant<Field, Var, Lit, Neg, Bin> v;

  Kind kind() const { return static_cast<Kind>(v.index()); }
};

// ---------------------------------------------------------------- patterns

// An accumulate window: `over window:time(d)` (milliseconds) or
// `over window:length(n)` (n >= 1).
struct AccWindow {
  enum class Kind : uint8_t { Time = 0, Length = 1 };
  Kind kind = Kind::Time;
  int64_t value = 0;  // milliseconds for Time, count for Length
};

// What an aggregating pattern folds, and into which binding.
struct AccSpec {
  AccFunc func = AccFunc::Count;
  std::optional<std::string> arg;  // source binding `$x`; absent for count() and collect
  std::string result;              // result binding `$r` (collect: the `$l`)
  std::optional<std::string> key;  // groupby key binding; groupby only
  std::optional<AccWindow> window; // accumulate only
  uint8_t scale = 0;               // averageExact only (0..=38), else 0
  RoundMode mode;                  // averageExact only, else Absent
};

// A positional argument of a query call or query element.
struct QArg {
  enum class Kind : uint8_t { Var = 0, Lit = 1 };
  struct Var {
    std::string name;  // with its `$`
  };
  using Lit = Literal;
  std::variant<Var, Lit> v;

  Kind kind() const { return static_cast<Kind>(v.index()); }
};

// One constraint of a pattern. Alternatives in code order: Bind, Cmp, Arith,
// Matches, Contains, In, Temporal, Group. A slot's top-level conjunction
// arrives as separate constraints; any other `&&`/`||`/`!` is one Group.
struct Constraint {
  enum class Kind : uint8_t {
    Bind = 0,
    Cmp = 1,
    Arith = 2,
    Matches = 3,
    Contains = 4,
    In = 5,
    Temporal = 6,
    Group = 7,
  };
  struct Bind {  // $b : field
    std::string binding;  // with its `$`
    std::string field;
  };
  using Cmp = FieldCmp;
  struct Arith {  // whole-slot arithmetic comparison
    AExpr lhs;
    CmpOp op = CmpOp::Eq;
    AExpr rhs;
  };
  using Matches = FieldMatches;
  using Contains = FieldContains;
  using In = FieldIn;
  struct Temporal {  // this op[bounds] $anchor
    AllenOp op;
    std::vector<int64_t> bounds;  // milliseconds, source order, 0..4
    std::string anchor;           // with its `$`
  };
  struct Group {
    CExpr expr;
  };
  std::variant<Bind, Cmp, Arith, Matches, Contains, In, Temporal, Group> v;

  Kind kind() const { return static_cast<Kind>(v.index()); }
};

// One pattern conditional element (a leaf of a rule's conditions, a query
// call, an aggregating pattern or, after not/exists lowering, a group).
struct Pattern {
  std::optional<std::string> binding;  // `$p` of `$p : T(...)`
  std::string type_name;               // type; query name for a call; empty for a group
  std::vector<Constraint> constraints;
  CeKind kind = CeKind::Positive;
  std::optional<AccSpec> acc;                 // accumulate / groupby / collect
  std::optional<std::vector<QArg>> query_args;  // `?q(...)` (may be present and empty)
  std::optional<std::vector<Pattern>> nested;   // members of a not/exists group (2 or 3)
  std::optional<std::string> entry_point;       // `from entry-point "name"`
};

// ---------------------------------------------------------------- rules

// A salience term: an integer literal or a `$binding`.
struct SalTerm {
  enum class Kind : uint8_t { Lit = 0, Var = 1 };
  struct Var {
    std::string name;  // with its `$`
  };
  std::variant<int64_t, Var> v;

  Kind kind() const { return static_cast<Kind>(v.index()); }
};

// The salience attribute: a plain integer, or an expression of one or two
// terms with at most one operator ('+', '-' or '*').
struct SalienceSpec {
  enum class Kind : uint8_t { Int = 0, Expr = 1 };
  struct Rest {
    char op = '+';
    SalTerm second;
  };
  struct Expr {
    SalTerm first;
    std::optional<Rest> rest;
  };
  std::variant<int64_t, Expr> v{int64_t{0}};

  Kind kind() const { return static_cast<Kind>(v.index()); }
};

// A right-hand-side operand. Alternatives in code order: Lit, Var, Getter.
struct RhsArg {
  enum class Kind : uint8_t { Lit = 0, Var = 1, Getter = 2 };
  using Lit = Literal;
  struct Var {
    std::string name;  // with its `$`
  };
  struct Getter {  // $p.getAge() / $p.isActive()
    std::string var;    // with its `$`
    std::string field;  // derived from the getter's name
  };
  std::variant<Lit, Var, Getter> v;

  Kind kind() const { return static_cast<Kind>(v.index()); }
};

// A right-hand-side value expression. Alternatives: Arg, Neg, Bin.
struct RhsExpr {
  enum class Kind : uint8_t { Arg = 0, Neg = 1, Bin = 2 };
  using Arg = RhsArg;
  struct Neg {
    Box<RhsExpr> inner;
  };
  struct Bin {
    char op = '+';  // '+', '-', '*', '/', '%'
    Box<RhsExpr> l;
    Box<RhsExpr> r;
  };
  std::variant<Arg, Neg, Bin> v;

  Kind kind() const { return static_cast<Kind>(v.index()); }
};

// One right-hand-side statement. Alternatives in code order: Insert,
// InsertLogical, Set, Update, Delete, SetFocus. A modify block arrives as its
// Set actions followed by one Update.
struct Action {
  enum class Kind : uint8_t {
    Insert = 0,
    InsertLogical = 1,
    Set = 2,
    Update = 3,
    Delete = 4,
    SetFocus = 5,
  };
  struct Insert {
    std::string type_name;
    std::vector<RhsExpr> args;  // positional, matched to fields in order
  };
  struct InsertLogical {
    std::string type_name;
    std::vector<RhsExpr> args;
  };
  struct Set {
    std::string var;    // with its `$`
    std::string field;  // derived from the setter's name
    RhsExpr value;
  };
  struct Update {
    std::string var;
  };
  struct Delete {
    std::string var;
  };
  struct SetFocus {
    std::string group;
  };
  std::variant<Insert, InsertLogical, Set, Update, Delete, SetFocus> v;

  Kind kind() const { return static_cast<Kind>(v.index()); }
};

// A conditional element before normalisation and or-expansion. Alternatives
// in order: Pattern, And, Or, Not, Exists.
struct CeNode {
  enum class Kind : uint8_t { Pattern = 0, And = 1, Or = 2, Not = 3, Exists = 4 };
  using Pattern = drl::Pattern;
  struct And {
    std::vector<CeNode> items;
  };
  struct Or {
    std::vector<CeNode> items;
  };
  struct Not {
    Box<CeNode> inner;
  };
  struct Exists {
    Box<CeNode> inner;
  };
  std::variant<Pattern, And, Or, Not, Exists> v;

  Kind kind() const { return static_cast<Kind>(v.index()); }
};

// One rule branch (one per or-alternative of a rule).
struct RuleDef {
  std::string name;
  SalienceSpec salience;                    // default Int 0
  std::optional<std::string> agenda_group;  // absent: "MAIN"
  std::vector<Pattern> patterns;
  std::vector<Action> actions;
  bool no_loop = false;
  uint64_t order_key = 0;   // shared numbering of rule branches and queries
  uint64_t decl_index = 0;  // index of the declaration (rules and queries)
};

// ---------------------------------------------------------------- queries

// The body of a query element: named constraints `T(slot, ...)` or positional
// arguments `name(arg, ...;)`.
struct QElemBody {
  enum class Kind : uint8_t { Pattern = 0, Call = 1 };
  struct Pattern {
    std::vector<Constraint> constraints;
  };
  struct Call {
    std::vector<QArg> args;
  };
  std::variant<Pattern, Call> v;

  Kind kind() const { return static_cast<Kind>(v.index()); }
};

// One element of a query branch.
struct QElem {
  std::optional<std::string> binding;  // with its `$`
  std::string name;                    // type name or called query name
  QElemBody body;
};

// One query declaration.
struct QueryDef {
  std::string name;
  std::vector<std::pair<std::string, std::string>> params;  // (type, `$name`)
  std::vector<std::vector<QElem>> branches;                 // or-branches, each a conjunction
  uint64_t order_key = 0;
};

// ---------------------------------------------------------------- file

// A parsed DRL file: rule branches and queries, each in source order.
struct DrlFile {
  std::vector<RuleDef> rules;
  std::vector<QueryDef> queries;
};

}  // namespace varlox::drl
