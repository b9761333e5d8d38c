/*
 * Exposes an engine::Database collection to Python as the Database type; each instance boxes a
 * DatabaseContents that holds a shared pointer to the engine record. Every entry point binds its
 * arguments against a static Signature and converts them with the helpers from convert.h. Only
 * then does it hand the engine call to call_released, call_held or read_engine, so all Python
 * objects are read before that call. Within a method the order is fixed: extract vector arguments,
 * check the remaining arguments, then read the extracted values and convert metadata and filters.
 * database_type builds the type on first use and caches it in g_type.
 */
#include <climits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/engine/database.h"
#include "core/engine/export_format.h"
#include "core/util/file_io.h"
#include "src/binder.h"
#include "src/convert.h"
#include "src/types.h"

namespace lumra::py {

namespace {

using engine::DbError;

// The engine record of one open collection, held for the object's whole life;
// every object on one directory shares the one record.
struct DatabaseContents {
  // A shared pointer, so database_object_new can box a record that is already held elsewhere, and
  // the engine record stays alive until its last holder lets go.
  std::shared_ptr<engine::Database> db;
};

// One name serves for creating the type and for the type-check messages in Self and enter.
constexpr const char* kClass = "Database";
// The ValueError text raised when a path opened without dim is reported by the engine as
// DatabaseNotFound.
constexpr const char* kNotFound = "database not found \xE2\x80\x94 specify dim to create a new one";

// Null until the first database_type call; after that it holds the type that call built.
PyTypeObject* g_type = nullptr;

// A shared borrow of self for the call; the record is reached through it.
class Self {
 public:
  // Built first in every method body, before any argument is converted, and given the Database
  // type and kClass for Borrowed to check self against.
  explicit Self(PyObject* self) : borrowed_(self, require_type(database_type(), kClass), kClass) {}
  // Both operators go through the boxed DatabaseContents to the engine record, so call sites can
  // write db->dim() or pass *db.
  engine::Database& operator*() const { return *borrowed_->db; }
  engine::Database* operator->() const { return borrowed_->db.get(); }

