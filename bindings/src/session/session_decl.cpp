/*
 * Turns the Python arguments that describe a session into C++ values: field specs become store
 * types, event tuples become declaration records, and single arguments become text or integers.
 * Both dict parsers walk a snapshot of the dict's items, check each Python type before converting,
 * and return an empty vector for a null dict. Failures leave through `raise`, which does not
 * return, so code after a failed check can rely on the condition it tested. Event names are only
 * copied while parsing; they meet the engine's types later, in `declare_events`, so the engine
 * must already know those types by then.
 */
#include "session/session_decl.h"

#include "engine/engine.h"
#include "store/value_text.h"

namespace varlox::py {

namespace {

// Unicode White_Space characters, for trimming the numbers of a decimal spec.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the code point starting at s[i] (the text is valid UTF-8: it came
// from a Python str). Returns its length in bytes.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& c) {
  // The lead byte gives the length, and the mask then keeps only its payload bits. For U+00A0,
  // bytes C2 A0, n is 2, C2 & 1F leaves 2, and (2 << 6) | 20 gives A0. Index i must be in range
  // and at the start of a code point.
  unsigned char b = static_cast<unsigned char>(s[i]);
  std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  if (i + n > s.size()) n = s.size() - i;
  c = n == 1 ? b : (b & (0xFF >> (n + 1)));
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return n;
}

// Works on whole code points because several of the accepted spaces take two or three bytes in
// UTF-8. The result is a view into the caller's text, and it is empty when the input holds only
// spaces.
std::string_view trim_unicode(std::string_view s) {
  while (!s.empty()) {
    char32_t c;
    std::size_t n = decode_at(s, 0, c);
    if (!is_unicode_space(c)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Step back to the start of the last code point.
    std::size_t i = s.size() - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    char32_t c;
    decode_at(s, i, c);
    if (!is_unicode_space(c)) break;
    s.remove_suffix(s.size() - i);
  }
  return s;
}

// An unsigned 8-bit decimal number: an optional "+", then digits, at most 255.
std::optional<uint8_t> parse_u8(std::string_view s) {
  // One sign at most is dropped, so "+" alone and "++5" both yield nullopt. Leading zeros are
  // accepted.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    // Testing after each digit keeps v at 2559 or less, so a long digit string cannot wrap around
    // to a small value: "300" passes 30 and is refused at 300.
    if (v > 255) return std::nullopt;
  }
  return static_cast<uint8_t>(v);
}

// Re-raises the pending Python error with "argument '<name>': " in front of
// its text, keeping its class.
[[noreturn]] void rename_error(const char* name) {
  // Fetching clears the pending error and hands over its references, which the Refs below release.
  // Normalizing makes the value an exception instance, so that `PyObject_Str` gives its message.
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  Ref t = Ref::steal(type), v = Ref::steal(value), b = Ref::steal(tb);
  std::string text = std::string("argument '") + name + "': ";
  if (v) {
    Ref s = Ref::steal(PyObject_Str(v.get()));
    if (s) {
      Py_ssize_t n = 0;
      const char* p = PyUnicode_AsUTF8AndSize(s.get(), &n);
      if (p != nullptr) text.append(p, static_cast<std::size_t>(n));
    }
    // Taking the text can itself fail; that second error is dropped, and the new message then ends
    // after the prefix.
    PyErr_Clear();
  }
  raise(t ? t.get() : PyExc_TypeError, text);
}

// A snapshot of a dict's items, so that no borrowed reference into the dict
// is held while user code (str subclasses, __index__) may run.
Ref dict_items(PyObject* d) { return Ref::check(PyDict_Items(d)); }

std::string key_text(PyObject* key, const char* what) {
  if (!PyUnicode_Check(key)) {
    raise(PyExc_TypeError, std::string(what) + " must be str, not " + py_type_name(key));
  }
  return std::string(utf8(key));
}

}  // namespace

