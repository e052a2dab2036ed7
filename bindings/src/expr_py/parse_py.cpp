/*
 * Turns the Python form of an expression, nested dicts with an "op" key, into an Ex tree. parse
 * looks the op up in kOps, which settles how many children it takes, and then recurses into
 * "args"; cast, round and the regex ops also read settings from keys of their own. The leaves are
 * column names and the literals that parse_lit converts. Values found in a dict are borrowed, so
 * parse takes a strong reference to them before going on.
 */
#include "expr_py/parse_py.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "expr/error.h"
#include "expr/regex.h"
#include "expr/text.h"

namespace varlox::expr {

using py::Ref;

std::string type_name(PyObject* o) { return py::py_type_name(o, ""); }

namespace {

struct OpInfo {
  const char* name;
  // Counts only the entries of "args". Settings such as the cast target, ndigits or the regex
  // pattern live under separate keys, which is why those ops have arity 1.
  int arity;  // -1: no args (col, lit)
};

// The op names in the order the unknown-op message lists them.
constexpr OpInfo kOps[] = {
    {"col", -1}, {"lit", -1}, {"add", 2}, {"sub", 2}, {"mul", 2}, {"div", 2},
    {"floordiv", 2}, {"rem", 2}, {"pow", 2}, {"neg", 1}, {"eq", 2}, {"neq", 2},
    {"lt", 2}, {"lt_eq", 2}, {"gt", 2}, {"gt_eq", 2}, {"and", 2}, {"or", 2},
    {"not", 1}, {"is_null", 1}, {"is_not_null", 1}, {"fill_null", 2},
    {"if_else", 3}, {"abs", 1}, {"floor", 1}, {"ceil", 1}, {"round", 1},
    {"sqrt", 1}, {"sin", 1}, {"cos", 1}, {"tan", 1}, {"asin", 1}, {"acos", 1},
    {"atan", 1}, {"ln", 1}, {"log10", 1}, {"exp", 1}, {"degrees", 1},
    {"radians", 1}, {"cast", 1}, {"str_contains", 2}, {"str_starts_with", 2},
    {"str_ends_with", 2}, {"str_len", 1}, {"concat", 2}, {"regexp_matches", 1},
    {"regexp_full_match", 1}};

const std::string& op_list() {
  // Built on the first error that needs it and kept for the life of the process, which makes
  // returning a reference valid.
  static const std::string s = [] {
    std::string out;
    for (const OpInfo& o : kOps) {
      if (!out.empty()) out += ", ";
      out += o.name;
    }
    return out;
  }();
  return s;
}

std::string S(std::string_view v) { return std::string(v); }

// Borrowed value of `key` in dict `d`, or null when absent.
PyObject* get(PyObject* d, const char* key) {
  Ref k = py::str(key);
  PyObject* v = PyDict_GetItemWithError(d, k.get());
  // A null result can mean an absent key or a failed lookup; only the pending exception tells them
  // apart, and it is passed on unchanged.
  if (v == nullptr && PyErr_Occurred()) throw py::PyErrAlready{};
  return v;
}

// A str value as UTF-8, or the conversion TypeError.
std::string as_str(PyObject* o) {
  if (!PyUnicode_Check(o))
    type_error("'" + type_name(o) + "' object cannot be converted to 'PyString'");
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(o, &n);
  if (s == nullptr) throw py::PyErrAlready{};
  return std::string(s, static_cast<size_t>(n));
}

bool unop_of(std::string_view op, UnOp& out) {
  // Walks the enum by number, so the values must run from 0 without gaps and Radians must stay
  // last. An operator added after it would not be found.
  for (int i = 0; i <= static_cast<int>(UnOp::Radians); ++i)
    if (unop_name(static_cast<UnOp>(i)) == op) {
      out = static_cast<UnOp>(i);
      return true;
    }
  return false;
}

bool binop_of(std::string_view op, BinOp& out) {
  // The same walk as in unop_of, with FillNull as the last value.
  for (int i = 0; i <= static_cast<int>(BinOp::FillNull); ++i)
    if (binop_name(static_cast<BinOp>(i)) == op) {
      out = static_cast<BinOp>(i);
      return true;
    }
  return false;
}

// The last line of an error text ("parse error" when it has none).
std::string last_line(const std::string& text) {
  std::string last;
  bool any = false;
  size_t start = 0;
  // A final newline adds no empty line: "a\nb\n" gives "b", because start then equals the size and
  // the loop ends.
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string::npos ? text.size() : nl;
    std::string line = text.substr(start, end - start);
    if (nl != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
    last = line;
    any = true;
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return any ? last : "parse error";
}

}  // namespace

Lit parse_lit(std::string_view ctx, PyObject* v) {
  // Must come before the int test, since a Python bool is also an int and True would turn into the
  // literal 1.
  if (PyBool_Check(v)) return v == Py_True;
  if (PyLong_Check(v)) {
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (overflow != 0) {
      Ref text = Ref::check(PyNumber_ToBase(v, 10));
      value_error(S(ctx) + ": int literal " + as_str(text.get()) +
                  " does not fit i64 \xE2\x80\x94 the expression subset is 64-bit");
    }
    // -1 is also an ordinary literal, so it counts as a failure only with an exception pending.
    if (x == -1 && PyErr_Occurred()) throw py::PyErrAlready{};
    return static_cast<int64_t>(x);
  }
  if (PyFloat_Check(v)) {
    double d = PyFloat_AsDouble(v);
    if (d == -1.0 && PyErr_Occurred()) throw py::PyErrAlready{};
    if (!std::isfinite(d)) {
      value_error(S(ctx) + ": non-finite float literal (" + f64_plain(d) +
                  ") \xE2\x80\x94 NaN/inf enter only as column DATA, never as literals; fill or "
                  "filter the column instead");
    }
    return d;
  }
  if (PyUnicode_Check(v)) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(v, &n);
    if (s != nullptr) return std::string(s, static_cast<size_t>(n));
    PyErr_Clear();  // no UTF-8 form: refused below as an unsupported "str"
  } else if (v == Py_None) {
    value_error(S(ctx) + ": lit(None) has no type \xE2\x80\x94 use .is_null()/.is_not_null() to test for "
                         "nulls and .fill_null(x) to replace them");
  }
  type_error(S(ctx) + ": unsupported literal type " + type_name(v) + " (supported: bool, int, float, str)");
}

ExPtr parse(std::string_view ctx, PyObject* node, unsigned depth) {
  // The root has depth 0, so a node at depth kMaxDepth is still accepted. Testing this before
  // anything else bounds the recursion, even for a dict that contains itself.
  if (depth > kMaxDepth)
    value_error(S(ctx) + ": expression nesting exceeds " + std::to_string(kMaxDepth) +
                " \xE2\x80\x94 flatten the tree");
  if (!PyDict_Check(node))
    type_error(S(ctx) + ": expected an expression node (build expressions with "
                        "varlox.derive.col()/lit()), got " + type_name(node));
  PyObject* op_obj = get(node, "op");
  if (op_obj == nullptr) value_error(S(ctx) + ": expression node missing 'op'");
  Ref op_ref = Ref::borrow(op_obj);
  std::string op = as_str(op_obj);

  const OpInfo* info = nullptr;
  for (const OpInfo& o : kOps)
    if (op == o.name) info = &o;
  // Refused before "args" is looked at, so a misspelt op is reported as such and not as a wrong
  // argument count.
  if (info == nullptr)
    value_error(S(ctx) + ": unknown expression op " + quoted(op) + " (supported: " + op_list() + ")");

  if (info->arity < 0) {
    if (op == "col") {
      PyObject* name = get(node, "name");
      if (name == nullptr) value_error(S(ctx) + ": col node missing 'name'");
      Ref keep = Ref::borrow(name);
      return Ex::col(as_str(name));
    }
    PyObject* value = get(node, "value");
    if (value == nullptr) value_error(S(ctx) + ": lit node missing 'value'");
    Ref keep = Ref::borrow(value);
    return Ex::literal(parse_lit(ctx, value));
  }

  PyObject* args_obj = get(node, "args");
  if (args_obj == nullptr) value_error(S(ctx) + ": op " + quoted(op) + " missing 'args'");
  Ref args = Ref::borrow(args_obj);
  if (!PyList_Check(args_obj)) type_error(S(ctx) + ": op " + quoted(op) + " 'args' must be a list");
  Py_ssize_t n = PyList_Size(args_obj);
  // This test also keeps the loop below inside kids, whose three places match the largest arity in
  // kOps. An op with four arguments would need a larger array.
  if (n != info->arity)
    value_error(S(ctx) + ": op " + quoted(op) + " takes " + std::to_string(info->arity) +
                " argument(s), got " + std::to_string(n));
  // Strong references: the children stay alive whatever happens to the list.
  Ref kids[3];
  for (Py_ssize_t i = 0; i < n; ++i) kids[i] = Ref::borrow(PyList_GetItem(args_obj, i));
  // Parses a child only when called, so a node's own settings are checked before its children and
  // their errors come first.
  auto child = [&](int i) { return parse(ctx, kids[i].get(), depth + 1); };

  if (op == "cast") {
    PyObject* to = get(node, "to");
    if (to == nullptr) value_error(S(ctx) + ": cast node missing 'to'");
    Ref keep = Ref::borrow(to);
    std::string target = as_str(to);
    if (target != "i64" && target != "f64")
      value_error(S(ctx) + ": cast target " + quoted(target) +
                  " is outside the v1 subset (supported: \"i64\", \"f64\")");
    return Ex::cast(child(0), target == "f64");
  }
  if (op == "round") {
    // An absent ndigits means rounding to a whole number.
    int32_t nd = 0;
    PyObject* o = get(node, "ndigits");
    if (o != nullptr) {
      Ref keep = Ref::borrow(o);
      auto refuse = [&] { type_error(S(ctx) + ": round 'ndigits' must be an int"); };
      // Accepts an int or an object with __index__, but not a float such as 2.0. Whatever
      // exception the conversion raises is replaced by the one message in refuse().
      Ref idx = Ref::steal(PyNumber_Index(o));
      if (!idx) {
        PyErr_Clear();
        refuse();
      }
      int overflow = 0;
      long long v = PyLong_AsLongLongAndOverflow(idx.get(), &overflow);
      if (v == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        refuse();
      }
      // Ex::round takes 32 bits, so a wider value is refused instead of being cut off by the cast
      // below.
      if (overflow != 0 || v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
        refuse();
      nd = static_cast<int32_t>(v);
    }
    return Ex::round(child(0), nd);
  }
  if (op == "regexp_matches" || op == "regexp_full_match") {
    PyObject* p = get(node, "pattern");
    if (p == nullptr) value_error(S(ctx) + ": regex node missing 'pattern'");
    Ref keep = Ref::borrow(p);
    if (!PyUnicode_Check(p)) type_error(S(ctx) + ": regex 'pattern' must be a string literal");
    Py_ssize_t len = 0;
    const char* s = PyUnicode_AsUTF8AndSize(p, &len);
    if (s == nullptr) throw py::PyErrAlready{};
    std::string pattern(s, static_cast<size_t>(len));
    try {
      // The pattern is tried here so that a bad one is reported while the tree is built, before
      // any row is evaluated.
      check_regex(pattern);
    } catch (const RegexError& e) {
      value_error(S(ctx) + ": invalid regex pattern " + quoted(pattern) + ": " + last_line(e.text));
    }
    return Ex::regex(child(0), std::move(pattern), op == "regexp_full_match");
  }
  if (op == "if_else") {
    // The children are parsed in separate statements because C++ leaves the order of function
    // arguments open. The leftmost faulty child is therefore the one reported; the binary case
    // below does the same.
    ExPtr c = child(0);
    ExPtr t = child(1);
    ExPtr e = child(2);
    return Ex::if_else(std::move(c), std::move(t), std::move(e));
  }
  UnOp u;
  if (unop_of(op, u)) return Ex::unary(u, child(0));
  BinOp b;
  if (binop_of(op, b)) {
    ExPtr l = child(0);
    ExPtr r = child(1);
    return Ex::binary(b, std::move(l), std::move(r));
  }
  // Reached when an op is listed in kOps but has neither a branch above nor a name in the operator
  // enums, so a new op needs both.
  value_error(S(ctx) + ": unknown expression op " + quoted(op) + " (supported: " + op_list() + ")");
}

}  // namespace varlox::expr