 private:
  Borrowed<DatabaseContents> borrowed_;
};

// The rows for the engine, once each has the collection's length; otherwise the
// engine's error for the first row of another length.
engine::Rows rows_of(const VectorBatch& batch, size_t dim) {
  // row_lengths raises a ValueError for the first row whose length is not dim. For example, two
  // rows of width 3 with dim 3 give lengths {3, 3} and a span over all 6 floats. The span borrows
  // batch.values, so the batch must outlive the returned Rows.
  return engine::Rows{std::span<const float>(batch.values), batch.row_lengths(dim)};
}

// Null means the argument was left out or was None, because arg_optional_dict gives null for both;
// the engine then gets nullopt.
std::optional<engine::JsonValue> metadata_of(PyObject* dict) {
  if (dict == nullptr) return std::nullopt;
  return metadata_from_py(dict);
}

// As with metadata, a null dict means no filter; otherwise the dict is converted while the
// interpreter lock is still held.
std::optional<engine::Filter> filter_of(PyObject* dict) {
  if (dict == nullptr) return std::nullopt;
  return filter_from_py_dict(dict);
}

// The engine takes the filter as a pointer, with null meaning no filter; the pointer is valid only
// while the optional it points into is alive.
const engine::Filter* filter_ptr(const std::optional<engine::Filter>& f) { return f ? &*f : nullptr; }

// Only path is required. All six arguments are type-checked before the branch, so a metric of the
// wrong type fails even without dim.
PyObject* database_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature<6> sig{
      "Database.__new__()", {"path", "dim", "metric", "m", "ef_construction", "quantize"}, 1};
  return guard<PyObject*>(nullptr, [&] {
    BoundArgs<6> a = bind(sig, args, kwargs);
    const std::string path = arg_path(a[0], "path");
    const std::optional<uint64_t> dim = arg_optional_size(a[1], "dim");
    const std::optional<std::string> metric_text = arg_optional_text(a[2], "metric");
    const std::optional<uint64_t> m = arg_optional_size(a[3], "m");
    const std::optional<uint64_t> ef = arg_optional_size(a[4], "ef_construction");
    const bool quantize = arg_bool(a[5], "quantize", false);

    std::shared_ptr<engine::Database> db;
    if (dim) {
      // The metric name is checked only on this branch; without dim, an opened collection keeps
      // its stored metric and the given name is never read.
      const index::Metric metric = metric_from_name(metric_text.value_or("cosine"));
      // Defaults when an argument is absent: cosine, m 16, ef_construction 200, no quantization.
      const engine::CreateOptions options{m.value_or(16), ef.value_or(200), quantize};
      // Range checks run before open_or_create, so dim 0 or m 1 raises ValueError before the
      // engine is called.
      check_creation_parameters(*dim, options.m, options.ef_construction);
      db = unwrap(engine::Database::open_or_create(path, *dim, metric, options));
    } else {
      // Only a directory without any of the collection's files is missing; a
      // damaged one reports its own fault, so nobody is sent to create over it.
      auto opened = engine::Database::open(path);
      // Only DatabaseNotFound becomes kNotFound; any other failure falls through to unwrap and is
      // raised as the engine's own error.
      if (!opened.ok() && opened.error().kind() == engine::ErrorKind::DatabaseNotFound) raise_value_error(kNotFound);
      db = unwrap(std::move(opened));
    }
    // box_new gives a new reference, and release hands it to Python as the result of tp_new.
    return box_new(type, DatabaseContents{std::move(db)}).release();
  });
}

// The shared body of add and upsert.
template <class Op>
PyRef write_one(PyObject* self, BoundArgs<3>& a, Op&& op) {
  // Arguments are checked in signature order (id, vector, metadata), so the first bad one is the
  // one reported.
  Self db(self);
  std::string id = arg_text(a[0], "id");
  VectorInput vector = VectorInput::extract(a[1], "vector");
  PyObject* metadata_dict = arg_optional_dict(a[2], "metadata");
  // The vector's values are read only after all three arguments have passed their checks, so a bad
  // metadata argument fails before any contiguity error.
  FloatBlock values = std::move(vector).into_vector();
  std::optional<engine::JsonValue> metadata = metadata_of(metadata_dict);
  // values and metadata are locals of this frame, so the span passed to op stays valid for the
  // whole released call; the Python result is always None.
  call_released([&] { return op(*db, std::move(id), std::span<const float>(values), std::move(metadata)); });
  return py_none();
}

PyObject* add(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature<3> sig{"Database.add()", {"id", "vector", "metadata"}, 2};
  // Two required arguments: id and vector. The lambda adapts db.add to the shared body.
  return method_entry(sig, args, nargs, kwnames, [&](BoundArgs<3>& a) {
    return write_one(self, a, [](engine::Database& db, std::string id, std::span<const float> v,
                                 std::optional<engine::JsonValue> md) {
      return db.add(std::move(id), v, std::move(md));
    });
  });
}

// Same body as add; only the engine call differs.
PyObject* upsert(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature<3> sig{"Database.upsert()", {"id", "vector", "metadata"}, 2};
  return method_entry(sig, args, nargs, kwnames, [&](BoundArgs<3>& a) {
    return write_one(self, a, [](engine::Database& db, std::string id, std::span<const float> v,
                                 std::optional<engine::JsonValue> md) {
      return db.upsert(std::move(id), v, std::move(md));
    });
  });
}

// The shared body of add_many and upsert_many: every check before the engine.
template <class Op>
PyRef write_many(PyObject* self, BoundArgs<3>& a, Op&& op) {
  // Checks come in a fixed order: ids, vectors, metadatas type, the row count, the metadatas
  // length, then dimensions. A call with several faults therefore reports the first one in that
  // order.
  Self db(self);
  std::vector<std::string> ids = arg_ids(a[0], "ids");
  BatchVectorInput vectors = BatchVectorInput::extract(a[1], "vectors");
  PyObject* metadata_list = arg_optional_list(a[2], "metadatas");
  VectorBatch batch = std::move(vectors).into_vectors();
  // For example, 3 ids with 2 rows raise "ids length (3) != vectors length (2)" before any
  // metadata is converted.
  if (batch.rows != ids.size()) {
    raise_value_error("ids length (" + std::to_string(ids.size()) + ") != vectors length (" +
                      std::to_string(batch.rows) + ")");
  }
  engine::BatchItems items;
  // The length is compared before any element goes through json, so a list of the wrong size fails
  // without converting any dict.
  if (metadata_list != nullptr) {
    const auto n = static_cast<size_t>(PyList_GET_SIZE(metadata_list));
    if (n != ids.size()) {
      raise_value_error("metadatas length (" + std::to_string(n) + ") != ids length (" +
                        std::to_string(ids.size()) + ")");
    }
    items.metadata = metadata_list_collect(metadata_list);
  }
  items.ids = std::move(ids);
  // rows_of comes last, so a dimension mismatch is reported only after every count check has
  // passed. items.vectors borrows batch.values, which stays alive in this frame.
  items.vectors = rows_of(batch, db->dim());
  // items is moved into op inside the released call; batch must stay alive until then because
  // items.vectors points into it.
  call_released([&] { return op(*db, std::move(items)); });
  return py_none();
}

// add_many and upsert_many share write_many; metadatas is the only optional argument.
PyObject* add_many(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature<3> sig{"Database.add_many()", {"ids", "vectors", "metadatas"}, 2};
  return method_entry(sig, args, nargs, kwnames, [&](BoundArgs<3>& a) {
    return write_many(self, a, [](engine::Database& db, engine::BatchItems items) {
      return db.add_batch(std::move(items));
    });
  });
}

PyObject* upsert_many(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature<3> sig{"Database.upsert_many()", {"ids", "vectors", "metadatas"}, 2};
  return method_entry(sig, args, nargs, kwnames, [&](BoundArgs<3>& a) {
    return write_many(self, a, [](engine::Database& db, engine::BatchItems items) {
      return db.upsert_batch(std::move(items));
    });
  });
}

// The four search parameters after the query, converted in order.
struct SearchParams {
  // Used only when k is left out; any given value, None included, goes through arg_size.
  uint64_t k = 10;
  std::optional<uint64_t> ef_search;
  // Borrowed from the bound arguments; null when absent or None. It becomes a Filter only after
  // the query's values have been read.
  PyObject* where_filter = nullptr;
  std::optional<float> max_distance;
};

// a[0] is the query and is handled by the caller; the other four are converted in signature order.
SearchParams search_params(BoundArgs<5>& a) {
  SearchParams p;
  if (a[1] != nullptr) p.k = arg_size(a[1], "k");
  p.ef_search = arg_optional_size(a[2], "ef_search");
  p.where_filter = arg_optional_dict(a[3], "where_filter");
  p.max_distance = arg_optional_f32(a[4], "max_distance");
  return p;
}

PyObject* search(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature<5> sig{
      "Database.search()", {"vector", "k", "ef_search", "where_filter", "max_distance"}, 1};
  return method_entry(sig, args, nargs, kwnames, [&](BoundArgs<5>& a) {
    Self db(self);
    VectorInput vector = VectorInput::extract(a[0], "vector");
    const SearchParams p = search_params(a);
    // The query's values are read after every other argument has passed its type check, and before
    // the filter dict is converted.
    const FloatBlock query = std::move(vector).into_vector();
    const std::optional<engine::Filter> filter = filter_of(p.where_filter);
    // query, p and filter are locals captured by reference, so they outlive the released engine
    // call.
    std::vector<engine::SearchHit> hits = call_released([&] {
      return db->search(query, p.k, p.ef_search, filter_ptr(filter), p.max_distance);
    });
    return search_results_to_py_list(hits);
  });
}

PyObject* search_many(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature<5> sig{
      "Database.search_many()", {"vectors", "k", "ef_search", "where_filter", "max_distance"}, 1};
  return method_entry(sig, args, nargs, kwnames, [&](BoundArgs<5>& a) {
    Self db(self);
    BatchVectorInput vectors = BatchVectorInput::extract(a[0], "vectors");
    const SearchParams p = search_params(a);
    const VectorBatch batch = std::move(vectors).into_vectors();
    const std::optional<engine::Filter> filter = filter_of(p.where_filter);
    // The dimension check comes after the filter conversion, so a malformed filter is reported
    // before a row of the wrong length.
    const engine::Rows queries = rows_of(batch, db->dim());
    std::vector<std::vector<engine::SearchHit>> lists = call_released([&] {
      return db->search_many(queries, p.k, p.ef_search, filter_ptr(filter), p.max_distance);
    });
    // The list is built with the lock held after the engine returns. PyList_SET_ITEM takes over
    // each element's reference, and the loop fills every slot. If a conversion throws midway, the
    // unfilled NULL slots are skipped when out is freed.
    PyRef out = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(lists.size())));
    if (!out) throw_pending();
    for (size_t i = 0; i < lists.size(); ++i) {
      PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), search_results_to_py_list(lists[i]).release());
    }
    return out;
  });
}

