#include "engine/activation.h"

#include "store/fault.h"

namespace varlox::engine {

void ActQueue::push_back(Act a) {
  list_.push_back(std::move(a));
  auto it = std::prev(list_.end());
  index_[it->tuple].push_back(it);
  if (by_salience_) sal_.emplace(SalKey{it->salience, it->seq, &*it}, it);
}

void ActQueue::unindex(iterator it) {
  auto f = index_.find(it->tuple);
  if (f == index_.end()) fault("activation queue index out of step");
  auto& v = f->second;
  bool found = false;
  for (auto p = v.begin(); p != v.end(); ++p) {
    if (*p == it) {
      v.erase(p);
      found = true;
      break;
    }
  }
  if (!found) fault("activation queue index out of step");
  if (v.empty()) index_.erase(f);
  if (by_salience_) sal_.erase(SalKey{it->salience, it->seq, &*it});
}

Act ActQueue::erase(iterator it) {
  unindex(it);
  Act out = std::move(*it);
  list_.erase(it);
  return out;
}

std::size_t ActQueue::erase_tuple(const Tuple& t) {
  auto f = index_.find(t);
  if (f == index_.end()) return 0;
  auto its = f->second;  // copy: erase edits the index
  for (auto it : its) erase(it);
  return its.size();
}

int32_t ActQueue::max_salience() const {
  if (list_.empty()) return 0;
  if (by_salience_) return std::get<0>(sal_.rbegin()->first);
  int32_t best = list_.front().salience;
  for (const Act& a : list_) best = a.salience > best ? a.salience : best;
  return best;
}

ActQueue::iterator ActQueue::best_by_salience() {
  check(!list_.empty(), "pick idx in queue");
  if (by_salience_) {
    // Greatest (salience, seq). Equal pairs within one queue come only from
    // one tuple queued more than once (a tuple keeps its sequence number);
    // the tuple's index lists its activations in queue order, so the first
    // match is the one a front-to-back scan would keep.
    auto top = sal_.rbegin();
    int32_t s = std::get<0>(top->first);
    uint64_t q = std::get<1>(top->first);
    auto f = index_.find(top->second->tuple);
    if (f == index_.end()) fault("activation queue index out of step");
    for (auto it : f->second)
      if (it->salience == s && it->seq == q) return it;
    fault("activation queue index out of step");
  }
  iterator best = list_.begin();
  for (auto it = list_.begin(); it != list_.end(); ++it) {
    if (it->salience > best->salience || (it->salience == best->salience && it->seq > best->seq)) best = it;
  }
  return best;
}

void ActQueue::reorder(const std::vector<iterator>& order) {
  check(order.size() == list_.size(), "activation reorder is not a permutation");
  for (auto it : order) list_.splice(list_.end(), list_, it);
}

void ActQueue::clear() {
  list_.clear();
  index_.clear();
  sal_.clear();
}

}  // namespace varlox::engine
