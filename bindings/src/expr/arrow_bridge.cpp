/*
 * Moves data between Arrow arrays and kernel columns by passing pointers. On the way in, a column
 * borrows the array's buffers and holds the array itself in `keep`. On the way out, a column that
 * came from Arrow gives back that same array, while one built by a kernel is wrapped buffer by
 * buffer, each buffer sharing ownership of the column's storage.
 */
#include "expr/arrow_bridge.h"

#include "store/fault.h"

namespace varlox::expr {

namespace {

// Keeps the Arrow array a column view was made from; `array_of` of such a
// column hands back that array itself.
struct FromArray {
  arrow::ArrayPtr array;
};

}  // namespace

arrow::DataType arrow_type(Dt t) {
  switch (t) {
    case Dt::I64: return arrow::DataType::int64();
    case Dt::F64: return arrow::DataType::float64();
    case Dt::Bool: return arrow::DataType::boolean();
    case Dt::Utf8: return arrow::DataType::utf8();
  }
  fault("expression type");
}

ColumnRef column_of(const arrow::ArrayPtr& a) {
  auto c = std::make_shared<Column>();
  switch (a->type().id) {
    case arrow::TypeId::Int64: c->type = Dt::I64; break;
    case arrow::TypeId::Float64: c->type = Dt::F64; break;
    case arrow::TypeId::Boolean: c->type = Dt::Bool; break;
    case arrow::TypeId::Utf8: c->type = Dt::Utf8; break;
    default: fault("canonical column outside the four expression types");
  }
  c->length = a->length();
  c->null_count = a->null_count();
  // A null bitmap pointer means "no nulls" to the kernels, so a bitmap with every bit set is
  // dropped here.
  c->validity = a->null_count() == 0 ? nullptr : a->validity();
  const auto& bufs = a->buffers();
  // Zero-length arrays may carry no value buffer; kernels then read nothing.
  static const uint8_t kZeros[16] = {};
  // For an empty Utf8 array the zeros also stand in for its single offset, which then reads as 0.
  c->values = bufs.size() > 1 && bufs[1].data() != nullptr ? bufs[1].data() : kZeros;
  if (c->type == Dt::Utf8)
    c->data = bufs.size() > 2 && bufs[2].data() != nullptr ? bufs[2].data() : kZeros;
  c->keep = std::make_shared<const FromArray>(FromArray{a});
  c->foreign = true;
  return c;
}

arrow::ArrayPtr array_of(const ColumnRef& c) {
  // The cast is unchecked, so `foreign` may be set only where `keep` holds a FromArray.
  if (c->foreign) return std::static_pointer_cast<const FromArray>(c->keep)->array;
  check(c->offset == 0, "kernel column offset");
  const int64_t n = c->length;
  std::vector<arrow::Buffer> bufs;
  std::shared_ptr<const void> owner = c->keep;
  int64_t vbytes = (n + 7) / 8;
  bufs.emplace_back(c->validity ? arrow::Buffer(c->validity, vbytes, owner) : arrow::Buffer());
  switch (c->type) {
    case Dt::I64:
    case Dt::F64:
      bufs.emplace_back(static_cast<const uint8_t*>(c->values), 8 * n, owner);
      break;
    case Dt::Bool:
      bufs.emplace_back(static_cast<const uint8_t*>(c->values), vbytes, owner);
      break;
    case Dt::Utf8:
      // There is one more 32-bit offset than rows, so 3 rows take 16 bytes; the last offset is the
      // byte length of the text.
      bufs.emplace_back(static_cast<const uint8_t*>(c->values), 4 * (n + 1), owner);
      bufs.emplace_back(c->data, c->offsets()[n], owner);
      break;
  }
  return arrow::Array::make(arrow_type(c->type), n, c->null_count, std::move(bufs));
}

}  // namespace varlox::expr
