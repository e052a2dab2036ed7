#include "engine/activation.h"

#include "store/fault.h"

namespace varlox::engine {

void ActQueue::push_back(Act a) {
  uint32_t i;
  if (!free_.empty()) {
    i = free_.back();
    free_.pop_back();
    nodes_[i].act = std::move(a);
  } else {
    check(nodes_.size() < kNil, "activation queue full");
    i = static_cast<uint32_t>(nodes_.size());
    nodes_.push_back(Node{std::move(a), kNil, kNil});
  }
  Node& n = nodes_[i];
  n.prev = tail_;
  n.next = kNil;
  if (tail_ != kNil) nodes_[tail_].next = i;
  else head_ = i;
  tail_ = i;
  ++size_;
  index_[n.act.tuple].push_back(i);
  if (by_salience_) sal_.emplace(n.act.salience, n.act.seq, i);
}

void ActQueue::unlink(uint32_t i) {
  Node& n = nodes_[i];
  if (n.prev != kNil) nodes_[n.prev].next = n.next;
  else head_ = n.next;
  if (n.next != kNil) nodes_[n.next].prev = n.prev;
  else tail_ = n.prev;
  n.prev = n.next = kNil;
}

Act ActQueue::erase(iterator it) {
  check(it.q_ == this && it.i_ != kNil && it.i_ < nodes_.size(), "pick idx in queue");
  const uint32_t i = it.i_;
  Node& n = nodes_[i];
  auto f = index_.find(n.act.tuple);
  if (f == index_.end()) fault("activation queue index out of step");
  auto& v = f->second;
  bool found = false;
  for (auto p = v.begin(); p != v.end(); ++p) {
    if (*p == i) {
      v.erase(p);
      found = true;
      break;
    }
  }
  if (!found) fault("activation queue index out of step");
  if (v.empty()) index_.erase(f);
  if (by_salience_) sal_.erase(SalKey{n.act.salience, n.act.seq, i});
  unlink(i);
  Act out = std::move(n.act);
  --size_;
  if (size_ == 0) {
    // An empty queue starts again from the first slot.
    nodes_.clear();
    free_.clear();
  } else {
    free_.push_back(i);
  }
  return out;
}

std::size_t ActQueue::erase_tuple(const Tuple& t) {
  auto f = index_.find(t);
  if (f == index_.end()) return 0;
  auto slots = f->second;  // copy: erase edits the index
  for (uint32_t i : slots) erase(iterator(this, i));
  return slots.size();
}

int32_t ActQueue::max_salience() const {
  if (size_ == 0) return 0;
  if (by_salience_) return std::get<0>(*sal_.rbegin());
  return nodes_[head_].act.salience;
}

ActQueue::iterator ActQueue::best_by_salience() {
  check(size_ != 0, "pick idx in queue");
  if (by_salience_) {
    // Greatest (salience, seq). Equal pairs within one queue come only from
    // one tuple queued more than once (a tuple keeps its sequence number);
    // the tuple's index lists its slots in queue order, so the first match
    // is the one a front-to-back scan would keep.
    const auto& [s, q, slot] = *sal_.rbegin();
    auto f = index_.find(nodes_[slot].act.tuple);
    if (f == index_.end()) fault("activation queue index out of step");
    for (uint32_t i : f->second)
      if (nodes_[i].act.salience == s && nodes_[i].act.seq == q) return iterator(this, i);
    fault("activation queue index out of step");
  }
  uint32_t best = head_;
  for (uint32_t i = head_; i != kNil; i = nodes_[i].next) {
    const Act& a = nodes_[i].act;
    const Act& b = nodes_[best].act;
    if (a.salience > b.salience || (a.salience == b.salience && a.seq > b.seq)) best = i;
  }
  return iterator(this, best);
}

void ActQueue::reorder(const std::vector<iterator>& order) {
  check(order.size() == size_, "activation reorder is not a permutation");
  // Relink in the given order; the tuple index keeps each tuple's slots in
  // queue order, so it is rebuilt from the new order.
  head_ = tail_ = kNil;
  for (const iterator& it : order) {
    check(it.q_ == this && it.i_ < nodes_.size(), "activation reorder is not a permutation");
    Node& n = nodes_[it.i_];
    n.prev = tail_;
    n.next = kNil;
    if (tail_ != kNil) nodes_[tail_].next = it.i_;
    else head_ = it.i_;
    tail_ = it.i_;
  }
  for (auto& [t, slots] : index_) slots.clear();
  for (uint32_t i = head_; i != kNil; i = nodes_[i].next) index_[nodes_[i].act.tuple].push_back(i);
}

void ActQueue::clear() {
  nodes_.clear();
  free_.clear();
  head_ = tail_ = kNil;
  size_ = 0;
  index_.clear();
  sal_.clear();
}

}  // namespace varlox::engine
