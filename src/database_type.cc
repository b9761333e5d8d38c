#include "src/types.h"

namespace lumra::py {

namespace {

// The engine record of one open collection moves in here.
struct DatabaseContents {};

PyTypeObject* g_type = nullptr;

}  // namespace

PyTypeObject* database_type() {
  if (g_type != nullptr) return g_type;
  PyType_Slot slots[] = {{0, nullptr}};
  PyTypeObject* type = make_type<DatabaseContents>(
      "Database",
      "Database(path, dim=None, metric=None, m=None, ef_construction=None, quantize=False)\n--\n\n", slots);
  return store_type(g_type, type);
}

}  // namespace lumra::py
