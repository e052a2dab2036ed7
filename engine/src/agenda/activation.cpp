#include "agenda/activation.h"

#include <algorithm>
#include <iterator>

#include "store/fault.h"

namespace varlox::engine {

void FactSlotMap::set(uint32_t fact, uint32_t slot) {
  const uint32_t p = fact >> kBits;
  if (p >= pages_.size()) {
    if (slot == kNil) return;
    // Geometric growth: a queue fed facts in id order resizes its page
    // table a logarithmic number of times.
    pages_.resize(std::max<std::size_t>(p + 1, pages_.size() * 2));
  }
  std::unique_ptr<Page>& page = pages_[p];
  if (!page) {
    if (slot == kNil) return;
    page = spare_ ? std::move(spare_) : std::make_unique<Page>();
    page->live = 0;
    std::fill(std::begin(page->slot), std::end(page->slot), kNil);
  }
  uint32_t& e = page->slot[fact & kMask];
  if (e == kNil && slot != kNil) ++page->live;
  else if (e != kNil && slot == kNil) --page->live;
  e = slot;
  if (page->live == 0) spare_ = std::move(page);
}

void FactSlotMap::clear() {
  for (auto& page : pages_)
    if (page && !spare_) spare_ = std::move(page);
  pages_.clear();
}

[[gnu::hot]]
uint32_t ActQueue::first_slot(const Tuple& t) const {
  if (t.size() == 1) return first_one_.get(t[0].v);
  auto f = first_many_.find(t);
  return f == first_many_.end() ? kNil : f->second;
}

[[gnu::hot]]
void ActQueue::set_first_slot(const Tuple& t, uint32_t i) {
  if (t.size() == 1) {
    first_one_.set(t[0].v, i);
    return;
  }
  if (i == kNil) first_many_.erase(t);
  else first_many_.insert_or_assign(t, i);
}

[[gnu::hot]]
void ActQueue::chain_push(uint32_t i) {
  Node& n = node(i);
  n.snext = kNil;
  // One probe: a fresh entry makes i the first slot of its tuple.
  uint32_t head_slot;
  bool fresh;
  if (n.act.tuple.size() == 1) {
    head_slot = first_one_.get(n.act.tuple[0].v);
    fresh = head_slot == kNil;
    if (fresh) first_one_.set(n.act.tuple[0].v, i);
  } else {
    auto [it, ins] = first_many_.try_emplace(n.act.tuple, i);
    head_slot = it->second;
    fresh = ins;
  }
  if (fresh) {
    n.sprev = i;
    return;
  }
  Node& head = node(head_slot);
  const uint32_t last = head.sprev;
  node(last).snext = i;
  n.sprev = last;
  head.sprev = i;
}

void ActQueue::chain_unlink(uint32_t i) {
  Node& n = node(i);
  const uint32_t p = n.sprev;
  const bool is_first = node(p).snext != i;  // the first slot's sprev is the last slot
  if (is_first) {
    if (n.snext == kNil) {
      set_first_slot(n.act.tuple, kNil);
    } else {
      node(n.snext).sprev = p;
      set_first_slot(n.act.tuple, n.snext);
    }
  } else {
    node(p).snext = n.snext;
    if (n.snext != kNil) {
      node(n.snext).sprev = p;
    } else {
      // i was the last slot: the first one now points back at p.
      const uint32_t f = first_slot(n.act.tuple);
      if (f == kNil) fault("activation queue index out of step");
      node(f).sprev = p;
    }
  }
  n.snext = n.sprev = kNil;
}

void ActQueue::Slots::build() {
  const uint32_t i = built_;
  const std::size_t seg = static_cast<std::size_t>(std::bit_width(i + 1) - 1);
  if (seg >= segs_.size())
    segs_.push_back(seg == 0 ? first() : static_cast<Node*>(::operator new(sizeof(Node) << seg)));
  new (&at(i)) Node();
  ++built_;
}

void ActQueue::Slots::take(Slots& o) noexcept {
  if (o.built_ != 0) {
    new (first_) Node(std::move(*o.first()));
    o.first()->~Node();
  }
  segs_ = std::move(o.segs_);
  if (!segs_.empty()) segs_[0] = first();
  built_ = o.built_;
  o.segs_.clear();
  o.built_ = 0;
}

void ActQueue::Slots::release() {
  for (uint32_t i = 0; i < built_; ++i) at(i).~Node();
  for (std::size_t k = 1; k < segs_.size(); ++k) ::operator delete(segs_[k]);
  segs_.clear();
  built_ = 0;
}

uint32_t ActQueue::grow() {
  check(used_ < kNil - 1, "activation queue full");
  const uint32_t i = used_;
  if (i == slots_.built()) {
    slots_.build();
    if (by_salience_) hpos_.push_back(kNil);
  }
  ++used_;
  return i;
}

[[gnu::hot]]
void ActQueue::push_back(Act a) {
  uint32_t i;
  if (!free_.empty()) {
    i = free_.back();
    free_.pop_back();
  } else {
    i = grow();
  }
  Node& n = node(i);
  n.act = std::move(a);
  n.prev = tail_;
  n.next = kNil;
  if (tail_ != kNil) node(tail_).next = i;
  else head_ = i;
  tail_ = i;
  ++size_;
  n.sprev = kNil;
  n.snext = static_cast<uint32_t>(pending_.size());
  pending_.push_back(i);
  ++pending_live_;
  if (pending_.size() >= 2 * std::size_t{pending_live_} + 64) compact_pending();
  if (by_salience_) heap_push(i, n.act);
}

void ActQueue::index_pending() {
  if (pending_live_ != 0) {
    for (uint32_t k = 0; k < pending_.size(); ++k) {
      const uint32_t i = pending_[k];
      if (node(i).sprev != kNil || node(i).snext != k) continue;
      chain_push(i);
    }
  }
  pending_.clear();
  pending_live_ = 0;
}

void ActQueue::compact_pending() {
  uint32_t out = 0;
  for (uint32_t k = 0; k < pending_.size(); ++k) {
    const uint32_t i = pending_[k];
    Node& n = node(i);
    if (n.sprev != kNil || n.snext != k) continue;
    n.snext = out;
    pending_[out++] = i;
  }
  pending_.resize(out);
}

void ActQueue::sift_up(uint32_t pos, SalEnt e) {
  while (pos > 0) {
    const uint32_t up = (pos - 1) / 2;
    if (!above(e, heap_[up])) break;
    heap_place(pos, heap_[up]);
    pos = up;
  }
  heap_place(pos, e);
}

void ActQueue::sift_down(uint32_t pos, SalEnt e) {
  const uint32_t n = heap_n_;
  for (;;) {
    uint32_t c = 2 * pos + 1;
    if (c >= n) break;
    if (c + 1 < n && above(heap_[c + 1], heap_[c])) ++c;
    if (!above(heap_[c], e)) break;
    heap_place(pos, heap_[c]);
    pos = c;
  }
  heap_place(pos, e);
}

void ActQueue::heap_push(uint32_t i, const Act& a) {
  tail_max_ = heap_.size() == heap_n_ ? a.salience : std::max(tail_max_, a.salience);
  hpos_[i] = static_cast<uint32_t>(heap_.size());
  heap_.push_back(SalEnt{a.salience, i, a.seq, stamp_++});
}

void ActQueue::heap_settle() {
  const std::size_t total = heap_.size();
  if (heap_n_ == total) return;
  if ((total - heap_n_) * 8 >= heap_n_) {
    // Many new entries: ordering everything at once is cheaper.
    heap_rebuild();
    return;
  }
  while (heap_n_ < total) {
    ++heap_n_;
    sift_up(heap_n_ - 1, heap_[heap_n_ - 1]);
  }
}

void ActQueue::heap_rebuild() {
  heap_n_ = static_cast<uint32_t>(heap_.size());
  for (uint32_t pos = heap_n_ / 2; pos-- > 0;) sift_down(pos, heap_[pos]);
}

void ActQueue::heap_erase(uint32_t i) {
  const uint32_t pos = hpos_[i];
  if (pos >= heap_.size() || heap_[pos].slot != i) fault("activation queue index out of step");
  hpos_[i] = kNil;
  if (pos >= heap_n_) {
    // An entry not ordered in yet: the tail's last entry takes its place,
    // and the tail's greatest salience is read again if it may have gone.
    const int32_t gone = heap_[pos].salience;
    const SalEnt back = heap_.back();
    heap_.pop_back();
    if (pos < heap_.size()) heap_place(pos, back);
    if (gone == tail_max_ && heap_.size() > heap_n_) {
      tail_max_ = heap_[heap_n_].salience;
      for (std::size_t k = heap_n_ + 1; k < heap_.size(); ++k) tail_max_ = std::max(tail_max_, heap_[k].salience);
    }
    return;
  }
  // The heap's last entry fills the hole, moving up or down from there; the
  // tail's last entry then fills the heap's old last place (the tail stays
  // unordered).
  --heap_n_;
  const SalEnt last = heap_[heap_n_];
  if (pos != heap_n_) {
    if (pos > 0 && above(last, heap_[(pos - 1) / 2])) sift_up(pos, last);
    else sift_down(pos, last);
  }
  const SalEnt back = heap_.back();
  heap_.pop_back();
  if (heap_n_ < heap_.size()) heap_place(heap_n_, back);
}

void ActQueue::unlink(uint32_t i) {
  Node& n = node(i);
  if (n.prev != kNil) node(n.prev).next = n.next;
  else head_ = n.next;
  if (n.next != kNil) node(n.next).prev = n.prev;
  else tail_ = n.prev;
  n.prev = n.next = kNil;
}

[[gnu::hot]]
Act ActQueue::erase(iterator it) {
  check(it.q_ == this && it.i_ != kNil && it.i_ < used_, "pick idx in queue");
  const uint32_t i = it.i_;
  Node& n = node(i);
  if (n.sprev == kNil) {
    // Never indexed: only its pending entry goes stale.
    if (n.snext == kNil) fault("activation queue index out of step");
    n.snext = kNil;
    --pending_live_;
  } else {
    chain_unlink(i);
  }
  if (by_salience_) heap_erase(i);
  unlink(i);
  Act out = std::move(n.act);
  --size_;
  if (size_ == 0) {
    // An empty queue starts again from the first slot.
    used_ = 0;
    free_.clear();
    pending_.clear();
    pending_live_ = 0;
    scanned_ = false;
  } else {
    free_.push_back(i);
  }
  return out;
}

std::size_t ActQueue::erase_tuple(const Tuple& t) {
  // An emptied queue is asked about every tuple its rule loses: no look-up.
  if (size_ == 0) return 0;
  index_pending();
  std::size_t gone = 0;
  // Each erase makes the next slot of the chain its first.
  for (uint32_t i = first_slot(t); i != kNil; i = first_slot(t)) {
    erase(iterator(this, i));
    ++gone;
  }
  return gone;
}

int32_t ActQueue::max_salience() const {
  if (size_ == 0) return 0;
  if (by_salience_) {
    if (heap_n_ == 0) return tail_max_;
    const int32_t top = heap_.front().salience;
    return heap_.size() > heap_n_ && tail_max_ > top ? tail_max_ : top;
  }
  return node(head_).act.salience;
}

ActQueue::iterator ActQueue::best_by_salience() {
  check(size_ != 0, "pick idx in queue");
  if (by_salience_) {
    // Greatest (salience, seq), the first in queue order among equals: the
    // one a front-to-back scan keeps.
    if (heap_n_ == 0 && !scanned_) {
      // Nothing ordered yet: the first pick after the queue filled reads the
      // entries once instead of ordering them all (a search that picks one
      // candidate and then withdraws the rest never orders them). A later
      // pick orders them, so draining a queue stays logarithmic per pick.
      scanned_ = true;
      uint32_t best = 0;
      for (uint32_t k = 1; k < heap_.size(); ++k)
        if (above(heap_[k], heap_[best])) best = k;
      return iterator(this, heap_[best].slot);
    }
    heap_settle();
    return iterator(this, heap_.front().slot);
  }
  uint32_t best = head_;
  for (uint32_t i = head_; i != kNil; i = node(i).next) {
    const Act& a = node(i).act;
    const Act& b = node(best).act;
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
    check(it.q_ == this && it.i_ < used_, "activation reorder is not a permutation");
    Node& n = node(it.i_);
    n.prev = tail_;
    n.next = kNil;
    if (tail_ != kNil) node(tail_).next = it.i_;
    else head_ = it.i_;
    tail_ = it.i_;
  }
  first_one_.clear();
  first_many_.clear();
  pending_.clear();
  pending_live_ = 0;
  for (uint32_t i = head_; i != kNil; i = node(i).next) chain_push(i);
  if (by_salience_) {
    // Queue positions changed: renumber them and restore the heap.
    uint64_t k = 0;
    for (uint32_t i = head_; i != kNil; i = node(i).next) heap_[hpos_[i]].stamp = k++;
    stamp_ = k;
    heap_rebuild();
  }
}



void ActQueue::clear() {
  used_ = 0;
  free_.clear();
  head_ = tail_ = kNil;
  size_ = 0;
  first_one_.clear();
  first_many_.clear();
  heap_.clear();
  heap_n_ = 0;
  scanned_ = false;
  pending_.clear();
  pending_live_ = 0;
}

}  // namespace varlox::engine
