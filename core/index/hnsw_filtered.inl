// The filtered search; included at the end of hnsw_index.h.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "core/util/check.h"

namespace lumra::index {
namespace detail {

// a * b, or the largest size when the product does not fit.
inline size_t saturating_mul(size_t a, size_t b) {
  size_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<size_t>::max() : product;
}

// Whether live_count * dim lies below the exact-scan threshold.
inline bool below_exact_scan_threshold(uint64_t live_count, size_t dim) {
  return saturating_mul(static_cast<size_t>(live_count), dim) < kExactScanThreshold;
}

// Every exact scan starts here: it prints the one-time hint when it is due.
void begin_exact_scan();

// Cuts candidates to the k nearest and sorts them ascending by distance, NaN
// last; equal distances keep ascending slot order.
void keep_nearest(std::vector<Candidate>& candidates, size_t k);

}  // namespace detail

template <class Admit>
std::vector<Candidate> HnswIndex::search_filtered(std::span<const float> query, size_t k, size_t ef_search,
                                                  Admit&& admit) const {
  LUMRA_CHECK(query.size() == dim_, "query dimension mismatch");
  if (entry_point_ == kNoEntryPoint) return {};

  if (detail::below_exact_scan_threshold(live_count(), query.size())) {
    detail::begin_exact_scan();
    const size_t n = graph_.node_count();
    std::vector<Candidate> scored;
    scored.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      const auto slot = static_cast<uint32_t>(i);  // the node count fits u32 slots
      if (is_deleted(slot) || !admit(slot)) continue;
      scored.push_back({slot, distance(query, get_vector(slot), metric_)});
    }
    detail::keep_nearest(scored, k);
    return scored;
  }

  // The filter runs on the beam's output only, so the beam is widened to
  // leave room for rejected slots.
  const size_t ef = std::max(ef_search, detail::saturating_mul(4, k));
  const bool sq8 = quantized_.has_value();
  std::vector<Candidate> beam = layer0_beam(query, ef);

  size_t kept = 0;
  for (const Candidate& c : beam) {
    if (is_deleted(c.slot) || !admit(c.slot)) continue;
    Candidate survivor = c;
    if (sq8) survivor.distance = distance(query, get_vector(c.slot), metric_);
    beam[kept++] = survivor;
  }
  beam.resize(kept);
  if (sq8 && beam.size() >= 2) {
    std::stable_sort(beam.begin(), beam.end(),
                     [](const Candidate& a, const Candidate& b) { return distance_less(a.distance, b.distance); });
  }
  if (beam.size() > k) beam.resize(k);
  return beam;
}

}  // namespace lumra::index
