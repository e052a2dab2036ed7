// The agenda's state, held by the agenda component (agenda/agenda.h): the
// rules' agenda order and groups, the focus, the index of the rules that want
// the agenda's attention and the rules evaluated eagerly ahead of it. Plain
// data read in place (the rule loader writes the order, actions the focus).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agenda/agenda_index.h"

namespace varlox::engine {

struct AgendaState {
  std::vector<uint32_t> order;        // static salience desc, then index ("salience_order")
  std::vector<std::string> groups;    // distinct agenda group names
  uint32_t main_group = UINT32_MAX;   // group_index("MAIN")
  std::vector<std::string> focus_stack;  // top = back
  bool focus_changed = false;
  // Every rule has static salience and rules of equal salience stand in
  // `order` in order-key order: the first candidate met walking `order` is
  // the agenda's pick, and the rules of a greater salience than some value
  // are a prefix of it (set by index_rules).
  bool static_order = false;
  // The rules that want the agenda's attention, per group (set up by
  // index_rules; the rules' flags keep it up to date).
  AgendaIndex index;
  // Some rule is evaluated eagerly ahead of the agenda (no-loop or dynamic
  // salience; set by index_rules). Without one the eager flush has nothing
  // to do.
  bool any_eager_rule = false;
  std::vector<uint32_t> eager_order;  // those rules, in agenda order
  // The trace switch VARLO_AG_DEBUG, read once at the start of each fire.
  bool debug = false;
};

}  // namespace varlox::engine