PyObject* get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature<1> sig{"Database.get()", {"id"}, 1};
  return method_entry(sig, args, nargs, kwnames, [&](BoundArgs<1>& a) {
    Self db(self);
    const std::string id = arg_text(a[0], "id");
    // read_engine supplies the LockWait to the engine call, and unwrap raises the engine's error
    // when the entry cannot be read.
    engine::Entry entry = unwrap(read_engine([&](LockWait wait) { return db->get_entry(id, wait); }));
    // A record without metadata gives None in the second slot of the pair.
    PyRef metadata = entry.metadata ? metadata_to_py(*entry.metadata) : py_none();
    PyRef vector = py_float_list(entry.vector);
    // PyTuple_Pack takes its own references, so vector and metadata drop theirs when they go out
    // of scope; the result is (vector list, metadata).
    PyRef pair = PyRef::steal(PyTuple_Pack(2, vector.get(), metadata.get()));
    if (!pair) throw_pending();
    return pair;
  });
}

PyObject* delete_(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature<1> sig{"Database.delete()", {"id"}, 1};
  return method_entry(sig, args, nargs, kwnames, [&](BoundArgs<1>& a) {
    Self db(self);
    const std::string id = arg_text(a[0], "id");
    // The engine's bool is returned as True or False.
    return py_bool(call_released([&] { return db->delete_id(id); }));
  });
}

