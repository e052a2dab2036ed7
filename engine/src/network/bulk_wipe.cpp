// Bulk teardown of a node's whole left side. When the one tuple at the head
// of a chain goes (a search program's context fact changing state), every
// tuple below it goes too; deleting them one by one costs several hash
// look-ups, list edits and tuple copies per tuple and node, where dropping
// the node's tables at once costs a pass over its children.
#include <algorithm>

#include <boost/container/small_vector.hpp>

#include "network/node.h"

namespace varlox::network {

namespace {
constexpr std::size_t kFewDels = 8;
}  // namespace

bool Node::left_side_is(const TupleList& dels) const {
  const std::size_t n = dels.live_count();
  if (n == 0 || n != left_side_size()) return false;
  // Every delete names a distinct tuple and every held tuple is deleted:
  // with equal counts the two sets are then the same.
  auto all_held_in = [&](auto&& deleted) {
    for (const LeftEntry& e : lefts)
      if (!deleted(e.tuple)) return false;
    for (const auto& kv : blocker_of)
      if (!deleted(kv.first)) return false;
    return true;
  };
  if (n <= kFewDels) {
    // A few deletes (a chain's head holds one tuple) are compared with
    // each other directly: the list's key index would be built only for
    // this, and kept with its list.
    boost::container::small_vector<const Tuple*, kFewDels> ds;
    dels.for_each([&](const StagedEntry<Tuple>& e) { ds.push_back(&e.key); });
    for (std::size_t a = 0; a < ds.size(); ++a)
      for (std::size_t b = a + 1; b < ds.size(); ++b)
        if (*ds[a] == *ds[b]) return false;
    return all_held_in([&](const Tuple& t) {
      return std::any_of(ds.begin(), ds.end(), [&](const Tuple* d) { return *d == t; });
    });
  }
  if (dels.keys().size() != n) return false;
  return all_held_in([&](const Tuple& t) { return dels.contains(t); });
}

[[gnu::hot]]
void Node::wipe_left_side() {
  // Every child goes. No index is held across a wipe (the caller recycles
  // the pending ones first), so every slot is free at once: the node's next
  // children fill the vector from the start again, next to each other, each
  // written over a dead child instead of a new one being built and the old
  // one destroyed (the slots are handed out in ascending order, as new
  // slots at the end would be). When few of the slots were in use (the node
  // once held far more children) they are dropped instead, so that a wipe
  // costs what the node held since the last one and not its largest size.
  pending_free.clear();
  const std::size_t n = children.size();
  const bool keep_slots = (n - free_children.size() - (wiped_end - wiped_next)) * 4 >= n;
  // A left list goes with its last child; an emptied right list stays. The
  // lists to empty are found through the live children, which are marked
  // dead on the way.
  bool marked = false;
  left_tab.clear_lists_of([&](auto&& clear) {
    for (Child& c : children)
      if (!c.dead) {
        clear(c.left_id);
        c.dead = true;
      }
    marked = true;
  });
  if (keep_slots) {
    if (!marked)
      for (Child& c : children) c.dead = true;
    wiped_next = 0;
    wiped_end = static_cast<ChildIdx>(n);
  } else {
    children.clear();
    wiped_next = wiped_end = 0;
  }
  free_children.clear();
  for (auto& kv : children_by_right) {
    kv.second.head = kv.second.tail = kNoChild;
    kv.second.count = 0;
  }
  lefts.remove_all();
  blocker_of.clear();
  for (auto& kv : blocked) kv.second.clear();
}

}  // namespace varlox::network
