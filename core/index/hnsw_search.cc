#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "core/index/hnsw_index.h"
#include "core/index/hnsw_walk.h"
#include "core/index/search_probe.h"
#include "core/util/check.h"

namespace lumra::index {
namespace {

constexpr char kExactScanHint[] =
    "lumra: brute-force search would be ~5x faster with BLAS. Install OpenBLAS:\n"
    "  conda install -c conda-forge openblas   # or via vcpkg\n"
    "  Then rebuild: pip install --force-reinstall lumra\n";

// Set by the first exact scan of the process and never cleared.
std::atomic<uint8_t> g_hint_printed{0};

thread_local uint64_t t_exact_scans = 0;

// The exact distances of q to every stored row, from one inner product per
// row and the stored norms. Only valid while no slot is deleted.
std::vector<Candidate> brute_force_distances(std::span<const float> q, std::span<const float> floats,
                                             const std::vector<float>& norms, size_t dim, Metric metric) {
  const size_t rows = floats.size() / dim;
  LUMRA_CHECK(norms.size() >= rows, "fewer norms than stored rows");
  LUMRA_CHECK(rows <= kNoEntryPoint, "too many rows for u32 slots");
  const std::vector<float> dots = dot_batch(q, floats, dim, rows);
  float qq = -0.0f;
  for (float x : q) qq += x * x;

  std::vector<Candidate> out(rows);
  switch (metric) {
    case Metric::Cosine: {
      if (qq == 0.0f) {
        for (size_t i = 0; i < rows; ++i) out[i] = {static_cast<uint32_t>(i), 1.0f};
        break;
      }
      const float r = std::sqrt(qq);
      for (size_t i = 0; i < rows; ++i) {
        const float n = norms[i];
        const float d = n == 0.0f ? 1.0f : 1.0f - dots[i] / (r * n);
        out[i] = {static_cast<uint32_t>(i), d};
      }
      break;
    }
    case Metric::Euclidean:
      // Not clamped: rounding can leave a stored copy of q slightly below 0.
      for (size_t i = 0; i < rows; ++i) {
        const float n = norms[i];
        out[i] = {static_cast<uint32_t>(i), (qq + n * n) - (dots[i] + dots[i])};
      }
      break;
    default:
      for (size_t i = 0; i < rows; ++i) out[i] = {static_cast<uint32_t>(i), -dots[i]};
      break;
  }
  return out;
}

}  // namespace

namespace detail {

void begin_exact_scan() {
  ++t_exact_scans;
  print_exact_scan_hint_once();
}

void keep_nearest(std::vector<Candidate>& candidates, size_t k) {
  if (k < candidates.size()) {
    std::nth_element(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(k), candidates.end(),
                     Nearer());
    candidates.resize(k);
  }
  // The candidates arrive in slot order, so the slot tie-break is the stable order.
  std::sort(candidates.begin(), candidates.end(), Nearer());
}

uint64_t exact_scans_on_this_thread() { return t_exact_scans; }

}  // namespace detail

bool print_exact_scan_hint_once() {
  // Set before writing, so a failed write never makes the hint come twice.
  if (g_hint_printed.exchange(1, std::memory_order_acq_rel) != 0) return false;
  const char* p = kExactScanHint;
  size_t left = sizeof kExactScanHint - 1;
  while (left > 0) {
    const ssize_t written = ::write(STDERR_FILENO, p, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;  // standard error unusable: the hint is lost
    p += written;
    left -= static_cast<size_t>(written);
  }
  return true;
}

std::vector<Candidate> HnswIndex::search(std::span<const float> query, size_t k, size_t ef_search) const {
  LUMRA_CHECK(query.size() == dim_, "query dimension mismatch");
  if (entry_point_ == kNoEntryPoint) return {};

  if (detail::below_exact_scan_threshold(live_count(), dim_)) {
    detail::begin_exact_scan();
    std::vector<Candidate> scored;
    if (deleted_.empty()) {
      scored = brute_force_distances(query, store_.floats(), norms_, dim_, metric_);
    } else {
      const Walk::FullPrecision dist(*this, query);
      const size_t n = graph_.node_count();
      scored.reserve(static_cast<size_t>(live_count()) < n ? static_cast<size_t>(live_count()) : n);
      for (size_t i = 0; i < n; ++i) {
        const auto slot = static_cast<uint32_t>(i);  // the node count fits u32 slots
        if (!deleted_.contains(slot)) scored.push_back({slot, dist(slot)});
      }
    }
    detail::keep_nearest(scored, k);
    return scored;
  }

  const std::vector<Candidate> beam = layer0_beam(query, std::max(ef_search, k));
  std::vector<Candidate> out;
  if (!quantized_) {
    // The walk's distances stand; deleted slots are walked through but dropped here.
    out.reserve(std::min(k, beam.size()));
    for (const Candidate& c : beam) {
      if (out.size() == k) break;
      if (!is_deleted(c.slot)) out.push_back(c);
    }
    return out;
  }

  const Walk::FullPrecision exact(*this, query);
  out.reserve(beam.size());
  for (const Candidate& c : beam) {
    if (!is_deleted(c.slot)) out.push_back({c.slot, exact(c.slot)});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Candidate& a, const Candidate& b) { return distance_less(a.distance, b.distance); });
  if (out.size() > k) out.resize(k);
  return out;
}

std::vector<Candidate> HnswIndex::layer0_beam(std::span<const float> query, size_t ef) const {
  const auto walk = [&](const auto& dist) {
    uint32_t ep = entry_point_;
    for (size_t layer = max_level_; layer > 0; --layer) ep = Walk::greedy<false>(*this, dist, ep, layer);
    std::vector<Candidate> beam;
    Walk::beam<false>(*this, dist, ep, ef, 0, beam);
    return beam;
  };
  if (quantized_) return walk(Walk::Quantized(*this, query));
  return walk(Walk::FullPrecision(*this, query));
}

uint32_t HnswIndex::greedy_search_layer(std::span<const float> query, uint32_t start, size_t layer) const {
  return Walk::greedy<false>(*this, Walk::FullPrecision(*this, query), start, layer);
}

uint32_t HnswIndex::greedy_search_layer_sq8(std::span<const float> query, uint32_t start, size_t layer) const {
  return Walk::greedy<false>(*this, Walk::Quantized(*this, query), start, layer);
}

std::vector<Candidate> HnswIndex::search_layer(std::span<const float> query, uint32_t entry, size_t ef,
                                               size_t layer) const {
  std::vector<Candidate> out;
  Walk::beam<false>(*this, Walk::FullPrecision(*this, query), entry, ef, layer, out);
  return out;
}

std::vector<Candidate> HnswIndex::search_layer0_sq8(std::span<const float> query, uint32_t entry,
                                                    size_t ef) const {
  std::vector<Candidate> out;
  Walk::beam<false>(*this, Walk::Quantized(*this, query), entry, ef, 0, out);
  return out;
}

float HnswIndex::distance_to_node_sq8(std::span<const float> query, uint32_t slot, std::span<float> scratch) const {
  LUMRA_CHECK(quantized_.has_value(), "SQ8 distance without codes");
  LUMRA_CHECK(scratch.size() >= dim_, "SQ8 scratch row shorter than dim");
  const std::vector<uint8_t>& codes = quantized_->codes;
  const size_t begin = static_cast<size_t>(slot) * dim_;
  LUMRA_CHECK(begin / dim_ == slot && begin <= codes.size() && codes.size() - begin >= dim_,
              "SQ8 code row outside the codes");
  const std::span<float> row = scratch.first(dim_);
  quantized_->quantizer.decode(std::span<const uint8_t>(codes).subspan(begin, dim_), row);
  return distance(query, row, metric_);
}

}  // namespace lumra::index