PyObject* delete_many(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature<1> sig{"Database.delete_many()", {"ids"}, 1};
  return method_entry(sig, args, nargs, kwnames, [&](BoundArgs<1>& a) {
    Self db(self);
    const std::vector<std::string> ids = arg_ids(a[0], "ids");
    // The engine's count comes back as a Python int.
    return py_u64(call_released([&] { return db->delete_many(ids); }));
  });
}

PyObject* update(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Only id is required; vector and metadata may each be left out or None.
  static const Signature<3> sig{"Database.update()", {"id", "vector", "metadata"}, 1};
  return method_entry(sig, args, nargs, kwnames, [&](BoundArgs<3>& a) {
    Self db(self);
    std::string id = arg_text(a[0], "id");
    std::optional<VectorInput> vector;
    // Both absent and None leave vector empty, so the engine receives nullopt for the vector.
    if (a[1] != nullptr && a[1] != Py_None) vector.emplace(VectorInput::extract(a[1], "vector"));
    PyObject* metadata_dict = arg_optional_dict(a[2], "metadata");
    std::optional<FloatBlock> values;
    if (vector) values = std::move(*vector).into_vector();
    std::optional<engine::JsonValue> metadata = metadata_of(metadata_dict);
    call_released([&] {
      std::optional<std::span<const float>> span;
      // The span is built inside the released call from values, which lives in the enclosing frame
      // until the call returns.
      if (values) span = std::span<const float>(*values);
      return db->update(std::move(id), span, std::move(metadata));
    });
    return py_none();
  });
}

PyObject* count(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature<1> sig{"Database.count()", {"where_filter"}, 0};
  return method_entry(sig, args, nargs, kwnames, [&](BoundArgs<1>& a) {
    Self db(self);
    // The filter is converted with the lock held, before read_engine runs the count.
    const std::optional<engine::Filter> filter = filter_of(arg_optional_dict(a[0], "where_filter"));
    return py_u64(read_engine([&](LockWait wait) { return db->count(filter_ptr(filter), wait); }));
  });
}

PyObject* ids(PyObject* self, PyObject*) {
  // guard returns nullptr, the value Python reads as a failure, when the body throws.
  return guard<PyObject*>(nullptr, [&] {
    Self db(self);
    return py_str_list(read_engine([&](LockWait wait) { return db->list_ids(wait); })).release();
  });
}

PyObject* save(PyObject* self, PyObject*) {
  return guard<PyObject*>(nullptr, [&] {
    Self db(self);
    // The engine result is returned to call_released; the Python result is None.
    call_released([&] { return db->save(); });
    return py_none().release();
  });
}

PyObject* compact(PyObject* self, PyObject*) {
  return guard<PyObject*>(nullptr, [&] {
    Self db(self);
    call_released([&] { return db->compact(); });
    return py_none().release();
  });
}

PyObject* enable_quantized_search(PyObject* self, PyObject*) {
  return guard<PyObject*>(nullptr, [&] {
    Self db(self);
    // Unlike save and compact, this goes through call_held, and its result is checked here with
    // unwrap.
    unwrap(call_held([&] { return db->enable_quantized_search(); }));
    return py_none().release();
  });
}

