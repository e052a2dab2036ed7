// The rules the agenda has to look at, so that choosing the next activation
// costs nothing for the rules that want nothing.
//
// A rule wants the agenda's attention while its `attention` flag is on (it
// has activations, or staged work a lazy evaluation may turn into some) or
// its `eager_mark` is (an eager evaluation emptied it outside the focus).
// Every other rule is skipped by every walk of the agenda, so the agenda
// walks only the rules marked here: per agenda group, a bit for each of the
// group's rules, in agenda order (static salience descending, then rule
// index), with a summary bit per word of them so the next marked rule is
// found without reading the unmarked ones.
//
// The flags mark their rule when they turn on (WatchedFlag); a mark is taken
// back lazily, when a walk meets a rule whose flags are both off. So every
// rule with a flag on is marked, and a marked rule may have none (the walks
// check the flags, as the full walks did).
#pragma once

#include <bit>
#include <cstdint>
#include <vector>

namespace varlox::engine {

class AgendaIndex {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  // Lays out the groups: `group_of[r]` is rule r's group, `order` every rule
  // in agenda order. Clears every mark.
  void build(const std::vector<uint32_t>& group_of, const std::vector<uint32_t>& order, uint32_t groups) {
    members_.assign(groups, {});
    group_.assign(group_of.size(), 0);
    rank_.assign(group_of.size(), 0);
    for (uint32_t r : order) {
      const uint32_t g = group_of[r];
      group_[r] = g;
      rank_[r] = static_cast<uint32_t>(members_[g].size());
      members_[g].push_back(r);
    }
    bits_.assign(groups, {});
    summary_.assign(groups, {});
    for (uint32_t g = 0; g < groups; ++g) {
      bits_[g].assign((members_[g].size() + 63) / 64, 0);
      summary_[g].assign((bits_[g].size() + 63) / 64, 0);
    }
  }

  // The rules of group g in agenda order (empty for an unknown group).
  const std::vector<uint32_t>& members(uint32_t g) const { return g < members_.size() ? members_[g] : none_; }
  uint32_t rank(uint32_t r) const { return rank_[r]; }

  void mark(uint32_t r) {
    if (r >= group_.size()) return;
    const uint32_t g = group_[r], i = rank_[r];
    bits_[g][i >> 6] |= uint64_t{1} << (i & 63);
    summary_[g][i >> 12] |= uint64_t{1} << ((i >> 6) & 63);
  }
  void unmark(uint32_t g, uint32_t i) {
    uint64_t& w = bits_[g][i >> 6];
    w &= ~(uint64_t{1} << (i & 63));
    if (w == 0) summary_[g][i >> 12] &= ~(uint64_t{1} << ((i >> 6) & 63));
  }

  // The rank of the first marked rule of group g at rank `from` or later,
  // kNone when there is none.
  uint32_t next(uint32_t g, uint32_t from) const {
    if (g >= bits_.size()) return kNone;
    const std::vector<uint64_t>& b = bits_[g];
    uint32_t w = from >> 6;
    if (w >= b.size()) return kNone;
    const uint64_t here = b[w] & (~uint64_t{0} << (from & 63));
    if (here) return (w << 6) + static_cast<uint32_t>(std::countr_zero(here));
    // The next word holding a mark, by the summary.
    const std::vector<uint64_t>& s = summary_[g];
    ++w;
    for (uint32_t sw = w >> 6; sw < s.size(); ++sw) {
      uint64_t m = s[sw];
      if (sw == (w >> 6)) m &= (w & 63) ? (~uint64_t{0} << (w & 63)) : ~uint64_t{0};
      if (m) {
        const uint32_t word = (sw << 6) + static_cast<uint32_t>(std::countr_zero(m));
        return (word << 6) + static_cast<uint32_t>(std::countr_zero(b[word]));
      }
    }
    return kNone;
  }

 private:
  std::vector<std::vector<uint32_t>> members_;
  std::vector<uint32_t> group_;
  std::vector<uint32_t> rank_;
  std::vector<std::vector<uint64_t>> bits_;
  std::vector<std::vector<uint64_t>> summary_;
  std::vector<uint32_t> none_;
};

// A rule flag that marks its rule in the agenda index when it turns on
// (read and assigned like the bool it holds).
class WatchedFlag {
 public:
  WatchedFlag() = default;
  WatchedFlag(bool on) : on_(on) {}  // NOLINT: reads as a bool
  WatchedFlag& operator=(bool on) {
    if (on && !on_ && index_) index_->mark(rule_);
    on_ = on;
    return *this;
  }
  operator bool() const { return on_; }  // NOLINT: reads as a bool
  void watch(AgendaIndex* index, uint32_t rule) {
    index_ = index;
    rule_ = rule;
  }

 private:
  bool on_ = false;
  uint32_t rule_ = 0;
  AgendaIndex* index_ = nullptr;
};

}  // namespace varlox::engine
