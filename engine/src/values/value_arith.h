// Left-hand-side arithmetic: the compiled expression tree `AExprC`, its
// evaluation (`eval_aexpr`), and the evaluation error slot that records the
// first exact-decimal overflow of an engine operation.
//
// Evaluation never fails with an error return. An overflow in exact decimal
// arithmetic records a message in the current evaluation error slot and the
// expression goes on with a decimal zero; the engine operation that ran the
// evaluation takes the message at its end and fails with it.
//
// The slot belongs to an engine: each engine owns an `EvalErrorSlot` and
// installs it with an `EvalErrorScope` on entry to every operation that can
// evaluate. A message can therefore never surface in another engine's
// operation, and a message left behind by an operation that failed for
// another reason is dropped at the engine's next operation instead of
// failing it. Outside any scope a per-thread fallback slot is used (tests and
// free-standing evaluation).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "values/box.h"
#include "store/value.h"

namespace varlox::store {
class FactStore;
}

namespace varlox::engine {

using store::FactId;
using store::Value;

// Numeric kinds of left-hand-side arithmetic; also the mode of an operator
// node. The codes are fixed.
enum class NumKind : uint8_t { Int = 1, Double = 2, Decimal = 3 };

// One compiled side of an arithmetic constraint.
struct AExprC {
  enum class Kind : uint8_t { Lit = 0, Field = 1, Neg = 2, Bin = 3 };
  Kind kind = Kind::Lit;
  Value lit;               // Lit: an I64 or F64
  uint32_t pos = 0;        // Field: tuple position
  uint32_t field = 0;      // Field: field index
  char op = 0;             // Bin: '+', '-', '*', '/', '%'
  NumKind mode = NumKind::Int;  // Neg, Bin
  Box<AExprC> lhs;         // Neg operand, Bin left
  Box<AExprC> rhs;         // Bin right

  static AExprC literal(Value v) {
    AExprC e;
    e.kind = Kind::Lit;
    e.lit = std::move(v);
    return e;
  }
  static AExprC field_ref(uint32_t pos, uint32_t field) {
    AExprC e;
    e.kind = Kind::Field;
    e.pos = pos;
    e.field = field;
    return e;
  }
  static AExprC neg(AExprC operand, NumKind mode) {
    AExprC e;
    e.kind = Kind::Neg;
    e.mode = mode;
    e.lhs = Box<AExprC>(std::move(operand));
    return e;
  }
  static AExprC bin(char op, NumKind mode, AExprC l, AExprC r) {
    AExprC e;
    e.kind = Kind::Bin;
    e.op = op;
    e.mode = mode;
    e.lhs = Box<AExprC>(std::move(l));
    e.rhs = Box<AExprC>(std::move(r));
    return e;
  }
};

// The tuple of fact ids matched so far, indexed by tuple position.
using TupleView = std::span<const FactId>;

// Evaluates `e` for the fact under test. A Field node reads the fact under
// test when `own_pos` is given and equals its position, otherwise the tuple's
// fact at that position (no tuple there is an internal fault).
Value eval_aexpr(const AExprC& e, const store::FactStore& store, FactId fact,
                 std::optional<TupleView> tuple, std::optional<uint32_t> own_pos);

// The message recorded for any overflow of exact decimal arithmetic.
inline constexpr std::string_view kDecOverflowMsg =
    "decimal arithmetic overflow past DECIMAL(38) (pin J)";

// One evaluation error slot: the first message recorded since it was last
// taken.
struct EvalErrorSlot {
  std::optional<std::string> message;
};

// Installs `slot` as the current slot of this thread for its lifetime and
// restores the previous one afterwards. Entering the outermost scope of a
// slot empties it, so what a failed earlier operation left behind never
// fails the next one; nested scopes of the same slot (an engine operation
// calling another) keep its content.
class EvalErrorScope {
 public:
  explicit EvalErrorScope(EvalErrorSlot& slot);
  ~EvalErrorScope();
  EvalErrorScope(const EvalErrorScope&) = delete;
  EvalErrorScope& operator=(const EvalErrorScope&) = delete;

 private:
  EvalErrorSlot* prev_;
};

// Records `msg` in the current slot when it is empty; otherwise does nothing.
void record_eval_error(std::string_view msg);

// Removes and returns the current slot's message, leaving it empty.
std::optional<std::string> take_eval_error();

// Writes "EVAL[{label}] rule {rule}\n" to standard error when VARLO_EVAL_DEBUG
// is set (read at every call).
void dbg_eval(std::string_view label, uint64_t rule);

}  // namespace varlox::engine
