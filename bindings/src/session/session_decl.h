// What a session is constructed from besides its tables: the field-type spec
// strings of `schemas`, the event declarations of `events`, and the argument
// conversions the session methods share (text, 64-bit and machine-word
// integers through the index protocol).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "py/py.h"
#include "store/value.h"

namespace varlox::engine {
class Engine;
}

namespace varlox::py {

// One event declaration as the caller gave it; names are resolved against
// the engine's types when the engine is built.
struct EventDeclSpec {
  std::string type_name;
  std::string ts_field;
  std::optional<int64_t> expires_ms;
  std::optional<std::string> duration_field;
};

// Parses one spec string ("i64", "f64", "String", "bool", "decimal(p,s)",
// each with an optional trailing "?"). Sets `nullable` for the "?". Raises
// ValueError with the unknown-type, bad-decimal or bounds message.
store::FieldType parse_field_spec(std::string_view type_name, std::string_view field, std::string_view spec,
                                  bool& nullable);

// The `schemas` argument (a dict or None) as declared types, in dict order.
std::vector<store::TypeSchema> parse_schemas(PyObject* schemas);

// The `events` argument (a dict or None), in dict order.
std::vector<EventDeclSpec> parse_events(PyObject* events);

// Declares every event type on a new engine, resolving the names. Throws
// engine::EngineError with the engine's texts for unknown types and fields,
// non-integer timestamp or duration fields and a negative expiry.
void declare_events(engine::Engine& e, const std::vector<EventDeclSpec>& events);

// Argument conversions. Each raises the interpreter's TypeError or
// OverflowError with the argument's name in front of the text.
std::string arg_text(PyObject* o, const char* name);
int64_t arg_i64(PyObject* o, const char* name);
uint64_t arg_word(PyObject* o, const char* name);  // non-negative, fits size_t
// A dict (a subclass counts) or None (returns null); TypeError otherwise.
PyObject* arg_dict_or_none(PyObject* o, const char* name);


}  // namespace varlox::py
