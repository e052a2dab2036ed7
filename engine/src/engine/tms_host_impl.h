// The engine's side of truth maintenance's host interface (tms/tms_host.h):
// answers its questions from the network and the agenda and carries its
// changes through propagation.
#pragma once

#include "tms/tms_host.h"

namespace varlox::engine {

class Engine;

class TmsHostImpl final : public TmsHost {
 public:
  explicit TmsHostImpl(Engine& engine) : e_(engine) {}

  bool alpha_passes(std::size_t rule, std::size_t pattern, store::FactId fact) const override;
  bool any_fact_passes(std::size_t rule, std::size_t pattern) const override;
  bool joins(std::size_t rule, std::size_t pattern, const network::Tuple& left, store::FactId fact) const override;
  bool not_blocked(std::size_t rule, std::size_t pattern, const network::Tuple& left) const override;
  std::vector<network::Tuple> withdraw_blocked(std::size_t rule, std::size_t pattern, store::FactId blocker) override;
  void reverse_blocked(std::size_t rule, std::size_t pattern, store::FactId blocker) override;
  std::size_t queued(std::size_t rule) const override;
  void push_activation(std::size_t rule, network::Tuple tuple) override;
  void evaluate_now(std::size_t rule) override;
  void mark_dirty(std::size_t rule) override;
  void propagate_insert(store::FactId fact) override;
  void propagate_delete(store::FactId fact, bool by_action) override;

 private:
  Engine& e_;
};

}  // namespace varlox::engine
