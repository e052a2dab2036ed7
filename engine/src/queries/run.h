// The two entry points that run the query machine: a named query with
// positional arguments (from Python), and the query call of one rule
// condition for a whole batch of left tuples.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "queries/compiled_query.h"
#include "queries/machine.h"
#include "queries/query_mem.h"
#include "store/fact_store.h"

namespace varlox::queries {

// One cell of a query row.
struct QueryVal {
  enum class Kind : uint8_t { Fact = 0, Value = 1, Unbound = 2 };
  Kind kind = Kind::Unbound;
  store::FactView fact;  // Fact
  Value value;           // Value
};

struct QueryOutput {
  std::vector<std::string> columns;
  std::vector<std::vector<QueryVal>> rows;
};

// Runs the named query; an absent argument is unbound. `single_caller`:
// exactly one rule pattern calls this query. Refuses with the user-facing
// message. `interrupt` (when given) is polled as the machine works.
store::Expected<QueryOutput> run_query(const store::FactStore& st, const std::vector<CompiledQuery>& qs, QueryMem& mem,
                      std::string_view name, const std::vector<std::optional<Value>>& args, bool single_caller,
                      InterruptPoll* interrupt = nullptr);

// Runs query q once for every argument vector (a Var argument is for the
// query to bind); answers are tagged with their vector's index. Refuses
// with the machine's message.
store::Expected<std::vector<SiteAnswer>> run_site(const store::FactStore& st, const std::vector<CompiledQuery>& qs, QueryMem& mem,
                                 uint32_t q, const std::vector<std::vector<CArg>>& arg_vectors,
                                 InterruptPoll* interrupt = nullptr);

// The slot of an output identifier.
uint32_t slot_of(const CompiledQuery& q, std::string_view name);

}  // namespace varlox::queries
