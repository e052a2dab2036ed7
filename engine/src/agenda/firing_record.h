// The firing record: the rule of every firing of the session (the order the
// wave reorders count firings in), the compact log of each fire as reported
// outward, and the views of the fired facts frozen when a later firing of
// the same fire wrote to them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agenda/agenda.h"
#include "compiler/compiled_rule.h"
#include "network/tuple.h"
#include "store/fact_store.h"
#include "store/value.h"

namespace varlox::engine {

// One firing: the rule's name and a view of each fact of the fired tuple.
struct Firing {
  std::string rule;
  std::vector<store::FactView> facts;
};

// The firings of one fire, kept compact: the rule and the fact ids of each.
// Views are made on demand (FiringRecord::view, FiringRecord::firing) and
// show the facts as they stood when the firing was recorded. A log is
// readable until the engine's next fire or reset.
struct FiringLog {
  std::vector<uint32_t> rules;     // rule index per firing
  std::vector<uint64_t> starts{0};  // firing k's facts: [starts[k], starts[k + 1])
  std::vector<store::FactId> facts;
  // Views that cannot be made again from the store later (aggregation
  // results with members, query arguments, groupby rows), fixed when the
  // firing was recorded; by index into `facts`, ascending.
  std::vector<std::pair<uint64_t, store::FactView>> fixed;
  uint64_t serial = 0;  // the fire that wrote it

  std::size_t size() const { return rules.size(); }
  std::size_t width(std::size_t k) const { return static_cast<std::size_t>(starts[k + 1] - starts[k]); }
};

// The facts whose view in a firing is not the store's plain rendering:
// aggregation results with their members (facts or values), and groupby
// rows (by type).
struct SpecialFacts {
  const std::unordered_map<store::FactId, std::vector<store::FactId>>& collection_members;
  const std::unordered_map<store::FactId, std::vector<store::Value>>& collection_values;
  const std::vector<store::TypeId>& groupby_row_types;
};

class FiringRecord {
 public:
  FiringRecord(store::FactStore& store, const std::vector<CompiledRule>& rules, const Agenda& agenda,
               SpecialFacts special)
      : store_(store), rules_(rules), agenda_(agenda), special_(special) {}
  FiringRecord(const FiringRecord&) = delete;
  FiringRecord& operator=(const FiringRecord&) = delete;

  // Starts the log of a new fire (earlier logs become unreadable) and
  // installs the store's write watch that keeps what later writes change.
  void begin(FiringLog& log);
  // Appends one firing to `log` and to the session's rules: fact ids, and
  // views fixed now where a view could not be made again later.
  void record(FiringLog& log, std::size_t rule, const Tuple& tuple);
  // Earlier logs name facts that are gone (reset): they become unreadable.
  void forget_views();

  // Firing k of `log` (the latest fire's), its rule name and one view.
  Firing firing(const FiringLog& log, std::size_t k) const;
  const std::string& rule_name(const FiringLog& log, std::size_t k) const;
  store::FactView view(const FiringLog& log, std::size_t k, std::size_t pos) const;

  // The number of firings of the session so far.
  uint64_t firings() const { return count_; }
  // How many of the session's first `i` firings were of `rule`: a binary
  // search in the rule's own firing numbers, so counting does not grow with
  // the firings of other rules. The per-rule numbers are filled in from the
  // session's list when first asked for (few programs ask): recording a
  // firing stays one append to one list, with no per-rule allocation.
  uint64_t fired_before(std::size_t rule, uint64_t i) const {
    if (numbered_ < fired_.size()) number_rules();
    if (rule >= numbers_.size()) return 0;
    const std::vector<uint64_t>& n = numbers_[rule];
    return static_cast<uint64_t>(std::lower_bound(n.begin(), n.end(), i) - n.begin());
  }
  // The rule of every firing of the session, in order.
  const std::vector<uint64_t>& rules_fired() const { return fired_; }
  // Whether rule r fired in this session (asked when a rule is first
  // picked, without searching the list).
  bool has_fired(std::size_t rule) const { return rule < fired_flag_.size() && fired_flag_[rule]; }

