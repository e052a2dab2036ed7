// Queuing activations: salience (static, or computed from the tuple's bound
// fields with Java int/long/double rules), the sequence number a tuple keeps
// while its entry lives, and the effective salience of dynamic rules.
#include <algorithm>
#include <cmath>
#include <limits>

#include "agenda/agenda.h"
#include "store/fault.h"

namespace varlox::engine {

namespace {

struct Term {
  int64_t i = 0;
  double d = 0;
  bool dbl = false;
};

int64_t sat_i64(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

int32_t sat_i32(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (d <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(d);
}

int32_t low32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

}  // namespace

[[gnu::hot]]
void Agenda::push_activation(std::size_t r, Tuple t) {
  check(r < rules_.size() && r < recs_.size(), "rule index out of range");
  RuleAgenda& net = recs_[r];
  if (r < info_.size() && !info_[r].dynamic_salience) {
    // Static salience: no sequence number, and the rule's top stays put.
    net.acts.push_back(Act{std::move(t), 0, info_[r].static_salience});
    return;
  }
  const Salience& sal = rules_[r].salience;
  int32_t s = 0;
  if (sal.is_static) {
    s = sal.value;
  } else {
    auto term = [&](const SalienceTerm& st) {
      Term out;
      if (st.kind == 0) {
        out.i = st.literal();
        out.d = static_cast<double>(out.i);
        return out;
      }
      check(st.w0 < t.size(), "salience binding position out of range");
      Value v = store_.value(t[st.w0], static_cast<std::size_t>(st.w1));
      out.dbl = st.dbl != 0;
      if (v.is_i64()) {
        out.i = v.as_i64();
        out.d = static_cast<double>(out.i);
      } else if (v.is_f64()) {
        out.d = v.as_f64();
        out.i = sat_i64(out.d);
        out.dbl = true;
      }
      return out;
    };
    Term a = term(sal.first);
    Term res = a;
    if (sal.op) {
      Term b = term(sal.second);
      if (a.dbl || b.dbl) {
        res.dbl = true;
        switch (*sal.op) {
          case '+': res.d = a.d + b.d; break;
          case '-': res.d = a.d - b.d; break;
          default: res.d = a.d * b.d; break;
        }
      } else {
        res.dbl = false;
        uint64_t x = static_cast<uint64_t>(a.i), y = static_cast<uint64_t>(b.i);
        switch (*sal.op) {
          case '+': res.i = static_cast<int64_t>(x + y); break;
          case '-': res.i = static_cast<int64_t>(x - y); break;
          default: res.i = static_cast<int64_t>(x * y); break;
        }
      }
    }
    s = res.dbl ? sat_i32(res.d) : low32(res.i);
  }
  // A tuple keeps its sequence number while its entry lives (one probe:
  // a fresh entry gets the next number). Only the queues of rules with
  // dynamic salience compare sequence numbers; a static rule's queue picks
  // its front, so its activations need none and keep no entries.
  uint64_t seq = 0;
  if (!sal.is_static) {
    auto [found, fresh] = net.act_seq_of.try_emplace(t, 0);
    if (fresh) found->second = ++act_seq;
    seq = found->second;
  }
  if (sal.is_static) {
    net.acts.push_back(Act{std::move(t), seq, s});
    update_item_salience(r, 0);
    return;
  }
  // The queue's new top salience follows from the old one (as
  // update_dynamic_top would read it back).
  const bool was_empty = net.acts.empty();
  const int32_t prev_top = net.acts.max_salience();
  net.acts.push_back(Act{std::move(t), seq, s});
  const int32_t top = was_empty ? s : std::max(prev_top, s);
  if (top != prev_top || !net.attention) {
    net.top_salience = top;
    net.attention = true;
  }
}

void Agenda::update_dynamic_top(std::size_t r, int32_t previous_top) {
  RuleAgenda& net = recs_[r];
  int32_t c = net.acts.max_salience();
  if (c != previous_top || !net.attention) {
    net.top_salience = c;
    net.attention = true;
  }
}

}  // namespace varlox::engine
