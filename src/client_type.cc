/*
 * Defines the Python Client type: an object holding a root directory, under which each collection
 * is a subdirectory named after it. Construction creates the directory tree. Each method binds its
 * arguments, validates the name, joins it to the root with collection_path and hands the path to
 * engine::Database, wrapping the result as a Python database object. Engine failures go through
 * unwrap and file-system failures through raise_io. Every entry point runs inside guard, so a
 * thrown failure becomes a Python exception. The type object is built once and cached in g_type.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/collection_name.h"
#include "core/engine/database.h"
#include "core/util/file_io.h"
#include "core/util/remove_tree.h"
#include "src/binder.h"
#include "src/convert.h"
#include "src/types.h"

namespace lumra::py {

namespace {

// A client holds only its directory path, exactly as given.
struct ClientContents {
  std::string path;
};

using engine::DbError;

constexpr const char* kClass = "Client";

PyTypeObject* g_type = nullptr;

// Gives access to self's ClientContents after checking self against the Client type.
Borrowed<ClientContents> borrow_client(PyObject* self) {
  return Borrowed<ClientContents>(self, require_type(client_type(), kClass), kClass);
}

// The collection called name: one more component under the client's path.
std::string collection_path(const std::string& root, const std::string& name) {
  // An empty root yields the bare name, and a trailing slash is not doubled: both "db/" and "db"
  // joined with "a" give "db/a".
  if (root.empty()) return name;
  if (root.back() == '/') return root + name;
  return root + "/" + name;
}

std::string checked_name(PyObject* o) {
  std::string name = arg_text(o, "name");
  unwrap(engine::validate_collection_name(name));
  return name;
}

[[noreturn]] void raise_io(const IoError& e) { raise_db_error(DbError::io(e)); }

// Anything at all at path, links followed; a status that cannot be read counts as nothing.
bool something_at(const std::string& path) {
  // A failed status read counts as absent. create_collection then goes ahead, and
  // delete_collection turns to clearing leftovers.
  auto status = file_status(path);
  return status.ok() && *status != FileStatus::NotFound;
}

PyRef wrap(engine::Result<std::shared_ptr<engine::Database>>&& opened) {
  return database_object_new(unwrap(std::move(opened)));
}

PyObject* client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature<1> sig{"Client.__new__()", {"path"}, 1};
  return guard<PyObject*>(nullptr, [&] {
    BoundArgs<1> a = bind(sig, args, kwargs);
    std::string path = arg_path(a[0], "path");
    // create_dir_all makes every missing directory on the path, and its failure raises an IO
    // DbError. The path is stored as given, not normalized.
    if (auto made = create_dir_all(path); !made.ok()) raise_io(made.error());
    return box_new(type, ClientContents{std::move(path)}).release();
  });
}

PyObject* create_collection(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature<6> sig{
      "Client.create_collection()", {"name", "dim", "metric", "m", "ef_construction", "quantize"}, 2};
  return method_entry(sig, args, nargs, kwnames, [&](BoundArgs<6>& a) {
    auto client = borrow_client(self);
    const std::string name_text = arg_text(a[0], "name");
    const uint64_t dim = arg_size(a[1], "dim");
    const std::optional<std::string> metric_text = arg_optional_text(a[2], "metric");
    const std::optional<uint64_t> m = arg_optional_size(a[3], "m");
    const std::optional<uint64_t> ef = arg_optional_size(a[4], "ef_construction");
    const bool quantize = arg_bool(a[5], "quantize", false);

    // Defaults are metric cosine, m 16, ef_construction 200 and quantize false. The parameters are
    // checked before the name is validated and before any path is touched.
    const index::Metric metric = metric_from_name(metric_text.value_or("cosine"));
    const engine::CreateOptions options{m.value_or(16), ef.value_or(200), quantize};
    check_creation_parameters(dim, options.m, options.ef_construction);
    unwrap(engine::validate_collection_name(name_text));
    const std::string path = collection_path(client->path, name_text);
    // This check is what makes creation strict; open_or_create alone would open an existing
    // collection.
    if (something_at(path)) raise_db_error(DbError::collection_exists(name_text));
    return wrap(engine::Database::open_or_create(path, dim, metric, options));
  });
}

PyObject* get_collection(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature<1> sig{"Client.get_collection()", {"name"}, 1};
  return method_entry(sig, args, nargs, kwnames, [&](BoundArgs<1>& a) {
    auto client = borrow_client(self);
    const std::string name = checked_name(a[0]);
    return wrap(engine::Database::open(collection_path(client->path, name)));
  });
}

PyObject* get_or_create_collection(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
  static const Signature<3> sig{"Client.get_or_create_collection()", {"name", "dim", "metric"}, 2};
  return method_entry(sig, args, nargs, kwnames, [&](BoundArgs<3>& a) {
    auto client = borrow_client(self);
    const std::string name_text = arg_text(a[0], "name");
    const uint64_t dim = arg_size(a[1], "dim");
    const std::optional<std::string> metric_text = arg_optional_text(a[2], "metric");
    const index::Metric metric = metric_from_name(metric_text.value_or("cosine"));
    // Here m and ef_construction are fixed and quantize is off. dim and these values are checked
    // even when the collection already exists.
    const engine::CreateOptions options{16, 200, false};
    check_creation_parameters(dim, options.m, options.ef_construction);
    unwrap(engine::validate_collection_name(name_text));
    const std::string path = collection_path(client->path, name_text);
    return wrap(engine::Database::open_or_create(path, dim, metric, options));
  });
}

PyObject* delete_collection(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature<1> sig{"Client.delete_collection()", {"name"}, 1};
  return method_entry(sig, args, nargs, kwnames, [&](BoundArgs<1>& a) {
    auto client = borrow_client(self);
    const std::string path = collection_path(client->path, checked_name(a[0]));
    // Returns False when nothing is at the path, after clearing any leftover, and True after the
    // collection is removed.
    if (!something_at(path)) {
      // A deletion cut short (by a power loss, say) left the tree under a
      // hidden name; the collection itself is already gone.
      if (auto cleared = remove_tree_leftover(path); !cleared.ok()) raise_io(cleared.error());
      return py_bool(false);
    }
    unwrap(engine::Database::remove_collection(path));
    return py_bool(true);
  });
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// The subdirectories of root (judged from the listing, links not followed) whose
// names are valid collection names and that hold something named as one of a
// collection's files (a collection never saved holds only its log), sorted by
// bytes. Any other name would be refused by every other method, as is the
// hidden tree a deletion cut short leaves behind.
std::vector<std::string> collection_names(const std::string& root) {
  // An unreadable root raises. errno is reset before each readdir because a null result alone does
  // not tell the end of the listing from an error.
  std::unique_ptr<DIR, DirCloser> dir(::opendir(root.c_str()));
  if (!dir) raise_io(IoError::from_errno(errno));
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) raise_io(IoError::from_errno(errno));
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = entry->d_type == DT_DIR;
    // When the listing gives no type, fstatat without following links decides, so a symlink to a
    // directory is skipped here as it is by DT_DIR. A failing fstatat counts as not a directory.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st;
      is_dir = ::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
               S_ISDIR(st.st_mode);
    }
    if (!is_dir || !engine::validate_collection_name(name).ok()) continue;
    const std::string dir = collection_path(root, name);
    const auto names_of_files = engine::collection_file_names();
    // A directory qualifies if stat, which follows links, succeeds for any one of the collection's
    // file names.
    const bool holds_files = std::any_of(names_of_files.begin(), names_of_files.end(), [&](std::string_view f) {
      struct stat st;
      return ::stat(collection_path(dir, std::string(f)).c_str(), &st) == 0;
    });
    if (holds_files) names.push_back(name);
  }
  // std::string compares by byte value, so the order does not depend on locale.
  std::sort(names.begin(), names.end());
  return names;
}

PyObject* list_collections(PyObject* self, PyObject*) {
  return guard<PyObject*>(nullptr, [&] {
    auto client = borrow_client(self);
    return py_str_list(collection_names(client->path)).release();
  });
}

// The fast-call methods are cast through a plain function pointer to PyCFunction because their
// signature differs from it. In each docstring, the part before "--" is the signature Python shows
// for the method.
PyMethodDef g_methods[] = {
    {"create_collection", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(create_collection)),
     METH_FASTCALL | METH_KEYWORDS,
     "create_collection($self, name, dim, metric=None, m=None, ef_construction=None, quantize=False)\n--\n\n"
     "Create a new collection. Fails if it already exists."},
    {"get_collection", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(get_collection)),
     METH_FASTCALL | METH_KEYWORDS, "get_collection($self, name)\n--\n\nGet an existing collection by name."},
    {"get_or_create_collection",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(get_or_create_collection)),
     METH_FASTCALL | METH_KEYWORDS,
     "get_or_create_collection($self, name, dim, metric=None)\n--\n\nGet or create a collection."},
    {"delete_collection", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(delete_collection)),
     METH_FASTCALL | METH_KEYWORDS,
     "delete_collection($self, name)\n--\n\nDelete a collection and all its data."},
    {"list_collections", list_collections, METH_NOARGS,
     "list_collections($self)\n--\n\nList all collection names."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject* client_type() {
  // The type is built on first use; store_type then keeps it in g_type for later calls.
  if (g_type != nullptr) return g_type;
  PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(client_new)},
      {Py_tp_methods, g_methods},
      {0, nullptr},
  };
  PyTypeObject* type = make_type<ClientContents>(kClass, "Client(path)\n--\n\n", slots);
  return store_type(g_type, type);
}

}  // namespace lumra::py
