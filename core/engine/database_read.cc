// Reads by id, the id list, counts, the statistics and the thin readers of a
// collection. None of them changes anything; all take read locks only, in the
// global order, each either waiting for it or, told not to, giving up at once.

#include <algorithm>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include "core/engine/database.h"

namespace lumra::engine {

// Each blocking form passes LockWait::Block, which waits for every lock it asks for, so the
// optional overload always returns a value and value() unwraps it; the same holds for each
// one-line reader below.
Result<Entry> Database::get_entry(std::string_view id) const { return get_entry(id, LockWait::Block).value(); }

std::vector<std::string> Database::list_ids() const { return list_ids(LockWait::Block).value(); }

uint8_t Database::metric_code() const { return metric_code(LockWait::Block).value(); }

uint64_t Database::count(const Filter* filter) const { return count(filter, LockWait::Block).value(); }

DatabaseStats Database::stats() const { return stats(LockWait::Block).value(); }

Metric Database::metric() const { return metric(LockWait::Block).value(); }

bool Database::contains(std::string_view id) const { return contains(id, LockWait::Block).value(); }

uint64_t Database::live_count() const { return live_count(LockWait::Block).value(); }

uint64_t Database::total_slots() const { return total_slots(LockWait::Block).value(); }

uint64_t Database::deleted_count() const { return deleted_count(LockWait::Block).value(); }

bool Database::quantized_search() const { return quantized_search(LockWait::Block).value(); }

std::optional<Result<Entry>> Database::get_entry(std::string_view id, LockWait wait) const {
  // The id-map read lock is held throughout, so no compaction can renumber the
  // slot between the lookup and the copies.
  const std::shared_lock id_map_lock = read_lock(id_map_mu_, wait);
  // An empty optional means only that a lock was not taken under a non-blocking wait; an id that
  // is absent is a real answer, returned as a not_found Result.
  if (!id_map_lock.owns_lock()) return std::nullopt;
  const auto found = id_map_.find(id);
  if (found == id_map_.end()) return Result<Entry>(DbError::not_found(std::string(id)));
  const uint32_t slot = found->second;
  Entry entry;
  {
    // Locks are taken in the global order: id map, then index, then metadata. The index lock is
    // dropped at the end of this block, before the metadata lock is asked for, while the id-map
    // lock still pins the slot.
    const std::shared_lock index_lock = read_lock(index_mu_, wait);
    if (!index_lock.owns_lock()) return std::nullopt;
    // A slot the id map names but the index lacks is reported as corrupt data, not as a failed
    // check.
    if (slot >= index_.node_count()) return Result<Entry>(DbError::corrupt_data("vector slot missing"));
    const std::span<const float> row = index_.get_vector(slot);
    entry.vector.assign(row.begin(), row.end());
  }
  const std::shared_lock metadata_lock = read_lock(metadata_mu_, wait);
  if (!metadata_lock.owns_lock()) return std::nullopt;
  LUMRA_CHECK(slot < metadata_.size(), "metadata slot out of range");
  entry.metadata = metadata_[slot];
  return Result<Entry>(std::move(entry));
}

std::optional<std::vector<std::string>> Database::list_ids(LockWait wait) const {
  return read_locked(id_map_mu_, wait, [&] {
    std::vector<std::string> out;
    // An empty map returns at once without reserving; otherwise at least 4 entries are reserved,
    // so 2 ids still reserve 4.
    if (id_map_.empty()) return out;
    out.reserve(std::max<size_t>(4, id_map_.size()));
    for (const auto& [id, slot] : id_map_) out.push_back(id);
    return out;
  });
}

std::optional<uint8_t> Database::metric_code(LockWait wait) const {
  // The metric enum's underlying value, narrowed to one byte.
  return read_locked(index_mu_, wait, [&] { return static_cast<uint8_t>(index_.metric()); });
}

// With a filter, the candidate set and the count are computed under the index,
// metadata and metadata-index read locks together: a compaction in between
// would otherwise renumber the slots the set names.
std::optional<uint64_t> Database::count(const Filter* filter, LockWait wait) const {
  const std::shared_lock index_lock = read_lock(index_mu_, wait);
  if (!index_lock.owns_lock()) return std::nullopt;
  // An unfiltered count comes from the index alone, and the metadata locks are never taken.
  if (filter == nullptr) return index_.live_count();
  const std::shared_lock metadata_lock = read_lock(metadata_mu_, wait);
  const std::shared_lock metadata_index_lock = read_lock(metadata_index_mu_, wait);
  // Both locks are asked for before either is checked; if one was not taken, the other is released
  // when the function returns.
  if (!metadata_lock.owns_lock() || !metadata_index_lock.owns_lock()) return std::nullopt;
  // Read in place: the metadata-index lock is held for the whole count.
  const CandidateView view = metadata_index_.candidate_view(*filter);
  const SlotSet* allowed = view.get();
  const auto counts = [&](uint32_t slot) {
    // Deleted slots are skipped even when the set names them, and the filter is always tested
    // again, so a set that names more slots than match still gives an exact count.
    if (index_.is_deleted(slot)) return false;
    LUMRA_CHECK(slot < metadata_.size(), "metadata slot out of range");
    return filter->matches(metadata_[slot]);
  };
  uint64_t n = 0;
  if (allowed) {
    for (uint32_t slot : *allowed) n += counts(slot) ? 1 : 0;
  } else {
    const size_t nodes = index_.node_count();
    // With 10 nodes of which 2 are deleted, the filter is tested 8 times.
    for (size_t slot = 0; slot < nodes; ++slot) n += counts(static_cast<uint32_t>(slot)) ? 1 : 0;
  }
  return n;
}

std::optional<DatabaseStats> Database::stats(LockWait wait) const {
  const std::shared_lock index_lock = read_lock(index_mu_, wait);
  if (!index_lock.owns_lock()) return std::nullopt;
  DatabaseStats s;
  s.num_deleted = index_.deleted_count();
  s.uses_quantized_search = index_.is_quantized();
  const size_t nodes = index_.node_count();
  // With no nodes, only the deleted count and the quantized flag are filled; every other field
  // keeps its default.
  if (nodes == 0) return s;

  // The read lock excludes every writer, so the lists are read without their mutexes.
  uint64_t total = 0;
  uint64_t largest = 0;
  uint64_t smallest = std::numeric_limits<uint64_t>::max();
  uint64_t graph_entries = 0;
  for (size_t i = 0; i < nodes; ++i) {
    const auto slot = static_cast<uint32_t>(i);
    const size_t level = index_.level(slot);
    // Graph entries count the neighbours of every node, deleted ones included, on each layer from
    // 0 to its level.
    for (size_t layer = 0; layer <= level; ++layer) graph_entries += index_.neighbors(slot, layer).size();
    // Degree figures cover live slots only, on layer 0.
    if (index_.is_deleted(slot)) continue;
    const uint64_t degree = index_.neighbors(slot, 0).size();
    total += degree;
    largest = std::max(largest, degree);
    smallest = std::min(smallest, degree);
  }
  const uint64_t live = index_.live_count();
  s.num_vectors = live;
  s.avg_degree_layer0 = live == 0 ? 0.0 : static_cast<double>(total) / static_cast<double>(live);
  s.max_degree_layer0 = largest;
  // smallest starts at the largest uint64_t; when no slot is live it would stay there, so 0 is
  // reported instead.
  s.min_degree_layer0 = live == 0 ? 0 : smallest;
  s.num_layers = static_cast<uint64_t>(index_.max_level()) + 1;
  // Four bytes per stored float, and four per neighbour entry for the graph.
  s.memory_vectors_bytes = 4 * static_cast<uint64_t>(index_.vector_store().float_count());
  s.memory_graph_bytes = 4 * graph_entries;
  if (const auto& codes = index_.quantized()) {
    // Eight bytes for each quantizer dimension plus the code bytes; at dim 128 with 1,000 code
    // bytes that is 2,024.
    s.memory_quantized_bytes = 8 * static_cast<uint64_t>(codes->quantizer.dim) + codes->codes.size();
  }
  // The live count is used, not the node count, so deleted slots do not keep a collection off the
  // exact scan.
  s.uses_brute_force = index::detail::below_exact_scan_threshold(live, index_.dim());
  return s;
}

std::optional<Metric> Database::metric(LockWait wait) const {
  return read_locked(index_mu_, wait, [&] { return index_.metric(); });
}

std::optional<bool> Database::contains(std::string_view id, LockWait wait) const {
  // Only the id map is read, under its own lock.
  return read_locked(id_map_mu_, wait, [&] { return id_map_.find(id) != id_map_.end(); });
}

std::optional<uint64_t> Database::live_count(LockWait wait) const {
  return read_locked(index_mu_, wait, [&] { return uint64_t{index_.live_count()}; });
}

std::optional<uint64_t> Database::total_slots(LockWait wait) const {
  return read_locked(index_mu_, wait, [&] { return uint64_t{index_.node_count()}; });
}

std::optional<uint64_t> Database::deleted_count(LockWait wait) const {
  return read_locked(index_mu_, wait, [&] { return uint64_t{index_.deleted_count()}; });
}

std::optional<bool> Database::quantized_search(LockWait wait) const {
  return read_locked(index_mu_, wait, [&] { return index_.is_quantized(); });
}

}  // namespace lumra::engine
