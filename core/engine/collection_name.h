#pragma once

#include <string_view>

#include "core/engine/db_error.h"

namespace lumra::engine {

// Succeeds when name may be used as one directory name directly under a client's directory;
// otherwise returns DbError::InvalidCollectionName. Looks at the text only, never the file system.
Result<void> validate_collection_name(std::string_view name);

}  // namespace lumra::engine
