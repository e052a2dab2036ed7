// The shadow evaluators' state machines. Each keeps its member facts in a
// fixed order and grows an ordered `output` that decides in which order the
// rule's activations fire; nothing here touches the network.
#include <algorithm>

#include "events/shadows.h"

namespace varlox::engine {

namespace {

using List = std::vector<FactId>;

bool contains(const List& l, FactId f) { return std::find(l.begin(), l.end(), f) != l.end(); }

// Removes every occurrence; true when there was one.
bool erase_all(List& l, FactId f) {
  auto it = std::remove(l.begin(), l.end(), f);
  bool any = it != l.end();
  l.erase(it, l.end());
  return any;
}

bool erase_first(List& l, FactId f) {
  auto it = std::find(l.begin(), l.end(), f);
  if (it == l.end()) return false;
  l.erase(it);
  return true;
}

void append_reversed(List& out, const List& src) { out.insert(out.end(), src.rbegin(), src.rend()); }

// Shift: the pending facts join the members, newest first; `moved` (when
// given) receives them in arrival order.
void shift(List& members, List& pending, List* moved) {
  // Each batch is stored reversed so that a later reverse read gives it back in arrival order:
  // members [a] with pending [b, c] become [a, c, b], read back as b, c, a.
  append_reversed(members, pending);
  if (moved) moved->insert(moved->end(), pending.begin(), pending.end());
  pending.clear();
}

// Release: the pending facts in arrival order, then the members held
// before, newest first.
void release(List& members, List& pending, List& batch) {
  // The copy keeps the members from before the shift; reading `members` afterwards would put the
  // pending facts into the batch twice. With members [a] and pending [b, c], the batch gains b, c,
  // a.
  List old = members;
  shift(members, pending, &batch);
  append_reversed(batch, old);
}

void rebuild_index(const List& output, OutputIndex& index) {
  index.clear();
  for (std::size_t i = 0; i < output.size(); ++i) index.emplace(output[i], i);
}

void move_to_end(List& l, FactId f) {
  if (erase_first(l, f)) l.push_back(f);
}

}  // namespace

// ---- EventNotShadow ---------------------------------------------------------------

void EventNotShadow::eval_window(uint8_t event, FactId g, bool close) {
  // `event` 1 is a blocker insert, 0 the delete of blocker `g`, and 2 neither. `closed` is set by
  // the first closing call; until then nothing is put out here, and afterwards `blocked` decides.
  bool released = false;
  if (event == 1) {
    if (unblocked && has_members) unblocked = false;
    if (closed && !blocked) {
      blocked = true;
      output.clear();
    }
  } else if (event == 0) {
    erase_all(blockers, g);
    if (closed && blocked) released = blockers.empty();
  }
  // `blocked` is still set here during a release, so pending facts join `members` silently and are
  // put out once, with the rest, below.
  shift(members, pending, closed && !blocked ? &output : nullptr);
  if (released) {
    blocked = false;
    append_reversed(output, members);
  }
  if (close && !closed) {
    closed = true;
    blocked = !blockers.empty();
    if (!blocked) append_reversed(output, members);
  }
}

void EventNotShadow::on_cond_insert(FactId f, bool due_now) {
  // Tested before eval_window runs, because that call clears `unblocked` when there are members.
  if (unblocked && has_members) needs_eval = true;
  blockers.push_back(f);
  // Steps 1 and 3 of eval_window (a blocker insert).
  eval_window(1, f, false);
  if (due_now) expired.push_back(f);
}

void EventNotShadow::on_member_insert(FactId f) {
  const bool was_empty = pending.empty();
  pending.push_back(f);
  // `member_count` covers pending and shifted members alike. While `unblocked` is set, the first
  // member, or the first fact into an empty pending list, asks for an evaluation.
  if (member_count++ == 0) {
    has_members = true;
    if (unblocked) needs_eval = true;
  } else if (was_empty && unblocked && has_members) {
    needs_eval = true;
  }
}

// An updated fact is read first when `members` is next put out in reverse, and moves to the front
// of `output` if listed there. One still pending keeps its place.
void EventNotShadow::on_member_update(FactId f) {
  move_to_end(members, f);
  if (erase_first(output, f)) {
    output.insert(output.begin(), f);
    rebuild_index(output, output_index);
  }
}

void EventNotShadow::on_cond_delete(FactId f) {
  if (!contains(blockers, f)) return;
  erase_all(expired, f);
  // eval_window erases every copy of `f` from `blockers`, so the check for any other blocker
  // disregards duplicates of it.
  const bool only = std::all_of(blockers.begin(), blockers.end(), [&](FactId b) { return b == f; });
  if (only) {
    unblocked = true;
    needs_eval = true;
  } else if (unblocked && has_members) {
    needs_eval = true;
  }
  eval_window(0, f, false);
}

void EventNotShadow::on_member_delete(FactId f) {
  if (contains(pending, f) || contains(members, f)) {
    // The count drops only for a fact that is held, so an unknown one cannot take it below zero.
    if (--member_count == 0) has_members = false;
    else if (unblocked && has_members) needs_eval = true;
    if (!erase_first(pending, f)) erase_first(members, f);
  }
  if (erase_all(output, f)) rebuild_index(output, output_index);
}

void EventNotShadow::on_expire(FactId f) {
  if (contains(blockers, f) && !contains(expired, f)) expired.push_back(f);
}

void EventNotShadow::fire_loop_catch_up() {
  if (needs_eval) {
    eval_window(2, FactId{}, true);
    needs_eval = false;
  }
  // Moved out first because on_cond_delete erases from `expired` while the loop below runs.
  List taken = std::move(expired);
  expired.clear();
  for (FactId f : taken)
    if (contains(blockers, f)) on_cond_delete(f);
  // The deletes may ask for an evaluation before the first close: with blocker b expired and
  // member m waiting, deleting b leads to an output of [m].
  if (needs_eval && !closed) eval_window(2, FactId{}, true);
  needs_eval = false;
  rebuild_index(output, output_index);
}

// ---- EventExistsShadow ---------------------------------------------------------------

void EventExistsShadow::eval_window(uint8_t event, bool close) {
  // The first supporter opens the shadow, but only once a closing evaluation has ended `waiting`.
  // Members held until then are put out in reverse; later arrivals go out as they shift in.
  if (event != 2 && !open && !waiting && blockers.size() == 1) {
    shift(members, pending, nullptr);
    open = true;
    append_reversed(output, members);
  } else {
    const bool was_open = open;
    shift(members, pending, was_open ? &output : nullptr);
  }
  if (close && waiting) {
    waiting = false;
    if (!blockers.empty()) {
      open = true;
      append_reversed(output, members);
    }
  }
}

void EventExistsShadow::on_cond_insert(FactId f, bool due_now) {
  // Pushed before eval_window, whose opening test expects a size of exactly 1 for the first
  // supporter.
  blockers.push_back(f);
  if (blockers.size() == 1 && member_count > 0) needs_eval = true;
  eval_window(1, false);
  if (due_now) expired.push_back(f);
}

void EventExistsShadow::on_member_insert(FactId f) {
  pending.push_back(f);
  ++member_count;
  if (!blockers.empty()) needs_eval = true;
}

void EventExistsShadow::on_member_update(FactId f) { move_to_end(members, f); }

void EventExistsShadow::on_member_delete(FactId f) {
  if (contains(pending, f) || contains(members, f)) {
    --member_count;
    if (open) needs_eval = true;
    if (!erase_first(pending, f)) erase_first(members, f);
  }
  if (erase_all(output, f)) rebuild_index(output, output_index);
}

// Shared by a supporter's delete and its expiry in the fire loop: once the
// supporter is gone, pending members move in, emitted only while open; the
// loss of the last supporter closes the shadow and cuts `output` back to
// `cut`.
static void ex_after_supporter_loss(EventExistsShadow& s, std::size_t cut) {
  if (s.open && !s.blockers.empty()) {
    shift(s.members, s.pending, &s.output);
  } else if (s.open) {
    s.open = false;
    // Members stay, so a later supporter can put them out again. With a cut of 2, an output of [a,
    // b, c] keeps a and b.
    if (s.output.size() > cut) s.output.resize(cut);
    shift(s.members, s.pending, nullptr);
  } else {
    shift(s.members, s.pending, nullptr);
  }
}

void EventExistsShadow::on_cond_delete(FactId f) {
  if (!contains(blockers, f)) return;
  erase_all(expired, f);
  erase_all(blockers, f);
  if (open) needs_eval = true;
  // `output_mark` is the output size noted at the last catch-up, so entries up to that length
  // survive.
  ex_after_supporter_loss(*this, static_cast<std::size_t>(output_mark));
  rebuild_index(output, output_index);
}

void EventExistsShadow::on_expire(FactId f) {
  if (contains(blockers, f) && !contains(expired, f)) expired.push_back(f);
}

void EventExistsShadow::fire_loop_catch_up() {
  if (needs_eval) eval_window(2, true);
  // Taken after the evaluation and before the expiries, so what is already in `output` outlives
  // the loss of the last supporter in this loop.
  const std::size_t mark = output.size();
  output_mark = mark;
  List taken = std::move(expired);
  expired.clear();
  for (FactId f : taken) {
    if (!contains(blockers, f)) continue;
    erase_all(blockers, f);
    ex_after_supporter_loss(*this, mark);
  }
  rebuild_index(output, output_index);
}

// ---- NotShadow ---------------------------------------------------------------

void NotShadow::join_left_ins(List& batch) { release(members, pending, batch); }

void NotShadow::eval(uint8_t mode) {
  const bool open_at_entry = started && !blocked;
  if (!seeded) {
    seeded = true;
    shift(members, pending, nullptr);
  }
  List batch;
  std::vector<CondEvent> events = std::move(cond_events);
  cond_events.clear();
  // Events apply one by one, so an insert and delete of the same fact still reorder the output:
  // open with members [a], output [a] and pending [b], the pair leaves [b, a].
  for (const CondEvent& ev : events) {
    if (ev.kind == 1) {
      conds.push_back(ev.fact);
      if (started && !blocked) {
        blocked = true;
        batch.clear();
        output.clear();
      }
    } else {
      const bool was_empty = conds.empty();
      const bool present = erase_all(conds, ev.fact);
      if (was_empty || (present && conds.empty())) {
        if (started && blocked) {
          blocked = false;
          join_left_ins(batch);
        }
      }
    }
  }
  // After a release nothing is pending. If the shadow ends blocked, the facts join silently; if it
  // was blocked at entry and stayed so, they wait for the next release.
  if (open_at_entry && !pending.empty()) shift(members, pending, blocked ? nullptr : &batch);
  if (mode == 1 && !started) {
    started = true;
    blocked = !conds.empty();
    if (!blocked) join_left_ins(batch);
  }
  output.insert(output.end(), batch.begin(), batch.end());
  rebuild_index(output, output_index);
}

void NotShadow::on_member_insert(FactId f) {
  pending.push_back(f);
  if (started && !blocked) needs_eval = true;
}

void NotShadow::on_member_update(FactId f) { move_to_end(members, f); }

void NotShadow::on_member_delete(FactId f) {
  if (!erase_first(pending, f)) erase_first(members, f);
  erase_all(output, f);
  rebuild_index(output, output_index);
}

// ---- ExistsShadow ---------------------------------------------------------------

void ExistsShadow::join_left_ins(List& batch) { release(members, pending, batch); }

void ExistsShadow::eval() {
  const bool had = !conds.empty();
  std::vector<CondEvent> events = std::move(cond_events);
  cond_events.clear();
  for (const CondEvent& ev : events) {
    if (ev.kind == 1) conds.push_back(ev.fact);
    else erase_all(conds, ev.fact);
  }
  pass_count = static_cast<uint32_t>(conds.size());
  List batch;
  if (started) {
    // Only the state before and after the whole batch counts: support lost and regained within it
    // leaves `output` alone, unlike in NotShadow::eval.
    if (had && conds.empty() && !blocked) {
      blocked = true;
      output.clear();
    } else if (!had && !conds.empty() && blocked) {
      blocked = false;
      join_left_ins(batch);
    }
  }
  // Pending facts shift in even while blocked; they are then kept without being put out.
  if (!pending.empty()) shift(members, pending, started && !blocked ? &batch : nullptr);
  if (!started) {
    started = true;
    blocked = conds.empty();
    // On the first evaluation with no earlier members, pending [a, b] was just stored as [b, a];
    // the release reads it in reverse and puts out a, b.
    if (!blocked) join_left_ins(batch);
  }
  output.insert(output.end(), batch.begin(), batch.end());
  rebuild_index(output, output_index);
}

void ExistsShadow::on_member_insert(FactId f) {
  pending.push_back(f);
  // `pass_count` dates from the last evaluation, so supporters still queued in `cond_events` do
  // not count yet.
  if (pass_count > 0) needs_eval = true;
}

void ExistsShadow::on_member_update(FactId f) { move_to_end(members, f); }

void ExistsShadow::on_member_delete(FactId f) {
  if (!erase_first(pending, f)) erase_first(members, f);
  erase_all(output, f);
  rebuild_index(output, output_index);
}

}  // namespace varlox::engine
