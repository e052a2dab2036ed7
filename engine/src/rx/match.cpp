// Matching by simulating all matching paths at once.
//
// The tree is compiled to a small program (one instruction per character
// test, plus Split / Jmp for alternation and repetition). A step advances
// every live thread over one character; threads are kept in a sparse set
// so each instruction runs at most once per position. The epsilon closure
// uses an explicit stack. The answer equals that of exhaustive backtracking:
// both decide whether some matching path ends where the caller accepts, and
// the backtracker's no-progress rule for repetitions only prunes empty
// iterations, which the set representation never repeats anyway.
#include <algorithm>

#include "rx/regex.h"
#include "store/fault.h"
#include "store/utf8.h"

namespace varlox::rx {

namespace {

class Compiler {
 public:
  Compiler(std::vector<Inst>& prog, std::vector<Rx>& classes) : prog_(prog), classes_(classes) {}

  void emit(const Rx& r) {
    switch (r.kind) {
      case Rx::Kind::Char: push({Inst::Op::Char, r.ch, 0, 0}); return;
      case Rx::Kind::Any: push({Inst::Op::Any, 0, 0, 0}); return;
      case Rx::Kind::Class:
        classes_.push_back(r);
        push({Inst::Op::Class, 0, static_cast<uint32_t>(classes_.size() - 1), 0});
        return;
      case Rx::Kind::Seq:
        for (const Rx& it : r.items) emit(it);
        return;
      case Rx::Kind::Alt: {
        // split L1, next; L1: a; jmp end; next: split L2, next2; ... last branch.
        std::vector<uint32_t> jumps;
        for (std::size_t b = 0; b < r.items.size(); ++b) {
          if (b + 1 < r.items.size()) {
            uint32_t split = push({Inst::Op::Split, 0, 0, 0});
            prog_[split].x = here();
            emit(r.items[b]);
            jumps.push_back(push({Inst::Op::Jmp, 0, 0, 0}));
            prog_[split].y = here();
          } else {
            emit(r.items[b]);
          }
        }
        for (uint32_t j : jumps) prog_[j].x = here();
        return;
      }
      case Rx::Kind::Star: {
        uint32_t split = push({Inst::Op::Split, 0, 0, 0});
        prog_[split].x = here();
        emit(one(r));
        push({Inst::Op::Jmp, 0, split, 0});
        prog_[split].y = here();
        return;
      }
      case Rx::Kind::Plus: {
        uint32_t start = here();
        emit(one(r));
        uint32_t split = push({Inst::Op::Split, 0, start, 0});
        prog_[split].y = here();
        return;
      }
      case Rx::Kind::Opt: {
        uint32_t split = push({Inst::Op::Split, 0, 0, 0});
        prog_[split].x = here();
        emit(one(r));
        prog_[split].y = here();
        return;
      }
    }
  }

 private:
  static const Rx& one(const Rx& r) {
    check(r.items.size() == 1, "repetition node without exactly one operand");
    return r.items[0];
  }
  uint32_t here() const { return static_cast<uint32_t>(prog_.size()); }
  uint32_t push(Inst i) {
    prog_.push_back(i);
    return here() - 1;
  }
  std::vector<Inst>& prog_;
  std::vector<Rx>& classes_;
};

bool class_has(const Rx& c, char32_t ch) {
  bool in = std::any_of(c.ranges.begin(), c.ranges.end(),
                        [ch](const auto& r) { return r.first <= ch && ch <= r.second; });
  return in != c.negated;
}

// A set of program counters with O(1) insert, membership and clear.
class SparseSet {
 public:
  explicit SparseSet(std::size_t n) : dense_(n), sparse_(n) {}
  bool contains(uint32_t pc) const {
    uint32_t i = sparse_[pc];
    return i < size_ && dense_[i] == pc;
  }
  void insert(uint32_t pc) {
    sparse_[pc] = static_cast<uint32_t>(size_);
    dense_[size_++] = pc;
  }
  void clear() { size_ = 0; }
  std::size_t size() const { return size_; }
  uint32_t operator[](std::size_t i) const { return dense_[i]; }

 private:
  std::vector<uint32_t> dense_;
  std::vector<uint32_t> sparse_;
  std::size_t size_ = 0;
};

// Runs the program over text[pos..] and reports, for every position q at
// which some path reaches Match, `on_match(q)`; stops early when it returns
// true (and then returns true).
template <class OnMatch>
bool simulate(const std::vector<Inst>& prog, const std::vector<Rx>& classes, std::span<const char32_t> text,
              std::size_t pos, OnMatch&& on_match) {
  const std::size_t n = prog.size();
  SparseSet cur(n), next(n);
  std::vector<uint32_t> stack;
  stack.reserve(n);
  const uint32_t match_pc = static_cast<uint32_t>(n - 1);  // the program ends with Match
  auto add = [&](SparseSet& set, uint32_t start) {
    stack.push_back(start);
    while (!stack.empty()) {
      uint32_t pc = stack.back();
      stack.pop_back();
      if (set.contains(pc)) continue;
      set.insert(pc);
      const Inst& in = prog[pc];
      if (in.op == Inst::Op::Jmp) {
        stack.push_back(in.x);
      } else if (in.op == Inst::Op::Split) {
        stack.push_back(in.y);
        stack.push_back(in.x);
      }
    }
  };
  add(cur, 0);
  for (std::size_t i = pos;; ++i) {
    if (cur.contains(match_pc) && on_match(i)) return true;
    if (i >= text.size() || cur.size() == 0) return false;
    const char32_t c = text[i];
    next.clear();
    for (std::size_t t = 0; t < cur.size(); ++t) {
      const Inst& in = prog[cur[t]];
      bool step = false;
      switch (in.op) {
        case Inst::Op::Char: step = in.ch == c; break;
        case Inst::Op::Any: step = true; break;
        case Inst::Op::Class: step = class_has(classes[in.x], c); break;
        default: break;
      }
      if (step) add(next, cur[t] + 1);
    }
    std::swap(cur, next);
  }
}

}  // namespace

std::vector<Inst> compile_program(const Rx& tree, std::vector<Rx>& classes) {
  std::vector<Inst> prog;
  Compiler(prog, classes).emit(tree);
  prog.push_back({Inst::Op::Match, 0, 0, 0});
  return prog;
}

bool Regex::accepts(std::string_view text) const {
  std::vector<char32_t> chars = store::utf8_chars(text);
  return accepts_chars(chars);
}

bool Regex::accepts_chars(std::span<const char32_t> text) const {
  return simulate(prog_, classes_, text, 0, [&](std::size_t q) { return q == text.size(); });
}

bool m(const Rx& tree, std::span<const char32_t> text, std::size_t pos, const std::function<bool(std::size_t)>& k) {
  check(pos <= text.size(), "match position out of range");
  std::vector<Rx> classes;
  std::vector<Inst> prog = compile_program(tree, classes);
  std::vector<std::size_t> ends;
  simulate(prog, classes, text, pos, [&](std::size_t q) {
    ends.push_back(q);
    return false;
  });
  for (auto it = ends.rbegin(); it != ends.rend(); ++it)
    if (k(*it)) return true;
  return false;
}

}  // namespace varlox::rx
