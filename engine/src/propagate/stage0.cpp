// The stage-0 list of single-pattern rules (see S0Stage in
// network_records.h).
#include "propagate/network_records.h"
#include "store/fault.h"

namespace varlox::engine {

void S0Stage::append(FactId f, Origin origin, Op op) {
  check(entries_.size() < kNil, "stage-0 list full");
  uint32_t o = 0;
  if (origin) {
    check(*origin < kNil - 1, "origin rule index out of range");
    o = static_cast<uint32_t>(*origin + 1);
  }
  entries_.push_back(Entry{f, o, op, true});
  if (++live_ == 1) fill_events.fetch_add(1, std::memory_order_relaxed);
  ++open_live_;
}

void S0Stage::push(FactId f, Origin origin, Op op, Live& at) {
  const auto i = static_cast<uint32_t>(entries_.size());
  append(f, origin, op);
  (op == Op::Del ? at.del : at.iu) = i;
}

void S0Stage::build_index() const {
  index_.clear();
  for (uint32_t i = 0; i < entries_.size(); ++i) {
    const Entry& e = entries_[i];
    if (!e.live) continue;
    Live& at = index_[e.fact];
    (e.op == Op::Del ? at.del : at.iu) = i;
  }
  indexed_ = true;
}

void S0Stage::kill(uint32_t i) {
  Entry& e = entries_[i];
  check(e.live, "stage-0 entry withdrawn twice");
  e.live = false;
  --live_;
  if (i >= open_begin()) --open_live_;
}

void S0Stage::add_ins(FactId f, Origin origin) {
  if (!indexed_) {
    // Without an index every entry is a live insert in ascending fact-id
    // order, so a larger id than the last has no entry yet.
    if (entries_.empty() || entries_.back().fact.v < f.v) {
      append(f, origin, Op::Ins);
      return;
    }
    build_index();
  }
  Live& at = index_[f];
  if (at.iu != kNil) return;
  push(f, origin, Op::Ins, at);
}

void S0Stage::add_upd(FactId f, Origin origin) {
  ensure_index();
  Live& at = index_[f];
  if (at.iu != kNil) return;
  if (at.del != kNil && at.del >= open_begin()) return;
  push(f, origin, Op::Upd, at);
}

void S0Stage::add_del(FactId f, Origin origin) {
  ensure_index();
  Live& at = index_[f];
  if (at.iu != kNil) {
    const bool was_insert = entries_[at.iu].op == Op::Ins;
    kill(at.iu);
    at.iu = kNil;
    if (was_insert) return;
  }
  if (at.del != kNil) return;
  push(f, origin, Op::Del, at);
}

void S0Stage::clear() {
  entries_.clear();
  marks_.clear();
  // Without `indexed_` the index is empty already.
  if (indexed_) index_.clear();
  indexed_ = false;
  live_ = open_live_ = 0;
}

}  // namespace varlox::engine
