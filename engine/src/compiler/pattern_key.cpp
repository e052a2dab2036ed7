// Node-sharing keys: the canonical text of one compiled pattern. Two rules
// share a node exactly when the keys of their patterns agree up to that
// position, so every piece here is part of the sharing contract and must be
// produced byte for byte.
//
// A key holds everything that can make two nodes behave differently: the
// type, the kind (positive, not, exists), which fields are bound, the entry
// point, every test in order with its operands, and the accumulate part. A
// query-call pattern whose arguments are all unbound is shared by query and
// arity; one with a bound argument is private to its rule and position,
// since its answers depend on the caller's tuple. A group marker is keyed by
// kind, member count and first position only: its members' keys come before
// it in the prefix. User texts (regular expressions, searched texts) are
// escaped so that no text can make two different test lists one key.
// Keys are taken before the literal pass rewrites any literal.
#include <string>

#include "drl/ast_text.h"
#include "compiler/compiled_rule.h"
#include "compiler/program.h"
#include "compiler/rule_compiler.h"
#include "store/value_text.h"
#include "store/fact_store.h"
#include "store/fault.h"

namespace varlox::engine {

namespace {

void put_opt(std::string& out, const std::optional<uint32_t>& v) { store::debug_to(out, v); }
void put_opt(std::string& out, const std::optional<int64_t>& v) { store::debug_to(out, v); }

}  // namespace

std::string pattern_key(const std::vector<store::TypeSchema>& schemas, const CompiledPattern& p, std::size_t rule,
                        std::size_t pos) {
  std::string k;
  if (p.qce) {
    bool all_unbound = true;
    for (const CeArg& a : p.qce->args)
      if (a.kind != CeArg::Kind::Unbound) all_unbound = false;
    k += "QCE|";
    k += std::to_string(p.qce->query);
    if (!all_unbound) {
      k += "|priv";
      k += std::to_string(rule);
      k += '.';
      k += std::to_string(pos);
    } else {
      k += "|U";
      k += std::to_string(p.qce->args.size());
    }
    return k;
  }
  if (p.role.kind == SubRole::Kind::Marker) {
    k += "SN|";
    k += drl::to_debug(p.kind);
    k += '|';
    k += std::to_string(p.role.group_members);
    k += '|';
    k += std::to_string(p.role.group_first_pos);
    return k;
  }
  k += std::to_string(p.type_id.v);
  k += '|';
  k += drl::to_debug(p.kind);
  k += "|b";
  k += std::to_string(p.bound_mask);
  k += "|e";
  k += std::to_string(p.entry_point);
  for (const CompiledCmp& c : p.cmps) {
    const Test& t = c.test;
    k += ';';
    k += std::to_string(c.field);
    switch (t.kind) {
      case Test::Kind::Cmp:
        k += drl::to_debug(t.op);
        if (t.operand.is_lit()) {
          const Value& lit = t.operand.lit;
          if (t.op == CmpOp::Eq) {
            check(p.type_id.v < schemas.size(), "pattern type out of range");
            const store::TypeSchema& s = schemas[p.type_id.v];
            check(c.field < s.fields.size(), "pattern field out of range");
            FieldType::Kind fk = s.fields[c.field].second.kind;
            if (lit.is_i64() && fk == FieldType::Kind::F64) {
              store::debug_to(k, Value::f64(static_cast<double>(lit.as_i64())));
              break;
            }
            if (lit.is_f64() && fk == FieldType::Kind::I64) {
              store::debug_to(k, Value::i64(trunc_sat(lit.as_f64())));
              break;
            }
          }
          store::debug_to(k, lit);
        } else if (t.operand.is_field()) {
          if (c.binding) k += *c.binding;
          k += '@';
          k += std::to_string(t.operand.pos);
          k += '.';
          k += std::to_string(t.operand.field);
        }
        break;
      case Test::Kind::NullTest:
        k += "isnull";
        k += t.negate ? "true" : "false";
        break;
      case Test::Kind::False: k += "unk3"; break;
      case Test::Kind::Temporal:
        if (t.allen == drl::AllenOp::After || t.allen == drl::AllenOp::Before) {
          check(t.bounds.size() >= 2, "temporal after/before without two bounds");
          k += "tmp";
          k += t.allen == drl::AllenOp::After ? "true" : "false";
          k += std::to_string(t.bounds[0]);
          k += ':';
          k += std::to_string(t.bounds[1]);
        } else {
          k += "aln";
          k += drl::to_debug(drl::AllenOp(static_cast<drl::AllenOp::Code>(t.allen)));
          store::debug_to(k, t.bounds);
        }
        k += '@';
        k += std::to_string(t.anchor_pos);
        k += '.';
        k += std::to_string(t.anchor_ts_field);
        if (!(t.allen == drl::AllenOp::After || t.allen == drl::AllenOp::Before)) {
          k += 'd';
          put_opt(k, t.own_duration);
          k += '/';
          put_opt(k, t.anchor_duration);
        }
        break;
      case Test::Kind::Matches:
        k += 'm';
        append_key_text(k, t.text, kKeyTextStops);
        break;
      case Test::Kind::Contains:
        k += 'c';
        append_key_text(k, t.text, kKeyTextStops);
        break;
      case Test::Kind::Group:
      case Test::Kind::Arith: k += t.text; break;
    }
  }
  if (p.acc) {
    const CompiledAcc& a = *p.acc;
    k += "|acc";
    k += drl::to_debug(a.func);
    k += ':';
    if (a.arg) k += *a.arg;
    k += ':';
    put_opt(k, a.src_field);
    k += ":w";
    put_opt(k, a.window_ms);
    k += ":g";
    put_opt(k, a.key_field);
    k += ":wl";
    put_opt(k, a.window_len);
  }
  if (p.anchor_listen) {
    k += "|l";
    k += std::to_string(p.anchor_listen);
  }
  return k;
}

}  // namespace varlox::engine