store::FieldType parse_field_spec(std::string_view type_name, std::string_view field, std::string_view spec,
                                  bool& nullable) {
  std::string where = std::string(type_name) + "." + std::string(field) + ": ";
  std::string_view body = spec;
  nullable = false;
  if (!body.empty() && body.back() == '?') {
    nullable = true;
    body.remove_suffix(1);
  }
  if (body == "i64") return store::FieldType::i64();
  if (body == "f64") return store::FieldType::f64();
  if (body == "String") return store::FieldType::str();
  if (body == "bool") return store::FieldType::boolean();
  if (body.size() >= 8 && body.starts_with("decimal(") && body.ends_with(")")) {
    auto bad = [&]() { raise(PyExc_ValueError, where + "bad decimal spec " + store::debug_str(spec)); };
    // The prefix takes 8 characters and the closing parenthesis one, hence size - 9: "decimal(10,
    // 2)" has 14 characters and leaves the 5 of "10, 2". Only the first comma splits, so a third
    // number ends up in the scale text and fails `parse_u8`.
    std::string_view inner = body.substr(8, body.size() - 9);
    std::size_t comma = inner.find(',');
    if (comma == std::string_view::npos) bad();
    auto p = parse_u8(trim_unicode(inner.substr(0, comma)));
    auto s = parse_u8(trim_unicode(inner.substr(comma + 1)));
    if (!p || !s) bad();
    // Numbers above 255 were already refused as a bad spec; 39 to 255 get this bounds message. The
    // scale is unsigned, so its lower bound needs no test.
    if (*p < 1 || *p > 38 || *s > *p) raise(PyExc_ValueError, where + "decimal(p,s) needs 1<=p<=38, 0<=s<=p");
    return store::FieldType::dec(*p, *s);
  }
  raise(PyExc_ValueError, where + "unknown subset type " + store::debug_str(body));
}

// The first bad entry ends the parse with an exception, and no partial list is returned. Field
// order follows the inner dict, and a field's position is also its bit in `nullable`.
std::vector<store::TypeSchema> parse_schemas(PyObject* schemas) {
  std::vector<store::TypeSchema> out;
  if (schemas == nullptr) return out;
  Ref items = dict_items(schemas);
  const Py_ssize_t n = PyList_Size(items.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* kv = PyList_GetItem(items.get(), i);  // borrowed from our own snapshot
    PyObject* key = PyTuple_GetItem(kv, 0);
    PyObject* fields = PyTuple_GetItem(kv, 1);
    store::TypeSchema t;
    t.name = key_text(key, "schemas key");
    if (!PyDict_Check(fields)) {
      raise(PyExc_TypeError, "schemas[" + store::debug_str(t.name) + "] must be a dict of field name to spec, not " +
                                 py_type_name(fields));
    }
    Ref fitems = dict_items(fields);
    const Py_ssize_t m = PyList_Size(fitems.get());
    for (Py_ssize_t j = 0; j < m; ++j) {
      PyObject* fkv = PyList_GetItem(fitems.get(), j);
      std::string fname = key_text(PyTuple_GetItem(fkv, 0), "field name");
      PyObject* spec = PyTuple_GetItem(fkv, 1);
      if (!PyUnicode_Check(spec)) {
        raise(PyExc_TypeError, t.name + "." + fname + ": field spec must be str, not " + py_type_name(spec));
      }
      bool nullable = false;
      store::FieldType ft = parse_field_spec(t.name, fname, utf8(spec), nullable);
      // Bits beyond 64 fields cannot be set; the engine refuses such a type.
      if (nullable && t.fields.size() < 64) t.nullable |= uint64_t{1} << t.fields.size();
      // Appending must come after the bit is set, since until here `fields.size()` is this field's
      // own index: a nullable third field sets bit 2.
      t.fields.emplace_back(std::move(fname), ft);
    }
    // Runs once the type's fields are all parsed, so a bad spec in the same type is reported
    // before the reserved name.
    for (const auto& f : t.fields) {
      if (f.first == "handle") {
        raise(PyExc_ValueError, t.name +
                                    ".handle: the field name \"handle\" is reserved \xe2\x80\x94 result tables carry "
                                    "the engine's fact handle in a column of that name; rename the field");
      }
    }
    out.push_back(std::move(t));
  }
  return out;
}

