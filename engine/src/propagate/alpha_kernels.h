// Column kernels for the alpha tests of a batch: each takes a selection of
// one type's facts (their ids and rows) and computes, for all of them at
// once and straight from the typed columns, what the single-fact test
// computes for each (eval_gexpr for a group, eval_aexpr and eval_acmp for an
// arithmetic test). Shapes a kernel does not cover are evaluated fact by
// fact by the single-fact code itself, so a result never depends on which
// way it was reached.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "compiler/compiled_rule.h"

namespace varlox::store {
class FactStore;
struct TypeData;
}  // namespace varlox::store

namespace varlox::engine {

// One batch under test: n facts of one type, with their rows in that type's
// columns; `own_pos` is the tuple position of the pattern under test.
struct KernelBatch {
  const store::FactStore& store;
  const store::TypeData& data;
  std::optional<uint32_t> own_pos;
  const FactId* facts = nullptr;
  const uint32_t* rows = nullptr;
  std::size_t n = 0;
};

// Whether each fact passes an alpha group (out[i] is 1 exactly when the
// group is True for facts[i]; False and Unknown both fail).
void group_pass_kernel(const GExpr& g, const KernelBatch& b, uint8_t* out);

// Whether each fact passes an alpha arithmetic test (not a beta one). A
// decimal test, which can record an evaluation error, runs fact by fact in
// the batch's order.
void arith_pass_kernel(const Test& t, const KernelBatch& b, uint8_t* out);

}  // namespace varlox::engine