PyObject* disable_quantized_search(PyObject* self, PyObject*) {
  return guard<PyObject*>(nullptr, [&] {
    Self db(self);
    unwrap(call_held([&] { return db->disable_quantized_search(); }));
    return py_none().release();
  });
}

// PyDict_SetItemString takes its own reference, so value's PyRef drops the one it holds on return;
// a failure raises the pending Python error.
void set_item(PyObject* dict, const char* key, PyRef value) {
  if (PyDict_SetItemString(dict, key, value.get()) != 0) throw_pending();
}

PyObject* stats(PyObject* self, PyObject*) {
  return guard<PyObject*>(nullptr, [&] {
    Self db(self);
    // Every field comes from this single read_engine call.
    const engine::DatabaseStats s = read_engine([&](LockWait wait) { return db->stats(wait); });
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) throw_pending();
    set_item(dict.get(), "num_vectors", py_u64(s.num_vectors));
    set_item(dict.get(), "num_deleted", py_u64(s.num_deleted));
    set_item(dict.get(), "num_layers", py_u64(s.num_layers));
    // avg_degree_layer0 is the only float field and is built directly as a Python float, not
    // through py_f32.
    PyRef avg = PyRef::steal(PyFloat_FromDouble(s.avg_degree_layer0));
    if (!avg) throw_pending();
    set_item(dict.get(), "avg_degree_layer0", std::move(avg));
    set_item(dict.get(), "max_degree_layer0", py_u64(s.max_degree_layer0));
    set_item(dict.get(), "min_degree_layer0", py_u64(s.min_degree_layer0));
    set_item(dict.get(), "memory_vectors_bytes", py_u64(s.memory_vectors_bytes));
    set_item(dict.get(), "memory_graph_bytes", py_u64(s.memory_graph_bytes));
    set_item(dict.get(), "memory_quantized_bytes", py_u64(s.memory_quantized_bytes));
    set_item(dict.get(), "uses_brute_force", py_bool(s.uses_brute_force));
    set_item(dict.get(), "uses_quantized_search", py_bool(s.uses_quantized_search));
    return dict.release();
  });
}

PyObject* enter(PyObject* self, PyObject*) {
  return guard<PyObject*>(nullptr, [&] {
    // No Self is built here, so the type check is done directly before self is returned.
    PyTypeObject* type = require_type(database_type(), kClass);
    if (!PyObject_TypeCheck(self, type)) detail::raise_not_instance(self, kClass);
    // A new reference to self, as the result of __enter__ must be.
    return PyRef::borrow(self).release();
  });
}

// Saves as save() does; False lets an exception of the block go on.
PyObject* exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The three arguments may all be omitted and are never read; the save runs whether or not the
  // block raised.
  static const Signature<3> sig{"Database.__exit__()", {"_exc_type", "_exc_val", "_exc_tb"}, 0};
  return method_entry(sig, args, nargs, kwnames, [&](BoundArgs<3>&) {
    Self db(self);
    call_released([&] { return db->save(); });
    return py_bool(false);
  });
}

// Creates (or truncates) the file before reading any entry; entries are copied
// one by one, so an id deleted meanwhile ends the export with its NotFound.
PyObject* export_json(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature<2> sig{"Database.export_json()", {"path", "pretty"}, 1};
  return method_entry(sig, args, nargs, kwnames, [&](BoundArgs<2>& a) {
    Self db(self);
    const std::string path = arg_path(a[0], "path");
    const bool pretty = arg_bool(a[1], "pretty", false);
    auto file = File::create_truncated(path);
    // A failure to create the file gives a ValueError holding only the error's text.
    if (!file.ok()) raise_value_error(file.error().text());

    engine::ExportFormat out;
    // The ids are listed once; each entry is then read by its own read_engine call.
    const std::vector<std::string> ids = read_engine([&](LockWait wait) { return db->list_ids(wait); });
    out.vectors.reserve(ids.size());
    for (const std::string& id : ids) {
      engine::Entry entry = unwrap(read_engine([&](LockWait wait) { return db->get_entry(id, wait); }));
      out.vectors.push_back(engine::ExportVector{id, std::move(entry.vector), std::move(entry.metadata)});
    }
    // metric_code is cast back to index::Metric and named through engine::metric_name for the
    // file.
    out.metric = engine::metric_name(
        static_cast<index::Metric>(read_engine([&](LockWait wait) { return db->metric_code(wait); })));
    // dim is read directly, without read_engine.
    out.dim = db->dim();

    BufferedWriter writer(*file);
    auto written = engine::write_export(writer, out, pretty);
    // flush runs only if writing succeeded, and close only if flush did; the first failure is
    // raised as an I/O DbError.
    if (written.ok()) written = writer.flush();
    if (written.ok()) written = file->close();
    if (!written.ok()) raise_db_error(DbError::io(std::move(written).error()));
    return py_none();
  });
}