// Each value must be a real tuple of exactly three items; a list is refused. None is allowed for
// the expiry and the duration field, but not for the timestamp field.
std::vector<EventDeclSpec> parse_events(PyObject* events) {
  std::vector<EventDeclSpec> out;
  if (events == nullptr) return out;
  Ref items = dict_items(events);
  const Py_ssize_t n = PyList_Size(items.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* kv = PyList_GetItem(items.get(), i);
    EventDeclSpec d;
    d.type_name = key_text(PyTuple_GetItem(kv, 0), "events key");
    PyObject* tup = PyTuple_GetItem(kv, 1);
    if (!PyTuple_Check(tup)) {
      raise(PyExc_TypeError, "events[" + store::debug_str(d.type_name) +
                                 "] must be a tuple (timestamp field, expires_ms or None, duration field or None), "
                                 "not " + py_type_name(tup));
    }
    const Py_ssize_t len = PyTuple_Size(tup);
    if (len != 3) {
      raise(PyExc_ValueError, "expected tuple of length 3, but got tuple of length " + std::to_string(len));
    }
    Ref ts = Ref::borrow(PyTuple_GetItem(tup, 0));
    Ref exp = Ref::borrow(PyTuple_GetItem(tup, 1));
    Ref dur = Ref::borrow(PyTuple_GetItem(tup, 2));
    if (!PyUnicode_Check(ts.get())) {
      raise(PyExc_TypeError, "events[" + store::debug_str(d.type_name) + "]: timestamp field must be str, not " +
                                 py_type_name(ts.get()));
    }
    d.ts_field = std::string(utf8(ts.get()));
    // None leaves the optional empty, which stays distinct from an expiry of 0. A negative number
    // passes here and is left to the engine.
    if (exp.get() != Py_None) d.expires_ms = arg_i64(exp.get(), "expires_ms");
    if (dur.get() != Py_None) {
      if (!PyUnicode_Check(dur.get())) {
        raise(PyExc_TypeError, "events[" + store::debug_str(d.type_name) + "]: duration field must be str or None, not " +
                                   py_type_name(dur.get()));
      }
      d.duration_field = std::string(utf8(dur.get()));
    }
    out.push_back(std::move(d));
  }
  return out;
}

void declare_events(engine::Engine& e, const std::vector<EventDeclSpec>& events) {
  for (const EventDeclSpec& d : events) {
    std::optional<std::string_view> dur;
    // The view points into the string held by `events`, so it needs no copy for the duration of
    // the call.
    if (d.duration_field) dur = *d.duration_field;
    e.declare_event(d.type_name, d.ts_field, d.expires_ms, dur);
  }
}

std::string arg_text(PyObject* o, const char* name) {
  if (!PyUnicode_Check(o)) {
    raise(PyExc_TypeError, std::string("argument '") + name + "': must be str, not " + py_type_name(o));
  }
  return std::string(utf8(o));
}

// Going through `PyNumber_Index` accepts ints and objects with `__index__`, while a float or a
// numeric string raises TypeError instead of being converted.
int64_t arg_i64(PyObject* o, const char* name) {
  Ref idx = Ref::steal(PyNumber_Index(o));
  if (!idx) rename_error(name);
  long long v = PyLong_AsLongLong(idx.get());
  // -1 is both a valid value and the error return, so only a pending Python error tells them
  // apart.
  if (v == -1 && PyErr_Occurred()) rename_error(name);
  return static_cast<int64_t>(v);
}

// `PyLong_AsSize_t` raises OverflowError for negative numbers as well as for those too large. Its
// error value equals the largest size_t, hence the extra `PyErr_Occurred` test.
uint64_t arg_word(PyObject* o, const char* name) {
  Ref idx = Ref::steal(PyNumber_Index(o));
  if (!idx) rename_error(name);
  std::size_t v = PyLong_AsSize_t(idx.get());
  if (v == static_cast<std::size_t>(-1) && PyErr_Occurred()) rename_error(name);
  return static_cast<uint64_t>(v);
}

// The result is the caller's own pointer with no reference added, so it must not outlive the
// argument. An omitted argument and None both become null, which the parsers above read as no
// entries.
PyObject* arg_dict_or_none(PyObject* o, const char* name) {
  if (o == nullptr || o == Py_None) return nullptr;
  if (!PyDict_Check(o)) {
    raise(PyExc_TypeError, std::string("argument '") + name + "': must be dict or None, not " + py_type_name(o));
  }
  return o;
}

}  // namespace varlox::py
