// Compaction: the live entries rebuilt densely from slot 0 into a fresh index,
// id map, columns and metadata index, swapped in under the write locks. The
// log and the files are untouched: log records name ids, never slots.

#include <mutex>
#include <shared_mutex>
#include <unordered_set>

#include "core/engine/database.h"

namespace lumra::engine {

Result<void> Database::compact() {
  LUMRA_TRY(check_writable());
  {
    // Nothing to reclaim blocks no reader.
    std::shared_lock index_lock(index_mu_);
    if (index_.deleted_count() == 0) return {};
  }
  std::unique_lock id_map_lock(id_map_mu_);
  std::unique_lock index_lock(index_mu_);
  std::unique_lock ids_lock(ids_mu_);
  std::unique_lock metadata_lock(metadata_mu_);
  std::unique_lock metadata_index_lock(metadata_index_mu_);
  // Another compaction may have emptied the set between the two looks.
  if (index_.deleted_count() == 0) return {};

  // A live slot's new number is the count of live slots below it.
  constexpr uint32_t kGone = index::kNoEntryPoint;
  const size_t nodes = index_.node_count();
  LUMRA_CHECK(ids_.size() == nodes && metadata_.size() == nodes, "columns do not match the index");
  std::vector<uint32_t> renumbered(nodes, kGone);
  std::vector<float> live_rows;
  live_rows.reserve((nodes - index_.deleted_count()) * dim_);
  uint32_t next = 0;
  for (size_t i = 0; i < nodes; ++i) {
    const auto slot = static_cast<uint32_t>(i);
    if (index_.is_deleted(slot)) continue;
    renumbered[i] = next++;
    const std::span<const float> row = index_.get_vector(slot);
    live_rows.insert(live_rows.end(), row.begin(), row.end());
  }
  const size_t live = next;

  index::HnswIndex rebuilt(index_.dim(), index_.metric(), index_.m(), index_.ef_construction());
  if (live > 0) {
    const std::vector<uint32_t> slots = rebuilt.insert_batch(live_rows);
    LUMRA_CHECK(slots.size() == live && (slots.empty() || slots.front() == 0), "compaction slots are not dense");
  }
  live_rows = {};
  if (index_.is_quantized()) rebuilt.enable_quantization();

  IdMap id_map;
  id_map.reserve(live);
  std::vector<std::string> ids(live);
  std::vector<std::optional<JsonValue>> metadata(live);
  for (const auto& [id, old_slot] : id_map_) {
    if (old_slot >= nodes || renumbered[old_slot] == kGone) continue;
    const uint32_t slot = renumbered[old_slot];
    id_map.emplace(id, slot);
    ids[slot] = id;
    metadata[slot] = std::move(metadata_[old_slot]);
  }
  MetadataIndex metadata_index;
  metadata_index.rebuild(metadata, std::unordered_set<uint32_t>{});

  index_ = std::move(rebuilt);
  id_map_ = std::move(id_map);
  ids_ = std::move(ids);
  metadata_ = std::move(metadata);
  metadata_index_ = std::move(metadata_index);
  return {};
}

}  // namespace lumra::engine
