// Shared pieces of rule compilation: the compile-time binding tables, the
// compile context that expression compilation reads and updates, and the
// free helpers for literals and comparison type checks.
//
// Every refusal is thrown as an EngineError whose message is the full text
// "rule {name}: {message}" (the first wall met wins).
//
// A CompileCtx points into the state of the rule being compiled: it is made
// for one pattern and lives no longer than that pattern's compilation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "drl/ast.h"
#include "compiler/compiled_rule.h"
#include "store/fact_store.h"
#include "store/value.h"

namespace varlox::engine {

struct ScalarBinding {
  uint32_t pos = 0;
  uint32_t field = 0;
  FieldType type;
};

struct FactBinding {
  uint32_t pos = 0;
  TypeId type;
};

// What expression compilation reads of the rule being compiled and updates
// for the pattern being compiled.
struct CompileCtx {
  const std::vector<store::TypeSchema>* schemas = nullptr;  // the fact types
  std::string_view rule_name;
  // The pattern being compiled.
  TypeId type_id;
  bool positive = true;
  std::optional<uint32_t> own_pos;
  // Bindings and patterns of the rule so far.
  const std::unordered_map<std::string, ScalarBinding>* scalars = nullptr;
  const std::unordered_map<std::string, FactBinding>* facts = nullptr;
  const std::vector<CompiledPattern>* patterns = nullptr;
  const std::unordered_set<std::string>* minmax_double = nullptr;
  // Updated while compiling one constraint.
  uint64_t read_mask = 0;
  std::optional<uint32_t> first_own_field;
  bool reads_other = false;   // the Arith `beta`, the Group `needs_left`
  bool side_reads_binding = false;
  bool side_int_div = false;
  std::string text;           // the rendering being built
};

// Expression compilation: one side of LHS arithmetic, an RHS value with
// arithmetic, one RHS atom, a constraint group. Refusals throw EngineError
// "rule {name}: {message}".
std::pair<AExprC, NumKind> compile_aexpr(CompileCtx& ctx, const drl::AExpr& e);
std::pair<CExpr, uint8_t> compile_cexpr(CompileCtx& ctx, const drl::RhsExpr& e);
std::pair<CExpr, FieldType> compile_arg(CompileCtx& ctx, const drl::RhsArg& a);
GExpr compile_gexpr(CompileCtx& ctx, const drl::CExpr& e);

// Throws the rule's compile error "rule {rule}: {msg}".
[[noreturn]] void rule_wall(std::string_view rule, std::string_view msg);

// The Value of a literal (I64, F64, Str, Bool, Null).
Value lit_value(const drl::Literal& lit);

// The exact decimal of a literal's value: I64 n -> (n, 0); F64 -> the
// decimal read from its shortest plain text (absent for NaN, infinities and
// more than 38 digits); Dec unchanged; anything else absent.
std::optional<Value> lit_for_dec(const Value& v);

// The field type of a literal value's variant (null counts as I64).
FieldType lit_type(const Value& v);

// Type check of a comparison between a field of type `field` and another
// side of type `other`; throws "rule {rule}: ..." on a mismatch or a wall.
void check_cmp_types(std::string_view rule, const FieldType& field, CmpOp op, const FieldType& other);

// The truncating double-to-integer conversion used by equality against an
// integer: toward zero, saturating at the 64-bit limits, NaN giving 0.
int64_t trunc_sat(double x);

// "i64", "f64", "String", "bool", "decimal": the name of a field type in
// compile messages.
const char* field_type_name(const FieldType& t);

// Appends a user's text (a regular expression or a searched text) to a
// node-sharing key or a literal-pass signature. Such a text runs up to the
// next separator of the rendering around it, so a text that held a separator
// would make two different constraint lists one key. Each character of
// `stops` (the escape character and the separators that may follow the
// text) is written with a backslash before it; a text without any of them
// is appended as it is.
void append_key_text(std::string& out, std::string_view text, std::string_view stops);

// Separators around a text at the top level of a key or a signature: pieces
// end at ';', the accumulate part and the joins of key prefixes begin with
// '|'.
inline constexpr std::string_view kKeyTextStops = "\\;|";
// Inside a group's rendering a member begins with 'g' and the group ends at
// ')', with no separator between members; the top-level separators are
// escaped there too.
inline constexpr std::string_view kGroupTextStops = "\\;|g)";

}  // namespace varlox::engine