 private:
  // The store's write-watch hook: before a field of a fact named in this
  // fire changes, keeps its old value if a firing named the fact since the
  // field's last kept value.
  static void note_write(void* ctx, store::FactId fact, uint32_t field);
  // The value field `field` of `fact` had when session firing `number` was
  // recorded, if a write since then kept it.
  std::optional<store::Value> kept_value(store::FactId fact, uint32_t field, uint64_t number) const;
  std::optional<store::FactView> special_view(std::size_t rule, std::size_t pos, store::FactId fact) const;
  std::optional<store::FactView> query_args_view(std::size_t rule, std::size_t pos, store::FactId fact) const;

  store::FactStore& store_;
  const std::vector<CompiledRule>& rules_;
  const Agenda& agenda_;
  SpecialFacts special_;
  // Brings `numbers_` up to the end of `fired_`.
  void number_rules() const;

  uint64_t count_ = 0;               // firings of the session
  std::vector<uint64_t> fired_;      // rule index per firing
  std::vector<uint8_t> fired_flag_;  // per rule: named by fired_
  // Per rule, the numbers of its firings among fired_[0, numbered_), ascending.
  mutable std::vector<std::vector<uint64_t>> numbers_;
  mutable std::size_t numbered_ = 0;
  // Facts named by the firings of the latest fire read as they stood when
  // each firing was recorded. Recording stamps a fact (the store's
  // `watch_stamp`) with the firing's session number; a later write to one of
  // its fields keeps the field's old value, unless a write since the latest
  // firing that named the fact already kept one (that one answers for every
  // firing up to it). A view is the current row with, per field, the oldest
  // value kept at or after its firing. So a write costs one small entry, not
  // a copy of the row.
  //
  // Each (fact, field) has a chain of kept values, newest first, with the
  // firing count at the write ascending towards the newest. Beside its
  // parent, an entry keeps a "jump" to a farther ancestor, chosen so that
  // finding the oldest entry at or after a number takes a logarithmic
  // number of steps (jump pointers as in a random-access list): a fact
  // written at every one of a million firings is read in about 40 steps a
  // view. Entries live in one chunked log, which grows without moving what
  // it holds (an interrupt is never held up by a copy of millions).
  struct Kept {
    uint64_t at = 0;      // session firings recorded before the write
    uint64_t bits = 0;    // the old value: integer, double bits, boolean; texts and decimals: index in `others`
    uint32_t parent = 0;  // the previous entry of the field (id = index + 1; 0: none)
    uint32_t jump = 0;    // a farther earlier entry (the entry itself for the first)
    uint32_t depth = 0;   // entries before it in the chain
    store::Value::Kind kind = store::Value::Kind::Null;
  };
  // The entries, in chunks of 128 (a page) that never move: indexing is a
  // shift and a mask (a write costs a few instructions more than the
  // store's own). A chunk is filled as it is allocated, so it is kept
  // small: a fire that writes little touches little fresh memory.
  class KeptLog {
   public:
    std::size_t size() const { return size_; }
    Kept& operator[](std::size_t i) { return chunks_[i >> kBits][i & kMask]; }
    const Kept& operator[](std::size_t i) const { return chunks_[i >> kBits][i & kMask]; }
    void push_back(const Kept& k) {
      if ((size_ >> kBits) == chunks_.size()) chunks_.push_back(std::make_unique<Kept[]>(std::size_t{1} << kBits));
      (*this)[size_++] = k;
    }
    // Keeps the first chunk for the next fire.
    void clear() {
      if (chunks_.size() > 1) chunks_.resize(1);
      size_ = 0;
    }

   private:
    static constexpr unsigned kBits = 7;
    static constexpr std::size_t kMask = (std::size_t{1} << kBits) - 1;
    std::vector<std::unique_ptr<Kept[]>> chunks_;
    std::size_t size_ = 0;
  };
  struct KeptValues {
    KeptLog log;
    std::deque<store::Value> others;  // old texts and decimals
    // Per fact id: 0, or 1 + the offset in `heads` of its fields' newest
    // entry ids (one per field of its type, 0 for none).
    std::vector<uint32_t> slot_of;
    std::vector<uint32_t> heads;
    std::vector<store::FactId> facts;  // those with a slot, to clear
    bool empty() const { return facts.empty(); }
    void clear();
  };
  uint64_t base_ = 0;  // session firings before the latest fire
  uint64_t serial_ = 0;  // of the latest fire
  KeptValues kept_;
};

// A one-field view of a scalar ("Long", "Double", "String", "Boolean",
// "Null", "BigDecimal"; field "value"; id 4294967295).
store::FactView scalar_view(store::Value v);

}  // namespace varlox::engine
