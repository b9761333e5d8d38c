/*
 * Gives the collection's write, search, read, statistics and compaction calls definitions that do
 * no work. Each call that returns a Result gives back the same io error from not_built().
 * list_ids, metric_code, count and stats return an empty list, zero or a default-built value, and
 * compact returns without changing anything.
 */
#include "core/engine/database.h"

namespace lumra::engine {

namespace {
// Builds the shared error as an io error of kind Other, so callers see ErrorKind::Io and a fixed
// message whatever call or arguments they used.
DbError not_built() { return DbError::io(IoError(IoErrorKind::Other, "operation not available yet")); }
}  // namespace

Result<void> Database::add(std::string, std::span<const float>, std::optional<JsonValue>) { return not_built(); }
Result<void> Database::upsert(std::string, std::span<const float>, std::optional<JsonValue>) { return not_built(); }
Result<void> Database::update(std::string, std::optional<std::span<const float>>, std::optional<JsonValue>) {
  return not_built();
}
Result<bool> Database::delete_id(std::string_view) { return not_built(); }
Result<uint64_t> Database::delete_many(std::span<const std::string>) { return not_built(); }
Result<void> Database::add_batch(BatchItems) { return not_built(); }
Result<void> Database::upsert_batch(BatchItems) { return not_built(); }
Result<std::vector<SearchHit>> Database::search(std::span<const float>, size_t, std::optional<size_t>, const Filter*,
                                                std::optional<float>) const {
  return not_built();
}
Result<std::vector<std::vector<SearchHit>>> Database::search_many(const Rows&, size_t, std::optional<size_t>,
                                                                  const Filter*, std::optional<float>) const {
  return not_built();
}
Result<Entry> Database::get_entry(std::string_view) const { return not_built(); }
std::vector<std::string> Database::list_ids() const { return {}; }
uint8_t Database::metric_code() const { return 0; }
uint64_t Database::count(const Filter*) const { return 0; }
DatabaseStats Database::stats() const { return {}; }
void Database::compact() {}

}  // namespace lumra::engine
