// Export of schemas, arrays and streams through the Arrow C interfaces.
//
// Exported structures share the arrays' buffers (no data is copied) and hold
// their own references to them in `private_data`, so they stay valid after
// the exporting object is gone. Release callbacks only drop those references
// and free the bookkeeping: they may run on any thread and never touch Python.
#include <cerrno>
#include <new>
#include <string>

#include "arrow/array.h"

namespace varlox::arrow {

namespace {

// ---- shared by schemas and arrays -----------------------------------------

// The release callback of an exported schema or array whose private data
// (`Private`) owns its exported children.
template <class Private, class C>
void release_with_children(C* s) {
  if (s == nullptr || s->release == nullptr) return;
  auto* p = static_cast<Private*>(s->private_data);
  for (C& c : p->children) {
    if (c.release != nullptr) c.release(&c);
  }
  delete p;
  s->release = nullptr;
  s->private_data = nullptr;
}

// Exports each item into `children` (which `ptrs` then points at) with
// `exp`; when one fails, the ones already exported are released again.
template <class C, class T, class Export>
void export_children(std::vector<C>& children, std::vector<C*>& ptrs, const std::vector<T>& items, Export exp) {
  children.resize(items.size());
  ptrs.resize(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    ptrs[i] = &children[i];
    children[i].release = nullptr;
  }
  try {
    for (std::size_t i = 0; i < items.size(); ++i) exp(items[i], &children[i]);
  } catch (...) {
    for (C& c : children)
      if (c.release) c.release(&c);
    throw;
  }
}

// ---- schema ---------------------------------------------------------------

struct SchemaPrivate {
  std::string format;
  std::string name;
  std::vector<ArrowSchema> children;
  std::vector<ArrowSchema*> child_ptrs;
};


void fill_schema(const std::string& format, const std::string& name, bool nullable,
                 const std::vector<Field>& children, ArrowSchema* out) {
  auto p = std::make_unique<SchemaPrivate>();
  p->format = format;
  p->name = name;
  export_children(p->children, p->child_ptrs, children, &export_field);
  out->format = p->format.c_str();
  out->name = p->name.c_str();
  out->metadata = nullptr;
  out->flags = nullable ? ARROW_FLAG_NULLABLE : 0;
  out->n_children = static_cast<int64_t>(children.size());
  out->children = children.empty() ? nullptr : p->child_ptrs.data();
  out->dictionary = nullptr;
  out->release = &release_with_children<SchemaPrivate, ArrowSchema>;
  out->private_data = p.release();
}

// ---- array ----------------------------------------------------------------

struct ArrayPrivate {
  ArrayPtr keep;                 // the array whose buffers are lent out
  std::vector<ArrayPtr> batch;   // a batch's columns (struct export)
  std::vector<const void*> buffers;
  std::vector<ArrowArray> children;
  std::vector<ArrowArray*> child_ptrs;
};

void fill_children(ArrayPrivate* p, const std::vector<ArrayPtr>& kids) {
  export_children(p->children, p->child_ptrs, kids, &export_array);
}

void fill_array_header(ArrayPrivate* p, int64_t length, int64_t null_count, ArrowArray* out) {
  out->length = length;
  out->null_count = null_count;
  out->offset = 0;
  out->n_buffers = static_cast<int64_t>(p->buffers.size());
  out->n_children = static_cast<int64_t>(p->children.size());
  out->buffers = p->buffers.data();
  out->children = p->children.empty() ? nullptr : p->child_ptrs.data();
  out->dictionary = nullptr;
  out->release = &release_with_children<ArrayPrivate, ArrowArray>;
  out->private_data = p;
}

// ---- stream ---------------------------------------------------------------

struct StreamPrivate {
  Schema schema;
  std::vector<RecordBatch> batches;
  std::size_t next = 0;
  std::string last_error;
};

// Runs one stream callback: exceptions never cross the C interface, they
// become an errno code and the text `get_last_error` hands out.
template <class Fn>
int stream_call(ArrowArrayStream* s, Fn fn) {
  auto* p = static_cast<StreamPrivate*>(s->private_data);
  try {
    fn(*p);
    return 0;
  } catch (const std::bad_alloc&) {
    p->last_error = "out of memory";
    return ENOMEM;
  } catch (const std::exception& e) {
    p->last_error = e.what();
    return EINVAL;
  }
}

int stream_get_schema(ArrowArrayStream* s, ArrowSchema* out) {
  return stream_call(s, [&](StreamPrivate& p) { export_schema(p.schema, out); });
}

int stream_get_next(ArrowArrayStream* s, ArrowArray* out) {
  return stream_call(s, [&](StreamPrivate& p) {
    if (p.next >= p.batches.size()) {
      out->release = nullptr;  // end of stream
      return;
    }
    export_batch(p.batches[p.next], out);
    ++p.next;
  });
}

const char* stream_last_error(ArrowArrayStream* s) {
  auto* p = static_cast<StreamPrivate*>(s->private_data);
  return p->last_error.empty() ? nullptr : p->last_error.c_str();
}

void stream_release(ArrowArrayStream* s) {
  if (s == nullptr || s->release == nullptr) return;
  delete static_cast<StreamPrivate*>(s->private_data);
  s->private_data = nullptr;
  s->release = nullptr;
}

}  // namespace

void export_field(const Field& field, ArrowSchema* out) {
  if (field.type.id == TypeId::Other) throw Error("cannot export type " + field.type.name());
  fill_schema(field.type.format, field.name, field.nullable, field.children, out);
}

void export_schema(const Schema& schema, ArrowSchema* out) { fill_schema("+s", "", false, schema, out); }

void export_array(const ArrayPtr& array, ArrowArray* out) {
  if (array->is_opaque()) throw Error("cannot export an array of type " + array->type().name());
  auto p = std::make_unique<ArrayPrivate>();
  p->keep = array;
  for (const Buffer& b : array->buffers()) p->buffers.push_back(b.data());
  fill_children(p.get(), array->children());
  fill_array_header(p.release(), array->length(), array->null_count(), out);
}

void export_batch(const RecordBatch& batch, ArrowArray* out) {
  auto p = std::make_unique<ArrayPrivate>();
  p->batch = batch.columns();
  p->buffers.push_back(nullptr);  // the struct's validity: no null rows
  fill_children(p.get(), batch.columns());
  fill_array_header(p.release(), batch.num_rows(), 0, out);
}

void export_stream(Schema schema, std::vector<RecordBatch> batches, ArrowArrayStream* out) {
  auto p = std::make_unique<StreamPrivate>();
  p->schema = std::move(schema);
  p->batches = std::move(batches);
  out->get_schema = &stream_get_schema;
  out->get_next = &stream_get_next;
  out->get_last_error = &stream_last_error;
  out->release = &stream_release;
  out->private_data = p.release();
}

}  // namespace varlox::arrow
