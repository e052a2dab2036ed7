// The engine's join environment: answers the network's questions about one
// rule's compiled patterns over the facts in the fact store. Built afresh for
// each evaluation of one rule's network; it only reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "compiler/compiled_rule.h"
#include "network/join_env.h"

namespace varlox::store {
class FactStore;
}

namespace varlox::engine {

// Whether the interval [s1, e1] stands in the Allen relation `op` to the
// interval [s2, e2] within the bounds (implemented with the event clock).
// Whether a not pattern's tuples wait on a timer before they pass
// (JoinEnvImpl::not_fire_time gives the time): its first temporal test is
// `after`, or `before` with a lower bound of 0.
bool not_waits_on_timer(const CompiledPattern& p);
bool eval_allen(uint8_t op, std::span<const int64_t> bounds, int64_t s1, int64_t e1, int64_t s2, int64_t e2);

class JoinEnvImpl final : public network::JoinEnv {
 public:
  // With `interrupt`, every pair tested and every left tuple keyed counts as
  // work of a fire that may be interrupted.
  JoinEnvImpl(const store::FactStore& store, const CompiledRule& rule, uint64_t counter, bool admit_expired,
              InterruptPoll* interrupt = nullptr);

  bool allowed(std::size_t node_idx, const network::Tuple& left, FactId right) const override;
  void allowed_runs(std::size_t node_idx, std::span<const network::Tuple* const> lefts, std::span<const uint32_t> at,
                    std::span<const FactId> rights, uint8_t* ok,
                    bool by_int_key) const override;
  network::Key key_of_left(std::size_t node_idx, const network::Tuple& left) const override;
  void prefetch_left_key(std::size_t node_idx, const network::Tuple& left, int stage) const override;
  network::Key key_of_right(std::size_t node_idx, FactId right) const override;
  bool key_still_left(std::size_t node_idx, const network::Tuple& left, const network::Key& cached) const override;
  bool key_still_right(std::size_t node_idx, FactId right, const network::Key& cached) const override;
  bool allowed_ce(std::size_t node_idx, const network::Tuple& left, FactId right) const override;
  std::optional<uint64_t> not_fire_time(std::size_t node_idx, const network::Tuple& left) const override;
  bool left_update_optimization(std::size_t node_idx) const override;
  bool is_expired(FactId f) const override;
  std::size_t pattern_count() const override { return rule_.patterns.size(); }

  const store::FactStore& store() const { return store_; }
  const CompiledRule& rule() const { return rule_; }

 private:
  const CompiledPattern& pattern(std::size_t node_idx) const;
  // Whether the pair holds an expired event and a fact inserted after it
  // expired (read only while expired facts are admitted).
  bool never_met(std::size_t node_idx, const network::Tuple& left, FactId right) const;
  bool check_tests(const CompiledPattern& p, const network::Tuple& left, FactId right,
                   std::optional<uint32_t> skip) const;
  std::optional<bool> plain_tests(const CompiledPattern& p, const network::Tuple& left, FactId fact,
                                  uint32_t skip) const;

  const store::FactStore& store_;
  const CompiledRule& rule_;
};

}  // namespace varlox::engine
