// Per-rule shadow evaluators: small side evaluators that run beside the
// network for rules of three patterns whose patterns 1 and 2 have fixed
// shapes, and give the order in which such a rule's activations fire. Each
// watches pattern 1 (the condition pattern) and pattern 2 (the member
// pattern) by (type, entry point) and keeps an ordered `output` of member
// facts. The network builder creates them; their state machines run from
// propagation and the fire loop.
#pragma once

#include <cstdint>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "network/tuple.h"
#include "store/value.h"

namespace varlox::engine {

using store::FactId;
using store::TypeId;

using OutputIndex = boost::unordered_flat_map<FactId, std::size_t, network::FactHash>;

// A pattern-1 change not yet applied by a NotShadow or ExistsShadow.
struct CondEvent {
  FactId fact;
  uint8_t kind = 1;  // 1 insert, 0 delete
  uint64_t recency = 0;
};

// What every shadow keeps: the two patterns it watches, the member facts it
// has taken in, those not yet applied, and its ordered output.
struct ShadowWatch {
  std::vector<FactId> members;
  std::vector<FactId> pending;
  std::vector<FactId> output;
  OutputIndex output_index;
  TypeId cond_type;
  uint32_t cond_entry = 0;
  TypeId member_type;
  uint32_t member_entry = 0;

  // Watch pattern 1 as the condition and pattern 2 as the members.
  void watch(TypeId cond, uint32_t cond_ep, TypeId member, uint32_t member_ep) {
    cond_type = cond;
    cond_entry = cond_ep;
    member_type = member;
    member_entry = member_ep;
  }
  bool watches_cond(TypeId t, uint32_t e) const { return cond_type == t && cond_entry == e; }
  bool watches_member(TypeId t, uint32_t e) const { return member_type == t && member_entry == e; }
};

struct EventNotShadow : ShadowWatch {
  std::vector<FactId> blockers;
  std::vector<FactId> expired;
  uint32_t member_count = 0;
  bool unblocked = true;
  bool has_members = false;
  bool needs_eval = false;
  bool blocked = false;
  bool closed = false;

  // event: 0 delete of blocker `g`, 1 blocker insert, 2 plain.
  void eval_window(uint8_t event, FactId g, bool close);
  void on_cond_insert(FactId f, bool due_now);
  void on_member_insert(FactId f);
  void on_member_update(FactId f);
  void on_cond_delete(FactId f);
  void on_member_delete(FactId f);
  void on_expire(FactId f);
  // The fire loop's catch-up before the first pick.
  void fire_loop_catch_up();
};

struct EventExistsShadow : ShadowWatch {
  std::vector<FactId> blockers;  // supporters
  std::vector<FactId> expired;
  uint64_t output_mark = 0;
  uint32_t member_count = 0;
  bool waiting = true;
  bool open = false;
  bool needs_eval = false;

  // event: 2 plain, any other value a change.
  void eval_window(uint8_t event, bool close);
  void on_cond_insert(FactId f, bool due_now);
  void on_member_insert(FactId f);
  void on_member_update(FactId f);
  void on_cond_delete(FactId f);
  void on_member_delete(FactId f);
  void on_expire(FactId f);
  void fire_loop_catch_up();
};

struct NotShadow : ShadowWatch {
  std::vector<CondEvent> cond_events;
  std::vector<FactId> conds;
  bool started = false;
  bool blocked = false;
  bool seeded = false;
  bool needs_eval = false;

  // mode 1: the shadow may start.
  void eval(uint8_t mode);
  void join_left_ins(std::vector<FactId>& batch);
  void on_member_insert(FactId f);
  void on_member_update(FactId f);
  void on_member_delete(FactId f);
};

struct ExistsShadow : ShadowWatch {
  std::vector<CondEvent> cond_events;
  std::vector<FactId> conds;
  boost::unordered_flat_map<FactId, bool, network::FactHash> passes;
  uint32_t pass_count = 0;
  bool started = false;
  bool blocked = false;
  bool needs_eval = false;
  bool delete_seen = false;

  void eval();
  void join_left_ins(std::vector<FactId>& batch);
  void on_member_insert(FactId f);
  void on_member_update(FactId f);
  void on_member_delete(FactId f);
};

}  // namespace varlox::engine
