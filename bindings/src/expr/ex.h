// The column-expression tree: one node per operation, owned top-down.
//
// A tree is built by the parser from Python dict nodes (parse_py.cpp), typed
// by `check`, evaluated by `eval` and printed back by `render` in the Python
// builders' own notation (varlox.derive), which is how every message names a
// sub-expression. Trees never share nodes and never outlive the call that
// parsed them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace varlox::expr {

// The type of an expression value. Nullness is not part of the type: every
// value of every type may be null.
enum class Dt : uint8_t { I64 = 0, F64 = 1, Bool = 2, Utf8 = 3 };

// "i64", "f64", "bool", "utf8".
std::string_view dt_name(Dt t);
inline bool is_numeric(Dt t) { return t == Dt::I64 || t == Dt::F64; }

enum class UnOp : uint8_t {
  Neg, Not, IsNull, IsNotNull, Abs, Floor, Ceil, Sqrt, StrLen, Sin, Cos, Tan,
  Asin, Acos, Atan, Ln, Log10, Exp, Degrees, Radians
};

enum class BinOp : uint8_t {
  Add, Sub, Mul, Div, FloorDiv, Rem, Pow, Eq, Neq, Lt, LtEq, Gt, GtEq, And, Or,
  StrContains, StrStartsWith, StrEndsWith, Concat, FillNull
};

inline bool is_comparison(BinOp op) { return op >= BinOp::Eq && op <= BinOp::GtEq; }

std::string_view unop_name(UnOp op);   // the dict op name, e.g. "is_null"
std::string_view binop_name(BinOp op); // the dict op name, e.g. "lt_eq"

// A literal: exactly one of i64, finite f64, bool, text.
using Lit = std::variant<int64_t, double, bool, std::string>;

struct Ex;
using ExPtr = std::unique_ptr<Ex>;

struct Ex {
  enum class Kind : uint8_t { Col, Lit, Unary, Binary, IfElse, Cast, Round, Regex };
  Kind kind = Kind::Lit;
  UnOp un = UnOp::Neg;
  BinOp bin = BinOp::Add;
  bool to_f64 = false;  // Cast target: false i64, true f64
  bool full = false;    // Regex: whole-value match
  int32_t ndigits = 0;  // Round
  std::string text;     // Col name, Regex pattern (unchanged)
  Lit lit;              // Lit value
  ExPtr a, b, c;        // children in order (left/cond, right/then, else)

  static ExPtr col(std::string name);
  static ExPtr literal(Lit v);
  static ExPtr unary(UnOp op, ExPtr x);
  static ExPtr binary(BinOp op, ExPtr l, ExPtr r);
  static ExPtr if_else(ExPtr c, ExPtr t, ExPtr e);
  static ExPtr cast(ExPtr x, bool to_f64);
  static ExPtr round(ExPtr x, int32_t ndigits);
  static ExPtr regex(ExPtr x, std::string pattern, bool full);
};

// Nodes deeper than this are refused, which bounds every recursive walk.
inline constexpr unsigned kMaxDepth = 256;

// The builders' notation of a node, e.g. ((col("a") + 1) * 2).
std::string render(const Ex& e);

}  // namespace varlox::expr