// An import file's entries as one batch: items.vectors borrows block, whose
// buffer stays where it is when the batch is moved.
struct ImportBatch {
  // items.vectors.floats points into this buffer.
  std::vector<float> block;
  engine::BatchItems items;
};

// Reads the export file at path into one batch for a collection of dimension
// dim; the error is the text of the ValueError to raise: the OS's text alone
// when the file cannot be opened, else the DbError's message.
lumra::Result<ImportBatch, std::string> read_import(const std::string& path, size_t dim) {
  auto file = File::open_for_read(path);
  // An open failure returns the OS's text as the error.
  if (!file.ok()) return file.error().text();
  auto parsed = engine::read_export(*file);
  (void)file->close();
  if (!parsed.ok()) return parsed.error().message();
  engine::ExportFormat in = std::move(parsed).value();
  // For example, a file of dim 384 read for a collection of dim 768 returns the dimension mismatch
  // message for 768 against 384.
  if (in.dim != dim) return DbError::dimension_mismatch(dim, in.dim).message();

  // One block of floats, filled entry by entry while each entry's own copy is freed.
  size_t total = 0;
  // The total is counted first so the block is reserved once and never reallocates while it is
  // filled.
  for (const engine::ExportVector& e : in.vectors) total += e.vector.size();
  ImportBatch batch;
  batch.block.reserve(total);
  engine::BatchItems& items = batch.items;
  items.ids.reserve(in.vectors.size());
  items.metadata.reserve(in.vectors.size());
  items.vectors.lengths.reserve(in.vectors.size());
  for (engine::ExportVector& e : in.vectors) {
    items.ids.push_back(std::move(e.id));
    items.metadata.push_back(std::move(e.metadata));
    items.vectors.lengths.push_back(e.vector.size());
    batch.block.insert(batch.block.end(), e.vector.begin(), e.vector.end());
    // Swapping with an empty vector frees the entry's own copy at once, so the two copies of the
    // floats never coexist in full.
    std::vector<float>().swap(e.vector);
  }
  // Set only after the loop, when the block no longer grows, so the span stays valid.
  items.vectors.floats = batch.block;
  return batch;
}

// Parses the file as it reads it, then upserts every entry in one batch, both
// with the interpreter lock released; nothing changes when the file is
// unreadable, malformed or of another dimension. Running out of memory while
// reading raises MemoryError, as nothing has changed yet.
PyObject* import_json(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature<1> sig{"Database.import_json()", {"path"}, 1};
  return method_entry(sig, args, nargs, kwnames, [&](BoundArgs<1>& a) {
    Self db(self);
    const std::string path = arg_path(a[0], "path");
    const size_t dim = db->dim();
    // read_import touches no Python objects, only path, dim and engine data copied out beforehand,
    // so it can run without the interpreter lock.
    lumra::Result<ImportBatch, std::string> loaded = without_gil([&] { return read_import(path, dim); });
    // Any failure from reading becomes a ValueError once the lock is held again; the collection
    // has not been touched at that point.
    if (!loaded.ok()) raise_value_error(loaded.error());
    ImportBatch batch = std::move(loaded).value();
    // items.vectors borrows batch.block, which lives in this frame until the upsert returns.
    call_released([&] { return db->upsert_batch(std::move(batch.items)); });
    return py_none();
  });
}

PyObject* get_dim(PyObject* self, void*) {
  // dim is read directly, unlike the other getters, which go through read_engine.
  return guard<PyObject*>(nullptr, [&] { return py_u64(Self(self)->dim()).release(); });
}

PyObject* get_metric(PyObject* self, void*) {
  return guard<PyObject*>(nullptr, [&] {
    Self db(self);
    return py_str(metric_name(read_engine([&](LockWait wait) { return db->metric(wait); }))).release();
  });
}

