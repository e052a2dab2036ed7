// Holding stage-0 entries out of an evaluation and putting them back (the
// eager flush after a change lets the evaluation see only that change).
#include <algorithm>

#include "propagate/network_records.h"
#include "store/fault.h"

namespace varlox::engine {

// Copies every live delete out, and in each window the last `upd_before[w]` live updates, then
// withdraws them; inserts stay. With 5 live updates and a count of 2, the first 3 stay and the
// last 2 are held. A window beyond `upd_before` counts as 0 and keeps its updates. Each copy
// remembers its window number for put_back.
std::vector<S0Stage::Held> S0Stage::take_held(const std::vector<uint64_t>& upd_before) {
  ensure_index();
  std::vector<Held> out;
  std::vector<uint32_t> take;
  uint32_t w = 0;
  for_each_window([&](std::size_t b, std::size_t e) {
    std::size_t upds = 0;
    for (std::size_t i = b; i < e; ++i) upds += entries_[i].live && entries_[i].op == Op::Upd;
    const uint64_t before = w < upd_before.size() ? upd_before[w] : 0;
    const std::size_t keep = upds > before ? upds - static_cast<std::size_t>(before) : 0;
    std::size_t seen = 0;
    for (std::size_t i = b; i < e; ++i) {
      const Entry& en = entries_[i];
      if (!en.live) continue;
      if (en.op == Op::Del || (en.op == Op::Upd && seen++ >= keep)) {
        out.push_back(Held{w, en});
        take.push_back(static_cast<uint32_t>(i));
      }
    }
    ++w;
  });
  for (uint32_t i : take) {
    // kill() leaves the index alone, so the slot is emptied here; otherwise a later add_upd would
    // find it taken and drop its update.
    Live& at = index_[entries_[i].fact];
    (entries_[i].op == Op::Del ? at.del : at.iu) = kNil;
    kill(i);
  }
  return out;
}

void S0Stage::put_back(std::vector<Held> held) {
  if (held.empty()) return;
  ensure_index();
  // Number of the open window. Held entries from a window that no longer exists are moved into it.
  const auto last = static_cast<uint32_t>(marks_.size());
  // Drop entries that would give a fact a second live entry of one kind.
  std::vector<Held> keep;
  keep.reserve(held.size());
  {
    boost::unordered_flat_map<FactId, Live, FactHash> claimed;
    for (Held& h : held) {
      auto it = index_.find(h.entry.fact);
      const bool del = h.entry.op == Op::Del;
      if (it != index_.end() && (del ? it->second.del : it->second.iu) != kNil) continue;
      Live& c = claimed[h.entry.fact];
      uint32_t& slot = del ? c.del : c.iu;
      if (slot != kNil) continue;
      // Any value but kNil will do: `claimed` only records that an earlier held entry already took
      // this fact and kind.
      slot = 0;
      h.entry.live = true;
      h.window = std::min(h.window, last);
      keep.push_back(h);
    }
  }
  if (keep.empty()) return;
  // Rebuild the list with each window's held entries at its end.
  Entries old = std::move(entries_);
  std::vector<uint32_t> old_marks = std::move(marks_);
  entries_.clear();
  entries_.reserve(old.size() + keep.size());
  marks_.clear();
  std::size_t begin = 0;
  for (uint32_t w = 0; w <= last; ++w) {
    const std::size_t end = w < old_marks.size() ? old_marks[w] : old.size();
    // Marks are taken from the new list because held entries shift what follows. With an old mark
    // of 3 and one entry put back into window 0, the new mark is 4.
    if (w > 0) marks_.push_back(static_cast<uint32_t>(entries_.size()));
    for (std::size_t i = begin; i < end; ++i) entries_.push_back(old[i]);
    for (const Held& h : keep)
      if (h.window == w) entries_.push_back(h.entry);
    begin = end;
  }
  check(entries_.size() < kNil, "stage-0 list full");
  // Positions have moved, so index and live counts are rebuilt from nothing. Withdrawn entries
  // were copied along but are not counted.
  index_.clear();
  live_ = open_live_ = 0;
  const uint32_t open = open_begin();
  for (uint32_t i = 0; i < entries_.size(); ++i) {
    const Entry& e = entries_[i];
    if (!e.live) continue;
    Live& at = index_[e.fact];
    (e.op == Op::Del ? at.del : at.iu) = i;
    ++live_;
    if (i >= open) ++open_live_;
  }
  if (live_ != 0) fill_events.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace varlox::engine
