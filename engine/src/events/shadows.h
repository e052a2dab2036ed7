// Per-rule shadow evaluators: small side evaluators that run beside the
// network for rules of three patterns whose patterns 1 and 2 have fixed
// shapes, and give the order in which such a rule's activations fire. Each
// watches pattern 1 (the condition pattern) and pattern 2 (the member
// pattern) by (type, entry point) and keeps an ordered `output` of member
// facts. The network builder creates them (in a ShadowSet, shadow_set.h);
// their state machines run from propagation and the fire loop.
//
// Every kind answers the same feed interface (outside_insert ...
// settle_at_quiescence, defined in shadow_feed.cpp), through which the
// ShadowSet hands each shadow every change in one dispatch; a kind that has
// nothing to do with a change ignores it.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "events/event_host.h"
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

// What a feed of one change tells the shadow it reaches beside the fact: its
// rule (for the questions to the host), and for a pattern-1 change the state
// of the engine that decides how the change is stamped and applied.
struct ShadowFeed {
  EventHost& host;
  std::size_t rule = 0;
  // The recency stamp of a pattern-1 change, for the not shadows and for the
  // exists shadows (each kind stamps from its own bump of the counter).
  uint64_t not_stamp = 0;
  uint64_t exists_stamp = 0;
  bool in_fire_loop = false;
  bool rhs_retracting = false;
  // The fact an outside delete is retracting, if any.
  std::optional<FactId> deleting;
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

// The feed interface of the two event-window shadows, which is the same for
// both: they watch both of their patterns in the outside change feeds and
// ignore propagation's pattern-1 feed. `S` is the shadow itself; only how it
// closes on the first fire differs (close_first).
template <class S>
struct EventWindowFeed : ShadowWatch {
  void outside_insert(FactId f, bool cond, bool member, bool due_now) {
    if (cond) self().on_cond_insert(f, due_now);
    if (member) self().on_member_insert(f);
  }
  void outside_update(FactId f, bool, bool member, const ShadowFeed&) {
    if (member) self().on_member_update(f);
  }
  void outside_delete(FactId f, bool cond, bool member) {
    if (cond) self().on_cond_delete(f);
    if (member) self().on_member_delete(f);
  }
  void cond_insert(FactId, const ShadowFeed&) {}
  void cond_delete(FactId, const ShadowFeed&) {}
  void expire(FactId f) { self().on_expire(f); }
  void catch_up(const ShadowFeed&) { self().fire_loop_catch_up(); }
  void settle_at_quiescence() {}

 private:
  S& self() { return static_cast<S&>(*this); }
};

struct EventNotShadow : EventWindowFeed<EventNotShadow> {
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
  // Closes the window on the first fire (the rest of the feed interface is
  // EventWindowFeed's; shadow_feed.cpp).
  void close_first();
};

struct EventExistsShadow : EventWindowFeed<EventExistsShadow> {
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
  // Closes the window on the first fire (the rest of the feed interface is
  // EventWindowFeed's; shadow_feed.cpp).
  void close_first();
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
  // The feed interface (ShadowKind below; shadow_feed.cpp).
  void outside_insert(FactId f, bool cond, bool member, bool due_now);
  void outside_update(FactId f, bool cond, bool member, const ShadowFeed& feed);
  void outside_delete(FactId f, bool cond, bool member);
  void cond_insert(FactId f, const ShadowFeed& feed);
  void cond_delete(FactId f, const ShadowFeed& feed);
  void expire(FactId f);
  void close_first();
  void catch_up(const ShadowFeed& feed);
  void settle_at_quiescence();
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
  // The feed interface (ShadowKind below; shadow_feed.cpp).
  void outside_insert(FactId f, bool cond, bool member, bool due_now);
  void outside_update(FactId f, bool cond, bool member, const ShadowFeed& feed);
  void outside_delete(FactId f, bool cond, bool member);
  void cond_insert(FactId f, const ShadowFeed& feed);
  void cond_delete(FactId f, const ShadowFeed& feed);
  void expire(FactId f);
  void close_first();
  void catch_up(const ShadowFeed& feed);
  void settle_at_quiescence();
};

// The feed interface every shadow kind answers (the ShadowSet's one dispatch
// hands each change to it). `cond` / `member`: the changed fact is of
// pattern 1 / pattern 2 (type and entry point).
//  - outside_insert/update/delete: an insert, update or delete from outside
//    (the event shadows take their pattern-1 facts from these feeds; the
//    not/exists shadows of plain patterns take pattern-1 inserts and deletes
//    from propagation instead, and the exists shadow follows whether an
//    updated pattern-1 fact still passes the pattern's tests);
//  - cond_insert/cond_delete: propagation's pattern-1 insert or delete;
//  - expire: the clock expired the fact;
//  - close_first: the first fire after a build or reset closes the shadow;
//  - catch_up: the fire loop's catch-up before the first pick;
//  - settle_at_quiescence: the agenda found nothing to fire (event types
//    declared): pattern-1 changes not yet applied are applied.
template <class S>
concept ShadowKind = std::derived_from<S, ShadowWatch> &&
                     requires(S s, FactId f, bool b, const ShadowFeed& feed) {
                       s.outside_insert(f, b, b, b);
                       s.outside_update(f, b, b, feed);
                       s.outside_delete(f, b, b);
                       s.cond_insert(f, feed);
                       s.cond_delete(f, feed);
                       s.expire(f);
                       s.close_first();
                       s.catch_up(feed);
                       s.settle_at_quiescence();
                     };
static_assert(ShadowKind<EventNotShadow> && ShadowKind<EventExistsShadow> && ShadowKind<NotShadow> &&
              ShadowKind<ExistsShadow>);

}  // namespace varlox::engine