PyObject* get_total_slots(PyObject* self, void*) {
  return guard<PyObject*>(nullptr, [&] {
    Self db(self);
    return py_u64(read_engine([&](LockWait wait) { return db->total_slots(wait); })).release();
  });
}

PyObject* get_deleted_count(PyObject* self, void*) {
  return guard<PyObject*>(nullptr, [&] {
    Self db(self);
    return py_u64(read_engine([&](LockWait wait) { return db->deleted_count(wait); })).release();
  });
}

PyObject* get_quantized_search(PyObject* self, void*) {
  return guard<PyObject*>(nullptr, [&] {
    Self db(self);
    return py_bool(read_engine([&](LockWait wait) { return db->quantized_search(wait); })).release();
  });
}

Py_ssize_t length(PyObject* self) {
  return guard<Py_ssize_t>(-1, [&]() -> Py_ssize_t {
    Self db(self);
    const uint64_t n = read_engine([&](LockWait wait) { return db->live_count(wait); });
    // A count above PY_SSIZE_T_MAX raises OverflowError, because len() cannot return more.
    if (n > static_cast<uint64_t>(PY_SSIZE_T_MAX)) {
      PyErr_SetNone(PyExc_OverflowError);
      throw PyErrorSet{};
    }
    return static_cast<Py_ssize_t>(n);
  });
}

int contains(PyObject* self, PyObject* key) {
  return guard<int>(-1, [&] {
    Self db(self);
    // The key goes through arg_text, so a key that is not a str raises TypeError rather than
    // giving False.
    const std::string id = arg_text(key, "id");
    return read_engine([&](LockWait wait) { return db->contains(id, wait); }) ? 1 : 0;
  });
}

