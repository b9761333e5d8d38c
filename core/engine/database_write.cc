// Single and batch writes. Every write checks its arguments, appends its log
// records, and only then changes memory; once the log holds a change, nothing
// can fail but a broken invariant.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/engine/database.h"
#include "core/engine/json_reader.h"
#include "core/engine/slot_limit.h"
#include "core/util/utf8.h"

namespace lumra::engine {

namespace {

std::atomic<uint64_t> g_slot_limit_for_testing{0};

DbError no_free_slot(uint64_t node_count, uint64_t wanted) {
  return DbError::io(IoError(IoErrorKind::Other, "collection is full: " + std::to_string(node_count) +
                                                     " slots in use, " + std::to_string(wanted) +
                                                     " more asked for, at most 4294967295 in all"));
}

std::vector<float> copy_of(std::span<const float> v) { return {v.begin(), v.end()}; }

// The log and the graph file keep ids and metadata as text that their readers
// check, so a write takes only what reads back as itself: an id in UTF-8, and
// metadata with UTF-8 strings and keys, finite floats and no deeper nesting
// than the JSON reader allows. The message never echoes the bytes refused.
std::optional<DbError> unstorable_metadata(const std::optional<JsonValue>& metadata) {
  if (!metadata) return std::nullopt;
  std::optional<std::string> fault = json_round_trip_fault(*metadata, JsonCursor::kMaxDepth);
  if (!fault) return std::nullopt;
  return DbError::corrupt_data("invalid metadata: " + *fault);
}

std::optional<DbError> unstorable_id(std::string_view id) {
  std::optional<IoError> bad = check_utf8(id);
  if (!bad) return std::nullopt;
  return DbError::corrupt_data("invalid id: " + bad->text());
}

std::optional<DbError> unstorable(std::string_view id, const std::optional<JsonValue>& metadata) {
  if (auto bad = unstorable_id(id)) return bad;
  return unstorable_metadata(metadata);
}

// The first item of a batch that cannot be stored, as the error to report.
std::optional<DbError> first_unstorable_item(const BatchItems& items) {
  for (size_t i = 0; i < items.ids.size(); ++i) {
    if (auto bad = unstorable_id(items.ids[i])) return bad;
    if (items.metadata.empty()) continue;
    if (auto bad = unstorable_metadata(items.metadata[i])) return bad;
  }
  return std::nullopt;
}

// The caller's contract for a batch: one id per row, the metadata list empty or
// one per id, and a block holding exactly the rows' floats.
void check_batch_shape(const BatchItems& items) {
  LUMRA_CHECK(items.ids.size() == items.vectors.size(), "batch ids and vectors differ in number");
  LUMRA_CHECK(items.metadata.empty() || items.metadata.size() == items.ids.size(),
              "batch metadata and ids differ in number");
  size_t total = 0;
  for (size_t len : items.vectors.lengths) {
    LUMRA_CHECK(!__builtin_add_overflow(total, len, &total), "batch rows overflow");
  }
  LUMRA_CHECK(total == items.vectors.floats.size(), "batch block does not hold its rows");
}

// The first row whose length is not dim, as the error to report.
std::optional<DbError> first_bad_row(const Rows& rows, size_t dim) {
  for (size_t len : rows.lengths) {
    if (len != dim) return DbError::dimension_mismatch(dim, len);
  }
  return std::nullopt;
}

// Takes item i's metadata out of the batch (none when the batch has none).
std::optional<JsonValue> take_metadata(BatchItems& items, size_t i) {
  return items.metadata.empty() ? std::nullopt : std::move(items.metadata[i]);
}

std::optional<JsonValue>& metadata_of(WalRecord& record) { return std::get<WalRecord::Insert>(record.body).metadata; }

}  // namespace

bool new_slots_fit(uint64_t node_count, uint64_t wanted) {
  uint64_t limit = g_slot_limit_for_testing.load(std::memory_order_relaxed);
  if (limit == 0) limit = index::kNoEntryPoint;  // slots 0 .. 0xFFFFFFFE
  return node_count <= limit && wanted <= limit - node_count;
}

void set_slot_limit_for_testing(uint64_t limit) { g_slot_limit_for_testing.store(limit, std::memory_order_relaxed); }

void Database::store_new_entry(uint32_t slot, std::string id, std::optional<JsonValue> metadata) {
  const size_t cover = static_cast<size_t>(slot) + 1;
  if (ids_.size() < cover) ids_.resize(cover);
  if (metadata_.size() < cover) metadata_.resize(cover);
  metadata_index_.add(slot, metadata);
  metadata_[slot] = std::move(metadata);
  ids_[slot] = id;
  id_map_.insert_or_assign(std::move(id), slot);
}

void Database::replace_metadata(uint32_t slot, std::optional<JsonValue> metadata) {
  LUMRA_CHECK(slot < metadata_.size(), "metadata slot out of range");
  metadata_index_.remove(slot, metadata_[slot]);
  metadata_index_.add(slot, metadata);
  metadata_[slot] = std::move(metadata);
}

void Database::clear_entry(uint32_t slot) {
  LUMRA_CHECK(slot < ids_.size() && slot < metadata_.size(), "entry slot out of range");
  index_.mark_deleted(slot);
  ids_[slot] = std::string();
  metadata_index_.remove(slot, metadata_[slot]);
  metadata_[slot].reset();
}

Result<void> Database::add(std::string id, std::span<const float> vector, std::optional<JsonValue> metadata) {
  LUMRA_TRY(check_writable());
  if (vector.size() != dim_) return DbError::dimension_mismatch(dim_, vector.size());
  if (auto bad = unstorable(id, metadata)) return std::move(*bad);
  std::unique_lock id_map_lock(id_map_mu_);
  if (id_map_.contains(std::string_view(id))) return DbError::already_exists(std::move(id));
  return write_entry_locked(std::move(id), vector, std::move(metadata));
}

Result<void> Database::upsert(std::string id, std::span<const float> vector, std::optional<JsonValue> metadata) {
  LUMRA_TRY(check_writable());
  if (vector.size() != dim_) return DbError::dimension_mismatch(dim_, vector.size());
  if (auto bad = unstorable(id, metadata)) return std::move(*bad);
  std::unique_lock id_map_lock(id_map_mu_);
  return write_entry_locked(std::move(id), vector, std::move(metadata));
}

Result<void> Database::write_entry_locked(std::string id, std::span<const float> vector,
                                          std::optional<JsonValue> metadata) {
  const auto found = id_map_.find(std::string_view(id));
  if (found == id_map_.end()) {
    std::shared_lock index_lock(index_mu_);
    if (!new_slots_fit(index_.node_count(), 1)) return no_free_slot(index_.node_count(), 1);
  }
  WalRecord record(WalRecord::Insert{id, copy_of(vector), std::move(metadata)});
  {
    std::lock_guard wal_lock(wal_mu_);
    LUMRA_TRY(wal_.append(record));
  }
  std::unique_lock index_lock(index_mu_);
  if (found != id_map_.end()) {
    const uint32_t slot = found->second;
    index_.update_vector(slot, vector);
    std::unique_lock metadata_lock(metadata_mu_);
    std::unique_lock metadata_index_lock(metadata_index_mu_);
    replace_metadata(slot, std::move(metadata_of(record)));
    return {};
  }
  const uint32_t slot = index_.add(vector);
  std::unique_lock ids_lock(ids_mu_);
  std::unique_lock metadata_lock(metadata_mu_);
  std::unique_lock metadata_index_lock(metadata_index_mu_);
  store_new_entry(slot, std::move(id), std::move(metadata_of(record)));
  return {};
}

Result<void> Database::update(std::string id, std::optional<std::span<const float>> vector,
                              std::optional<JsonValue> metadata) {
  LUMRA_TRY(check_writable());
  std::unique_lock id_map_lock(id_map_mu_);
  const auto found = id_map_.find(std::string_view(id));
  if (found == id_map_.end()) return DbError::not_found(std::move(id));
  if (vector && vector->size() != dim_) return DbError::dimension_mismatch(dim_, vector->size());
  if (auto bad = unstorable_metadata(metadata)) return std::move(*bad);
  const uint32_t slot = found->second;

  WalRecord::Update change{std::move(id), std::nullopt, MetadataChange::Unchanged, JsonValue()};
  if (vector) change.vector = copy_of(*vector);
  if (metadata) {
    change.metadata_change = MetadataChange::Replaced;
    change.metadata = std::move(*metadata);
  }
  WalRecord record(std::move(change));
  {
    std::lock_guard wal_lock(wal_mu_);
    LUMRA_TRY(wal_.append(record));
  }
  auto& logged = std::get<WalRecord::Update>(record.body);
  if (vector) {
    std::unique_lock index_lock(index_mu_);
    index_.update_vector(slot, *vector);
  }
  if (logged.metadata_change == MetadataChange::Replaced) {
    std::unique_lock metadata_lock(metadata_mu_);
    std::unique_lock metadata_index_lock(metadata_index_mu_);
    replace_metadata(slot, std::move(logged.metadata));
  }
  return {};
}

// The id-map write lock is held until the tombstone is complete: released any
// earlier, a compaction or save could run against an id-less live slot.
Result<bool> Database::delete_id(std::string_view id) {
  LUMRA_TRY(check_writable());
  std::unique_lock id_map_lock(id_map_mu_);
  const auto found = id_map_.find(id);
  if (found == id_map_.end()) return false;
  {
    std::lock_guard wal_lock(wal_mu_);
    LUMRA_TRY(wal_.append(WalRecord(WalRecord::Delete{std::string(id)})));
  }
  const uint32_t slot = found->second;
  id_map_.erase(found);
  std::unique_lock index_lock(index_mu_);
  std::unique_lock ids_lock(ids_mu_);
  std::unique_lock metadata_lock(metadata_mu_);
  std::unique_lock metadata_index_lock(metadata_index_mu_);
  clear_entry(slot);
  return true;
}

Result<uint64_t> Database::delete_many(std::span<const std::string> ids) {
  LUMRA_TRY(check_writable());
  std::unique_lock id_map_lock(id_map_mu_);
  std::lock_guard wal_lock(wal_mu_);
  std::unique_lock index_lock(index_mu_);
  std::unique_lock ids_lock(ids_mu_);
  std::unique_lock metadata_lock(metadata_mu_);
  std::unique_lock metadata_index_lock(metadata_index_mu_);
  // Every present id is logged in one all-or-nothing append before any entry
  // goes, so neither a failure nor a crash leaves part of the call applied.
  std::vector<WalRecord> records;
  {
    std::unordered_set<std::string_view, IdHash, IdEq> seen;
    for (const std::string& id : ids) {
      if (id_map_.contains(std::string_view(id)) && seen.insert(id).second) records.emplace_back(WalRecord::Delete{id});
    }
  }
  LUMRA_TRY(wal_.append_all(records));
  for (const WalRecord& record : records) {
    const auto found = id_map_.find(std::string_view(std::get<WalRecord::Delete>(record.body).id));
    LUMRA_CHECK(found != id_map_.end(), "a logged delete names a live id");
    const uint32_t slot = found->second;
    id_map_.erase(found);
    clear_entry(slot);
  }
  return records.size();
}

// The whole batch goes to the log in one all-or-nothing append, so a failure
// leaves no prefix of it to be replayed.
Result<void> Database::add_batch(BatchItems items) {
  LUMRA_TRY(check_writable());
  check_batch_shape(items);
  if (auto bad = first_bad_row(items.vectors, dim_)) return std::move(*bad);
  if (auto bad = first_unstorable_item(items)) return std::move(*bad);
  const size_t n = items.ids.size();
  if (n == 0) return {};

  std::unique_lock id_map_lock(id_map_mu_);
  {
    std::unordered_set<std::string_view, IdHash, IdEq> seen;
    seen.reserve(n);
    for (const std::string& id : items.ids) {
      if (id_map_.contains(std::string_view(id)) || !seen.insert(id).second) return DbError::already_exists(id);
    }
  }
  {
    std::shared_lock index_lock(index_mu_);
    if (!new_slots_fit(index_.node_count(), n)) return no_free_slot(index_.node_count(), n);
  }
  std::vector<WalRecord> records;
  records.reserve(n);
  const float* row = items.vectors.floats.data();
  for (size_t i = 0; i < n; ++i, row += dim_) {
    records.emplace_back(WalRecord::Insert{items.ids[i], std::vector<float>(row, row + dim_), take_metadata(items, i)});
  }
  {
    std::lock_guard wal_lock(wal_mu_);
    LUMRA_TRY(wal_.append_all(records));
  }
  std::unique_lock index_lock(index_mu_);
  const std::vector<uint32_t> slots = index_.insert_batch(items.vectors.floats);
  LUMRA_CHECK(slots.size() == n, "batch insert returned the wrong number of slots");
  std::unique_lock ids_lock(ids_mu_);
  std::unique_lock metadata_lock(metadata_mu_);
  std::unique_lock metadata_index_lock(metadata_index_mu_);
  for (size_t i = 0; i < n; ++i) store_new_entry(slots[i], std::move(items.ids[i]), std::move(metadata_of(records[i])));
  return {};
}

Result<void> Database::upsert_batch(BatchItems items) {
  LUMRA_TRY(check_writable());
  check_batch_shape(items);
  if (auto bad = first_bad_row(items.vectors, dim_)) return std::move(*bad);
  if (auto bad = first_unstorable_item(items)) return std::move(*bad);
  const size_t n = items.ids.size();
  if (n == 0) return {};

  std::unique_lock id_map_lock(id_map_mu_);
  // Each item's slot when its id is live; for a new id, whether this is the
  // id's last item (only that one is inserted).
  constexpr uint32_t kNew = index::kNoEntryPoint;
  std::vector<uint32_t> present(n, kNew);
  std::vector<char> inserted(n, 0);
  size_t new_count = 0;
  {
    std::unordered_map<std::string_view, size_t, IdHash, IdEq> last_new;
    for (size_t i = 0; i < n; ++i) {
      const auto found = id_map_.find(std::string_view(items.ids[i]));
      if (found != id_map_.end()) {
        present[i] = found->second;
      } else {
        last_new.insert_or_assign(std::string_view(items.ids[i]), i);
      }
    }
    for (const auto& [id, i] : last_new) inserted[i] = 1;
    new_count = last_new.size();
  }
  if (new_count > 0) {
    std::shared_lock index_lock(index_mu_);
    if (!new_slots_fit(index_.node_count(), new_count)) return no_free_slot(index_.node_count(), new_count);
  }

  std::vector<WalRecord> records;
  records.reserve(n);
  const float* rows = items.vectors.floats.data();
  for (size_t i = 0; i < n; ++i) {
    const float* row = rows + i * dim_;
    records.emplace_back(WalRecord::Insert{items.ids[i], std::vector<float>(row, row + dim_), take_metadata(items, i)});
  }
  {
    std::lock_guard wal_lock(wal_mu_);
    LUMRA_TRY(wal_.append_all(records));
  }

  const bool any_present = new_count < n;
  if (any_present) {
    // In item order, so a live id given twice ends with its last item.
    {
      std::unique_lock index_lock(index_mu_);
      for (size_t i = 0; i < n; ++i) {
        if (present[i] != kNew) index_.update_vector(present[i], {rows + i * dim_, dim_});
      }
    }
    std::unique_lock metadata_lock(metadata_mu_);
    std::unique_lock metadata_index_lock(metadata_index_mu_);
    for (size_t i = 0; i < n; ++i) {
      if (present[i] != kNew) replace_metadata(present[i], std::move(metadata_of(records[i])));
    }
  }
  if (new_count == 0) return {};

  // The new items' rows, in item order; the caller's block itself when every
  // item is a new, distinct id.
  std::vector<size_t> order;
  order.reserve(new_count);
  for (size_t i = 0; i < n; ++i) {
    if (inserted[i]) order.push_back(i);
  }
  std::vector<float> gathered;
  std::span<const float> block = items.vectors.floats;
  if (new_count < n) {
    gathered.resize(new_count * dim_);
    for (size_t j = 0; j < new_count; ++j) {
      std::copy_n(rows + order[j] * dim_, dim_, gathered.data() + j * dim_);
    }
    block = gathered;
  }
  std::unique_lock index_lock(index_mu_);
  const std::vector<uint32_t> slots = index_.insert_batch(block);
  LUMRA_CHECK(slots.size() == new_count, "batch insert returned the wrong number of slots");
  std::unique_lock ids_lock(ids_mu_);
  std::unique_lock metadata_lock(metadata_mu_);
  std::unique_lock metadata_index_lock(metadata_index_mu_);
  for (size_t j = 0; j < new_count; ++j) {
    const size_t i = order[j];
    store_new_entry(slots[j], std::move(items.ids[i]), std::move(metadata_of(records[i])));
  }
  return {};
}

}  // namespace lumra::engine
