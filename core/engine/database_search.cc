// Nearest-neighbour searches over one collection, alone and in batches on the
// worker pool. Searches hold the index, ids and metadata read locks from the
// index search until their rows are built, so they never see a half-done write.
// A filtered search also holds the metadata-index read lock that long, so that
// it reads the index's own candidate set rather than a copy made per query;
// every writer of that index holds the metadata write lock first, so this
// keeps out no writer the search did not keep out already.

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include "core/engine/database.h"
#include "core/index/thread_pool.h"

namespace lumra::engine {

namespace {

constexpr size_t kMaxSize = std::numeric_limits<size_t>::max();

// The beam asked of the index: ef_search as given, else
// max(200, k + floor(10 sqrt k)), saturating instead of wrapping.
size_t beam_width(size_t k, std::optional<size_t> ef_search) {
  if (ef_search) return *ef_search;
  const double t = 10.0 * std::sqrt(static_cast<double>(k));
  const size_t extra = t >= 0x1p64 ? kMaxSize : static_cast<size_t>(t);
  size_t x = 0;
  if (__builtin_add_overflow(k, extra, &x)) x = kMaxSize;
  return x > 200 ? x : 200;
}

// Rows for the candidates that pass max_distance, with copies of their ids and
// metadata. A NaN on either side of the bound drops the candidate.
std::vector<SearchHit> collect_search_hits(const std::vector<index::Candidate>& candidates,
                                           std::optional<float> max_distance, const std::vector<std::string>& ids,
                                           const std::vector<std::optional<JsonValue>>& metadata) {
  std::vector<SearchHit> hits;
  hits.reserve(candidates.size());
  for (const index::Candidate& c : candidates) {
    if (max_distance && !(c.distance <= *max_distance)) continue;
    LUMRA_CHECK(c.slot < ids.size() && c.slot < metadata.size(), "search hit outside the columns");
    hits.push_back(SearchHit{ids[c.slot], c.distance, metadata[c.slot]});
  }
  return hits;
}

// Whether the metadata index answers filter with exactly the live slots that
// satisfy it. An equality or $in set holds the slots whose field equals one of
// the filter's scalar values under the filter's own equality (values it
// cannot index add no slot, and a slot they would match fails membership
// anyway), and an And of such conditions is their intersection.
bool answered_exactly(const Filter& filter) {
  switch (filter.kind()) {
    case Filter::Kind::Eq:
    case Filter::Kind::In:
      return true;
    case Filter::Kind::And:
      return std::all_of(filter.members().begin(), filter.members().end(), answered_exactly);
    default:
      return false;
  }
}

// The admission test of a filtered search: membership in the candidate set
// when the metadata index gave one, then the filter on the slot's metadata,
// which an exact set makes redundant (testing it costs more than scoring the
// slot's row).
struct Admission {
  const SlotSet* allowed;  // null: the metadata index gave no answer
  const Filter& filter;
  const std::vector<std::optional<JsonValue>>& metadata;
  bool exact = allowed != nullptr && answered_exactly(filter);

  bool operator()(uint32_t slot) const {
    if (allowed && !allowed->contains(slot)) return false;
    if (exact) return true;
    LUMRA_CHECK(slot < metadata.size(), "metadata slot out of range");
    return filter.matches(metadata[slot]);
  }
};

// The filtered index search; a candidate set tells the index which slots may
// pass, so that it can score a small set exactly rather than walk for it.
std::vector<index::Candidate> search_admitted(const index::HnswIndex& index, std::span<const float> query, size_t k,
                                              size_t ef, const Admission& admit) {
  if (admit.allowed != nullptr) return index.search_filtered(query, k, ef, *admit.allowed, admit);
  return index.search_filtered(query, k, ef, admit);
}

// The first query whose length is not dim, as the error to report; else
// checks that the block holds exactly the rows.
std::optional<DbError> check_queries(const Rows& queries, size_t dim) {
  for (size_t len : queries.lengths) {
    if (len != dim) return DbError::dimension_mismatch(dim, len);
  }
  size_t total = 0;
  LUMRA_CHECK(!__builtin_mul_overflow(queries.size(), dim, &total) && total == queries.floats.size(),
              "query block does not hold its rows");
  return std::nullopt;
}

// Runs fn(i) for every query i on the worker pool; a single query runs here.
template <class Fn>
void for_each_query(size_t n, Fn&& fn) {
  if (n == 1) {
    fn(size_t{0});
    return;
  }
  index::ThreadPool::global().parallel_for(n, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) fn(i);
  });
}

}  // namespace

Result<std::vector<SearchHit>> Database::search(std::span<const float> query, size_t k,
                                                std::optional<size_t> ef_search, const Filter* filter,
                                                std::optional<float> max_distance) const {
  if (query.size() != dim_) return DbError::dimension_mismatch(dim_, query.size());
  std::shared_lock index_lock(index_mu_);
  std::shared_lock ids_lock(ids_mu_);
  std::shared_lock metadata_lock(metadata_mu_);
  const size_t ef = beam_width(k, ef_search);
  if (filter == nullptr) return collect_search_hits(index_.search(query, k, ef), max_distance, ids_, metadata_);

  std::shared_lock metadata_index_lock(metadata_index_mu_);
  const CandidateView allowed = metadata_index_.candidate_view(*filter);
  const Admission admit{allowed.get(), *filter, metadata_};
  return collect_search_hits(search_admitted(index_, query, k, ef, admit), max_distance, ids_, metadata_);
}

Result<std::vector<std::vector<SearchHit>>> Database::search_many(const Rows& queries, size_t k,
                                                                  std::optional<size_t> ef_search,
                                                                  const Filter* filter,
                                                                  std::optional<float> max_distance) const {
  if (auto bad = check_queries(queries, dim_)) return std::move(*bad);
  const size_t n = queries.size();
  const auto query = [&](size_t i) { return queries.floats.subspan(i * dim_, dim_); };

  std::shared_lock index_lock(index_mu_);
  std::shared_lock ids_lock(ids_mu_);
  std::shared_lock metadata_lock(metadata_mu_);
  const size_t ef = beam_width(k, ef_search);
  std::vector<std::vector<SearchHit>> results(n);

  if (filter == nullptr) {
    // Each worker builds its queries' rows too (the read locks cover it), so
    // no copy of ids and metadata is left to one thread; an empty graph
    // answers without the pool.
    if (index_.entry_point() != index::kNoEntryPoint) {
      for_each_query(n, [&](size_t i) {
        results[i] = collect_search_hits(index_.search(query(i), k, ef), max_distance, ids_, metadata_);
      });
    }
    return results;
  }

  std::shared_lock metadata_index_lock(metadata_index_mu_);
  const CandidateView allowed = metadata_index_.candidate_view(*filter);
  const Admission admit{allowed.get(), *filter, metadata_};
  for_each_query(n, [&](size_t i) {
    results[i] = collect_search_hits(search_admitted(index_, query(i), k, ef, admit), max_distance, ids_, metadata_);
  });
  return results;
}

}  // namespace lumra::engine