template <class F>
constexpr PyCFunction fastcall(F* f) {
  // PyMethodDef stores every entry as PyCFunction, so this cast goes through a generic function
  // pointer. The METH_FASTCALL flag tells Python the real signature.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// These methods receive positional arguments as an array plus a tuple of keyword names.
constexpr int kKeywords = METH_FASTCALL | METH_KEYWORDS;

// Each docstring that opens with "name(...)\n--\n\n" gives Python its text signature.
PyMethodDef g_methods[] = {
    {"add", fastcall(add), kKeywords, "add($self, id, vector, metadata=None)\n--\n\n"},
    {"upsert", fastcall(upsert), kKeywords,
     "upsert($self, id, vector, metadata=None)\n--\n\nAdd or update a vector."},
    {"add_many", fastcall(add_many), kKeywords, "add_many($self, ids, vectors, metadatas=None)\n--\n\n"},
    {"search", fastcall(search), kKeywords,
     "search($self, vector, k=10, ef_search=None, where_filter=None, max_distance=None)\n--\n\n"
     "Search for the k nearest neighbors.\n"
     "Returns list of SearchResult objects with .id, .distance, .metadata attributes.\n"
     "`where_filter`: optional dict like {\"field\": \"value\"} or {\"field\": {\"$ne\": \"value\"}}\n"
     "`max_distance`: optional float \xE2\x80\x94 discard results beyond this distance."},
    {"search_many", fastcall(search_many), kKeywords,
     "search_many($self, vectors, k=10, ef_search=None, where_filter=None, max_distance=None)\n--\n\n"
     "Search multiple queries in parallel. Returns list of list of SearchResult.\n"
     "`where_filter`: optional metadata filter (same syntax as search).\n"
     "`max_distance`: optional float \xE2\x80\x94 discard results beyond this distance."},
    {"get", fastcall(get), kKeywords, "get($self, id)\n--\n\n"},
    {"delete", fastcall(delete_), kKeywords, "delete($self, id)\n--\n\n"},
    {"delete_many", fastcall(delete_many), kKeywords, "delete_many($self, ids)\n--\n\n"},
    {"update", fastcall(update), kKeywords, "update($self, id, vector=None, metadata=None)\n--\n\n"},
    {"upsert_many", fastcall(upsert_many), kKeywords,
     "upsert_many($self, ids, vectors, metadatas=None)\n--\n\n"
     "Batch upsert \xE2\x80\x94 inserts new vectors, updates existing ones."},
    {"count", fastcall(count), kKeywords,
     "count($self, where_filter=None)\n--\n\nCount vectors matching a filter, or all vectors if no filter."},
    {"ids", ids, METH_NOARGS, "ids($self)\n--\n\n"},
    {"save", save, METH_NOARGS, "save($self)\n--\n\n"},
    {"compact", compact, METH_NOARGS,
     "compact($self)\n--\n\n"
     "Rebuild the index with only live vectors, reclaiming deleted slots.\n"
     "Call this after many deletes to reduce memory usage and disk size."},
    {"enable_quantized_search", enable_quantized_search, METH_NOARGS,
     "enable_quantized_search($self)\n--\n\n"
     "Enable quantized search: uses SQ8 quantized vectors for faster HNSW traversal\n"
     "with full-precision re-ranking. Automatically enabled when quantize=True is set."},
    {"disable_quantized_search", disable_quantized_search, METH_NOARGS,
     "disable_quantized_search($self)\n--\n\nDisable quantized search."},
    {"stats", stats, METH_NOARGS,
     "stats($self)\n--\n\n"
     "Get graph-level statistics for diagnostics.\n"
     "Returns a dict with keys: num_vectors, num_deleted, num_layers, avg_degree_layer0,\n"
     "max_degree_layer0, min_degree_layer0, memory_vectors_bytes, memory_graph_bytes,\n"
     "memory_quantized_bytes, uses_brute_force, uses_quantized_search."},
    {"__enter__", enter, METH_NOARGS, "__enter__($self)\n--\n\nContext manager: auto-save on exit."},
    {"__exit__", fastcall(exit), kKeywords,
     "__exit__($self, _exc_type=None, _exc_val=None, _exc_tb=None)\n--\n\n"},
    {"export_json", fastcall(export_json), kKeywords,
     "export_json($self, path, pretty=False)\n--\n\nExport all vectors and metadata to a JSON file."},
    {"import_json", fastcall(import_json), kKeywords,
     "import_json($self, path)\n--\n\n"
     "Import vectors from a JSON file into this database (upsert semantics)."},
    {nullptr, nullptr, 0, nullptr},
};

// Every entry has a getter and no setter, so these attributes are read-only.
PyGetSetDef g_getset[] = {
    {"quantized_search", get_quantized_search, nullptr, "Whether quantized search is currently enabled.",
     nullptr},
    {"deleted_count", get_deleted_count, nullptr, "Number of deleted slots that haven't been reclaimed.",
     nullptr},
    {"total_slots", get_total_slots, nullptr, "Total allocated slots (active + deleted).", nullptr},
    {"dim", get_dim, nullptr, nullptr, nullptr},
    {"metric", get_metric, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// Bounds: dim from 1 to 4294967295, m from 2 to 4294967295, and ef_construction at most 4294967295
// with no lower bound. For example, m=1 fails, while ef_construction=0 passes.
void check_creation_parameters(uint64_t dim, uint64_t m, uint64_t ef_construction) {
  constexpr uint64_t kMaxU32 = 0xFFFFFFFFu;
  if (dim < 1) raise_value_error("dim must be at least 1");
  if (dim > kMaxU32) raise_value_error("dim must be at most 4294967295");
  if (m < 2) raise_value_error("m must be at least 2");
  if (m > kMaxU32) raise_value_error("m must be at most 4294967295");
  if (ef_construction > kMaxU32) raise_value_error("ef_construction must be at most 4294967295");
}

PyTypeObject* database_type() {
  // Later calls return the cached type without building it again.
  if (g_type != nullptr) return g_type;
  PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(database_new)},
      {Py_tp_methods, g_methods},
      {Py_tp_getset, g_getset},
      {Py_sq_contains, reinterpret_cast<void*>(contains)},
      {Py_sq_length, reinterpret_cast<void*>(length)},
      {0, nullptr},
  };
  PyTypeObject* type = make_type<DatabaseContents>(
      kClass, "Database(path, dim=None, metric=None, m=None, ef_construction=None, quantize=False)\n--\n\n",
      slots);
  // store_type records the new type in g_type and gives back what the caller uses.
  return store_type(g_type, type);
}

// Boxes an existing engine record. A Python allocation failure is cleared and raised as
// InternalFailure instead of as the pending Python error.
PyRef database_object_new(std::shared_ptr<engine::Database> record) {
  PyTypeObject* type = require_type(database_type(), kClass);
  try {
    return box_new(type, DatabaseContents{std::move(record)});
  } catch (const PyErrorSet&) {
    PyErr_Clear();
    throw InternalFailure("failed to allocate a Database object");
  }
}

}  // namespace lumra::py
