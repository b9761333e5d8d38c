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
thread_local uint64_t t_graph_exact_passes = 0;
thread_local uint64_t t_packed_scans = 0;

// Keeps the k nearest of candidates offered one at a time, in the order of
// `nearer`: the set a partial selection over all of them keeps (ties at the
// k-th place go to the lower slot), without holding every candidate.
class NearestK {
 public:
  NearestK(size_t k, size_t count) : k_(k) { heap_.reserve(std::min(k, count)); }

  void offer(uint32_t slot, float d) {
    const Candidate c{slot, d};
    if (heap_.size() < k_) {
      heap_.push_back(c);
      std::push_heap(heap_.begin(), heap_.end(), Nearer());
      return;
    }
    if (k_ == 0 || !nearer(c, heap_.front())) return;
    std::pop_heap(heap_.begin(), heap_.end(), Nearer());
    heap_.back() = c;
    std::push_heap(heap_.begin(), heap_.end(), Nearer());
  }

  // The kept candidates ascending by distance, NaN last, ties by slot.
  std::vector<Candidate> take() {
    std::sort(heap_.begin(), heap_.end(), Nearer());
    return std::move(heap_);
  }

 private:
  size_t k_;
  std::vector<Candidate> heap_;  // the farthest kept on top
};

// Offers the distance of the query to every live row among the first n, in
// one pass over the live slots in slot order. dist is the walks' own
// full-precision distance, so a row scores the same here as on the graph
// path, with or without deletions: expanding euclidean into norms and an
// inner product cancels catastrophically for rows far from the origin, and
// cosine from the stored f32 norms differs from the kernel in the last bits,
// and wholly where a row's square overflows or vanishes. Deleted slots are
// skipped a bitmap word at a time and their rows never read.
template <class Dist>
void brute_force_distances(const Dist& dist, size_t dim, size_t n, const SlotBitmap& deleted, NearestK& out) {
  LUMRA_CHECK(n <= kNoEntryPoint, "too many rows for u32 slots");
  const auto bound = static_cast<uint32_t>(n);
  // Rows a few live slots ahead are requested while this one is scored: the
  // hardware prefetcher alone leaves the kernel waiting at every row.
  const size_t row_bytes = dim * sizeof(float);
  const char* const bytes = reinterpret_cast<const char*>(dist.row_data(0));
  constexpr size_t kAhead = 4;
  if (deleted.empty()) {
    // A plain count; the cursor below, over no deletions, costs small rows
    // up to twice as much.
    for (size_t i = 0; i < n; ++i) {
      if (i + kAhead < n) {
        const char* p = bytes + (i + kAhead) * row_bytes;
        for (size_t off = 0; off < row_bytes; off += 64) __builtin_prefetch(p + off);
      }
      const auto slot = static_cast<uint32_t>(i);
      out.offer(slot, dist(slot));
    }
    return;
  }
  const auto prefetch = [&](uint32_t slot) {
    if (slot >= bound) return;
    const char* p = bytes + size_t{slot} * row_bytes;
    for (size_t off = 0; off < row_bytes; off += 64) __builtin_prefetch(p + off);
  };
  SlotBitmap::Cursor<false> ahead = deleted.absent_below(bound);
  for (size_t i = 0; i < kAhead; ++i) prefetch(ahead.next());
  // The live slots a bitmap word at a time, each word's kept in a register.
  const size_t words = (n + 63) / 64;
  for (size_t w = 0; w < words; ++w) {
    for (uint64_t live = deleted.absent_word(w, bound); live != 0; live &= live - 1) {
      const auto slot = static_cast<uint32_t>(w * 64 + static_cast<size_t>(__builtin_ctzll(live)));
      prefetch(ahead.next());
      out.offer(slot, dist(slot));
    }
  }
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

void count_graph_exact_pass() { ++t_graph_exact_passes; }

void count_packed_scan() { ++t_packed_scans; }

uint64_t packed_scans_on_this_thread() { return t_packed_scans; }

uint64_t exact_scans_on_this_thread() { return t_exact_scans; }

uint64_t graph_exact_passes_on_this_thread() { return t_graph_exact_passes; }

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
    const size_t n = graph_.node_count();
    NearestK nearest(k, n);
    if (const PackedRows* packed = packed_rows()) {
      scan_packed(*packed, query, [&](uint32_t slot, const auto& distance) { nearest.offer(slot, distance()); });
    } else {
      brute_force_distances(Walk::FullPrecision(*this, query), dim_, n, deleted_, nearest);
    }
    return nearest.take();
  }

  // Deleted nodes still carry walks but take places in the beam, so near a
  // deleted region a beam of ef may hold no live entry at all. With deletions
  // the search is the filtered one with "live" as the test: a beam widened by
  // the share of live nodes and again while it falls short, or every live
  // slot scored once that is cheaper.
  if (!deleted_.empty()) {
    return search_filtered(query, k, ef_search, detail::EveryLiveSlot{}, [](uint32_t) { return true; });
  }
  std::vector<Candidate> beam = layer0_beam(query, std::max(ef_search, k));
  if (quantized_) {
    // Codes only steer the walk: the beam is ranked at full precision.
    score_at_full_precision(query, beam);
    std::stable_sort(beam.begin(), beam.end(),
                     [](const Candidate& a, const Candidate& b) { return distance_less(a.distance, b.distance); });
  }
  if (beam.size() > k) beam.resize(k);
  return beam;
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

void HnswIndex::score_at_full_precision(std::span<const float> query, std::span<Candidate> candidates) const {
  const Walk::FullPrecision dist(*this, query);
  const size_t n = graph_.node_count();
  // Rows a few ahead are requested while one is scored, more of each row
  // than a walk asks for: these slots are all scored.
  const auto prefetch = [&](uint32_t slot) {
    if (slot >= n) return;
    dist.prefetch(slot);
    const char* p = reinterpret_cast<const char*>(dist.row_data(slot));
    for (size_t off = 256; off < dim_ * sizeof(float) && off < 512; off += 64) __builtin_prefetch(p + off);
  };
  constexpr size_t kAhead = 4;
  for (size_t i = 0; i < kAhead && i < candidates.size(); ++i) prefetch(candidates[i].slot);
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (i + kAhead < candidates.size()) prefetch(candidates[i + kAhead].slot);
    LUMRA_CHECK(candidates[i].slot < n, "scored slot outside the graph");
    candidates[i].distance = dist(candidates[i].slot);
  }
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
