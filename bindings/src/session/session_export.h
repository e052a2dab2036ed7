// What a fire hands back, before it becomes Python objects: one Arrow record
// batch per fact type of the session, built from the engine's rendered facts,
// and the compact JSON text of one fact for the firings audit.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "arrow/array.h"
#include "store/fact_store.h"

namespace varlox::py {

// A result table that cannot be built; the text is the user-facing message
// (raised as RuntimeError).
class ExportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The table of one fact type: `handle` (Int64, not nullable), then one column
// per declared field. Throws ExportError with the user-facing text
// ("{field}: column type drift", "{field}: decimal rescale overflow",
// "arrow batch build failed: {}") when a view does not fit the type.
arrow::RecordBatch type_batch(const store::TypeSchema& type, const std::vector<const store::FactView*>& views);

// The same table built straight from the fact store's columns for the given
// facts of one type (ids in the order of the rows wanted), without rendering
// each fact first. `type` must be the store's schema of `tid`.
arrow::RecordBatch store_batch(const store::TypeSchema& type, const store::FactStore& fs, store::TypeId tid,
                               const std::vector<store::FactId>& ids);

// One view as a compact JSON object with sorted keys; decimals as strings at
// their own scale, member lists under "value".
std::string view_json(const store::FactView& view);
void append_view_json(std::string& out, const store::FactView& view);

// The JSON number text of a finite double (shortest round-trip digits).
void append_json_double(std::string& out, double x);

}  // namespace varlox::py
