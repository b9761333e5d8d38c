#include <string>

#include "src/types.h"

namespace lumra::py {

namespace {

// A client holds only its directory path.
struct ClientContents {
  std::string path;
};

PyTypeObject* g_type = nullptr;

}  // namespace

PyTypeObject* client_type() {
  if (g_type != nullptr) return g_type;
  PyType_Slot slots[] = {{0, nullptr}};
  PyTypeObject* type = make_type<ClientContents>("Client", "Client(path)\n--\n\n", slots);
  return store_type(g_type, type);
}

}  // namespace lumra::py
