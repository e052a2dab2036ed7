// One-pass evaluation of several expression trees over the rows of one
// table, a chunk of rows at a time.
//
// The node-at-a-time evaluator (eval.h) makes a whole column per
// sub-expression, so a tree of k operations writes and re-reads k columns.
// Here each tree is compiled into a short program of chunk instructions whose
// intermediate values live in small registers that stay in cache; only the
// input columns are read from memory and only the final columns written, and
// every tree of one call shares that single pass over the inputs.
//
// The values, nulls and types are exactly those of `eval`. Failures are not
// reproduced here: when a row that is not null would raise (integer overflow,
// division by zero), `run` gives up and the caller evaluates the trees with
// `eval` in order, which raises the failure of the node it meets first, with
// its message.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "expr/ctx.h"
#include "expr/ex.h"

namespace varlox::expr {

class Fused {
 public:
  // The loops run with the widest instruction set the CPU has, or (for
  // tests) with the baseline one every x86-64 has.
  enum class Isa { Best, Baseline };
  explicit Fused(const Ctx& cols, Isa isa = Isa::Best);
  ~Fused();
  Fused(const Fused&) = delete;
  Fused& operator=(const Fused&) = delete;

  // Adds `node` (which `check` accepted) as the next output. Returns false,
  // adding nothing, when the tree is not worth a pass of its own (a column
  // as it is, a constant), or when a part of it that is evaluated up front
  // (a constant part, an operation the chunk loop has no instruction for)
  // raises: `eval` then reports that in its turn.
  bool add(std::string_view ctx, const Ex& node);
  bool empty() const;

  // The outputs, in the order added, each of the table's row count; nullopt
  // when a row raised. Clears the program either way.
  std::optional<std::vector<ColumnRef>> run();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace varlox::expr
