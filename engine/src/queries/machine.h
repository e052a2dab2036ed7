// The query machine: evaluates compiled queries set-at-a-time. Batches of
// environments (one per partial answer) travel along the nodes of a branch;
// a pattern node turns each environment into one per matching candidate, a
// call node evaluates the called query (memoised when a whole batch passes
// the same arguments) and extends each environment with its answers. Work
// is a stack of tasks run last-in first-out, so the branches of a called
// query run last branch first. Every order here is observable in query rows
// and in the activations of rules that call queries.
//
// One machine serves one run and is then dropped. A run is bounded at
// 1,000,000 steps.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "queries/compiled_query.h"
#include "queries/java_table.h"
#include "queries/query_mem.h"
#include "store/expected.h"
#include "store/interrupt.h"
#include "store/value.h"

namespace varlox::store {
class FactStore;
}

namespace varlox::queries {

// The value of one slot: a scalar or a fact bound by a pattern.
using EnvVal = std::variant<Value, FactId>;
using Slot = std::optional<EnvVal>;  // empty: unbound

struct NestedRoot;

// Where the answers of an environment go.
struct EnvOrigin {
  enum class Kind : uint8_t { Top = 0, Nested = 1, Site = 2 };
  Kind kind = Kind::Top;
  uint32_t site = 0;                  // Site: argument vector (or memo lane)
  std::shared_ptr<NestedRoot> link;   // Nested: the caller
};

struct Env {
  EnvOrigin origin;
  std::vector<Slot> slots;
};

// The caller of a set of callee environments: its environment as it was at
// the call and the call node's position. Dropping a long chain of callers
// does not recurse.
struct NestedRoot {
  Env env;
  uint32_t q = 0, b = 0, n = 0;
  NestedRoot(Env e, uint32_t q_, uint32_t b_, uint32_t n_) : env(std::move(e)), q(q_), b(b_), n(n_) {}
  ~NestedRoot();
  NestedRoot(const NestedRoot&) = delete;
  NestedRoot& operator=(const NestedRoot&) = delete;
};

struct Frame {
  bool resume = false;  // Resume: continue after call node n
  std::vector<Env> batch;
  uint32_t q = 0, b = 0, n = 0;
};

struct MemoEntry {
  std::vector<uint32_t> out_positions;
  std::vector<std::pair<bool, std::vector<std::vector<Slot>>>> blocks;  // (forward, rows)
};

// One rule-side answer: the argument vector it answers and the query's
// parameter values.
struct SiteAnswer {
  uint32_t index = 0;
  std::vector<Value> values;
};

// Raised by the machine for the errors a run reports to its caller.
struct MachineError {
  std::string text;
};

struct BranchKey {
  uint32_t q = 0, b = 0;
  friend bool operator==(const BranchKey&, const BranchKey&) = default;
};
struct BranchKeyHash {
  std::size_t operator()(const BranchKey& k) const { return (static_cast<std::size_t>(k.q) << 20) ^ k.b; }
};

inline constexpr uint64_t kQueryStepLimit = 1000000;
inline constexpr const char* kStepLimitText =
    "query evaluation step limit exceeded (D-055 backstop: cyclic data or an expansion past the step budget)";
inline constexpr const char* kSiteUnboundText = "?query CE row left a param position unbound (D-057)";

class Machine {
 public:
  Machine(const store::FactStore& st, const std::vector<CompiledQuery>& qs, QueryMem& mem)
      : st_(st), qs_(qs), mem_(mem) {}

  // Runs tasks until none is left; the first error ends it.
  store::Status drain();
  // Walks `batch` along branch b of query q from node n.
  store::Status walk(uint32_t q, uint32_t b, uint32_t n, std::vector<Env> batch);

  std::unordered_map<BranchKey, std::vector<Env>, BranchKeyHash> pending;
  std::unordered_map<NodeKey, std::vector<Env>, NodeKeyHash> parked;
  std::vector<Frame> tasks;
  std::vector<Env> answers;
  std::vector<SiteAnswer> site_answers;
  uint64_t steps = 0;
  uint32_t depth = 0;
  // Asked to stop by its caller (a Ctrl-C): counted per step and per
  // candidate tested; may throw FireInterrupted out of any call. None: never.
  InterruptPoll* interrupt = nullptr;

  // Appends a Start task for branch b of query q with the pending batch.
  void push_start(uint32_t q, uint32_t b);

 private:
  struct MemoRec {
    uint32_t callee = 0;
    std::vector<std::optional<Value>> key;
    std::optional<MemoEntry> entry;
  };

  void poll() {
    if (interrupt) interrupt->tick();
  }
  void drain_impl();
  void walk_impl(uint32_t q, uint32_t b, uint32_t n, std::vector<Env> batch);
  void step();
  void complete(uint32_t q, std::vector<Env>& batch);
  std::vector<Env> pattern(uint32_t q, uint32_t b, uint32_t n, const PatternNode& node, std::vector<Env> batch);
  // False when the call was expanded (the walk ends here).
  bool call(uint32_t q, uint32_t b, uint32_t n, const CallNode& call, std::vector<Env>& batch);
  std::optional<std::vector<std::optional<Value>>> memo_key(const CallNode& call, const std::vector<Env>& batch) const;
  std::optional<MemoEntry> memo_eval(uint32_t q, uint32_t b, uint32_t n, const CallNode& call,
                                     const std::vector<std::optional<Value>>& key);
  Env callee_env(const CompiledQuery& callee, const CallNode& call, const std::vector<Slot>& caller_slots,
                 std::shared_ptr<NestedRoot> root) const;
  void spawn(uint32_t callee, std::vector<Env> envs);

  const store::FactStore& st_;
  const std::vector<CompiledQuery>& qs_;
  QueryMem& mem_;
  std::unordered_map<NodeKey, std::shared_ptr<const NodeSnapshot>, NodeKeyHash> caches_;
  std::vector<MemoRec> memo_;
};

}  // namespace varlox::queries
