// The filtered search; included at the end of hnsw_index.h.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <type_traits>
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

// Counts one graph-branch search answered by the exact pass.
void count_graph_exact_pass();
// Counts one exact scan over the packed live rows.
void count_packed_scan();

// Stands for "no list of admitted slots": every slot is a candidate.
struct EverySlot {};
// As EverySlot, for the unfiltered search of an index with deleted slots: it
// needs only as many live beam entries as its beam holds without deletions.
struct EveryLiveSlot : EverySlot {};

// Distance computations a layer-0 beam of `width` costs, roughly: each entry
// is expanded about once and about half of its list is new to the walk.
inline size_t beam_cost(size_t width, size_t m0) { return saturating_mul(width, std::max<size_t>(m0 / 2, 1)); }

// The beam width under which about `want` of the beam's entries are admitted,
// when `admitted` of `nodes` slots are: want * nodes / admitted, rounded up,
// at most nodes.
inline size_t width_for(size_t want, size_t nodes, size_t admitted) {
  if (admitted == 0) return nodes;
  const size_t scaled = saturating_mul(want, nodes);
  if (scaled == std::numeric_limits<size_t>::max()) return nodes;
  return std::min(nodes, std::max<size_t>(1, (scaled + admitted - 1) / admitted));
}

// Whether sorting `count` slots costs less than reading a bitmap of `words`
// words to put them in order: count * log2(count) compared with the words,
// where a comparison step costs about eight times a word read.
inline bool sorting_is_cheaper(size_t count, size_t words) {
  const size_t log2 = count < 2 ? 1 : static_cast<size_t>(std::bit_width(count - 1));
  return saturating_mul(saturating_mul(count, log2), 8) < words;
}

}  // namespace detail

class HnswIndex::PackedDistance {
 public:
  PackedDistance(const HnswIndex& index, const PackedRows& packed, std::span<const float> query)
      : query_(query.data()), dim_(index.dim_), kernel_(index.kernel_), rows_(packed.rows.data()) {
    LUMRA_CHECK(query.size() == dim_, "query dimension mismatch");
    LUMRA_CHECK(packed.rows.size() / dim_ == packed.slots.size() && packed.rows.size() % dim_ == 0,
                "packed rows do not match their slots");
    if (index.keeps_row_squares()) {
      LUMRA_CHECK(packed.squares.size() == packed.slots.size(), "packed row squares do not match their slots");
      cos_ = CosineFromSquares::picked();
      squares_ = packed.squares.data();
      query_square_ = cos_.row_square(query_, dim_);
    }
  }
  // The distance to entry i; as Walk::FullPrecision scores the slot's row.
  float operator()(size_t i) const {
    const float* row = rows_ + i * dim_;
    if (squares_ != nullptr) return cos_(query_, query_square_, row, squares_[i], dim_);
    return kernel_(query_, row, dim_);
  }
  void prefetch(size_t i) const {
    const char* p = reinterpret_cast<const char*>(rows_ + i * dim_);
    for (size_t off = 0; off < dim_ * sizeof(float); off += 64) __builtin_prefetch(p + off);
  }

 private:
  const float* query_;
  size_t dim_;
  DistanceKernel kernel_;
  const float* rows_;
  CosineFromSquares cos_;
  const RowSquare* squares_ = nullptr;
  RowSquare query_square_{};
};

template <class Offer>
void HnswIndex::scan_packed(const PackedRows& packed, std::span<const float> query, Offer&& offer) const {
  detail::count_packed_scan();
  const PackedDistance dist(*this, packed, query);
  const size_t count = packed.slots.size();
  constexpr size_t kAhead = 4;
  for (size_t i = 0; i < kAhead && i < count; ++i) dist.prefetch(i);
  for (size_t i = 0; i < count; ++i) {
    if (i + kAhead < count) dist.prefetch(i + kAhead);
    const uint32_t slot = packed.slots[i];
    // Entries deleted since the rows were taken are skipped.
    if (!is_deleted(slot)) offer(slot, [&] { return dist(i); });
  }
}

template <class Admit>
std::vector<Candidate> HnswIndex::score_packed(const PackedRows& packed, std::span<const float> query, size_t k,
                                               Admit& admit) const {
  std::vector<Candidate> scored;
  scored.reserve(std::min<size_t>(packed.slots.size(), static_cast<size_t>(live_count())));
  scan_packed(packed, query, [&](uint32_t slot, const auto& distance) {
    if (admit(slot)) scored.push_back({slot, distance()});
  });
  detail::keep_nearest(scored, k);
  return scored;
}

template <class Admit>
std::vector<Candidate> HnswIndex::search_filtered(std::span<const float> query, size_t k, size_t ef_search,
                                                  Admit&& admit) const {
  return search_filtered(query, k, ef_search, detail::EverySlot{}, admit);
}

// The k nearest admitted slots. A beam filtered after the walk holds the
// nearest admitted slots only when it is wide enough that about ef of its
// entries pass, so the width is scaled by the share of slots that may pass,
// and widened when the walk finds fewer than that. Where scoring every
// possibly admitted slot costs less than such a walk (a selective filter, or
// a walk that found almost nothing), they are scored exactly instead, which
// also finds admitted slots the walk cannot reach.
template <class Slots, class Admit>
std::vector<Candidate> HnswIndex::search_filtered(std::span<const float> query, size_t k, size_t ef_search,
                                                  const Slots& admitted, Admit&& admit) const {
  constexpr bool kEverySlot = std::is_base_of_v<detail::EverySlot, std::remove_cvref_t<Slots>>;
  constexpr bool kUnfiltered = std::is_same_v<std::remove_cvref_t<Slots>, detail::EveryLiveSlot>;
  LUMRA_CHECK(query.size() == dim_, "query dimension mismatch");
  if (entry_point_ == kNoEntryPoint) return {};
  const size_t n = graph_.node_count();
  const std::span<const float> floats = store_.floats();
  LUMRA_CHECK(n <= floats.size() / dim_, "vector store shorter than the graph");
  LUMRA_CHECK(n <= kNoEntryPoint, "too many nodes for u32 slots");

  // Scores the admitted live slots among the given ones as the walks do:
  // first the admission tests, then the rows.
  const auto score_exactly = [&](const auto& slots, size_t expected) {
    std::vector<Candidate> scored;
    scored.reserve(expected);
    for (const uint32_t slot : slots) {
      LUMRA_CHECK(slot < n, "admitted slot outside the graph");
      if (!is_deleted(slot) && admit(slot)) scored.push_back({slot, 0.0f});
    }
    score_at_full_precision(query, scored);
    detail::keep_nearest(scored, k);
    return scored;
  };
  // Every live slot, ascending: from the packed rows where they are taken,
  // else in place, the deleted ones skipped a bitmap word at a time.
  const auto score_all = [&] {
    if (const PackedRows* packed = packed_rows()) return score_packed(*packed, query, k, admit);
    return score_exactly(deleted_.absent(static_cast<uint32_t>(n)), static_cast<size_t>(live_count()));
  };
  // The listed slots are visited in ascending order, so that rows and the
  // caller's per-slot data are read front to back rather than at random. A
  // few slots are sorted; many are put in order through a bitmap of the
  // graph, which is cleared word by word as it is read, so that no call pays
  // for clearing all of it.
  const auto score_admitted = [&] {
    if constexpr (kEverySlot) {
      return score_all();
    } else {
      std::vector<uint32_t> ascending;
      ascending.reserve(std::min<size_t>(admitted.size(), n));
      for (const uint32_t slot : admitted) {
        LUMRA_CHECK(slot < n, "admitted slot outside the graph");
        ascending.push_back(slot);
      }
      const size_t words = (n + 63) / 64;
      if (detail::sorting_is_cheaper(ascending.size(), words)) {
        std::sort(ascending.begin(), ascending.end());
        ascending.erase(std::unique(ascending.begin(), ascending.end()), ascending.end());
      } else {
        thread_local std::vector<uint64_t> bits;  // all clear between calls
        if (bits.size() < words) bits.resize(words, 0);
        for (const uint32_t slot : ascending) bits[slot / 64] |= uint64_t{1} << (slot % 64);
        // As many distinct slots as were listed at most: no reallocation, so
        // nothing can throw before every word is clear again.
        ascending.clear();
        for (size_t w = 0; w < words; ++w) {
          uint64_t word = bits[w];
          if (word == 0) continue;
          bits[w] = 0;
          for (; word != 0; word &= word - 1) {
            ascending.push_back(static_cast<uint32_t>(w * 64 + static_cast<size_t>(__builtin_ctzll(word))));
          }
        }
      }
      return score_exactly(ascending, ascending.size());
    }
  };

  if (detail::below_exact_scan_threshold(live_count(), query.size())) {
    detail::begin_exact_scan();
    return score_admitted();
  }
  const auto exact_pass = [&] {
    detail::count_graph_exact_pass();
    return score_admitted();
  };

  // At most this many slots pass.
  size_t possible = static_cast<size_t>(live_count());
  if constexpr (!kEverySlot) possible = std::min<size_t>(admitted.size(), n);
  if (k == 0 || possible == 0) return {};
  const size_t ef = std::max(ef_search, k);
  // As many admitted beam entries as an unfiltered walk holds, so that the k
  // nearest of them lie as far inside the beam; a filter asks for a margin
  // beyond k on top.
  const size_t want = std::min(possible, kUnfiltered ? ef : std::max(ef, detail::saturating_mul(2, k)));
  // An exact pass tests every listed slot and scores the ones that pass;
  // without a list it tests the live slots, reached a bitmap word per 64
  // slots, and scores those that pass.
  const size_t exact_cost = kEverySlot ? detail::saturating_mul(2, possible) + n / 64 : possible;
  const bool sq8 = quantized_.has_value();

  size_t width = std::max(ef, detail::width_for(ef, n, possible));
  bool first_beam = true;
  for (;;) {
    if (detail::beam_cost(width, m0_) >= exact_cost) return exact_pass();
    std::vector<Candidate> beam = layer0_beam(query, width);
    // A beam shorter than its width holds every node the walk can reach.
    const bool whole_graph = beam.size() < width;
    size_t kept = 0;
    for (const Candidate& c : beam) {
      if (is_deleted(c.slot) || !admit(c.slot)) continue;
      beam[kept++] = c;
    }
    beam.resize(kept);
    // Without a filter, the first beam is as wide as the live share asks;
    // deletions scattered around the query leave about that share of it
    // alive, now a few entries over, now a few under. Three quarters of an
    // unfiltered walk's entries then do, rather than the whole beam again at
    // twice the width; a beam that fell further short met a deleted region,
    // and the wider ones after it must hold them all.
    const size_t enough =
        kUnfiltered && first_beam ? std::max(std::min(k, possible), want - want / 4) : want;
    first_beam = false;
    if (kept >= enough || (whole_graph && kept >= k)) {
      if (sq8) {
        // Codes only steer the walk: the admitted entries are ranked at full precision.
        score_at_full_precision(query, beam);
        std::stable_sort(beam.begin(), beam.end(), [](const Candidate& a, const Candidate& b) {
          return distance_less(a.distance, b.distance);
        });
      }
      if (beam.size() > k) beam.resize(k);
      return beam;
    }
    // Admitted slots the walk cannot reach, or a beam already over the
    // whole graph: only the exact pass finds the rest.
    if (whole_graph || width >= n) return exact_pass();
    if constexpr (kUnfiltered) {
      // Deleted rows tend to lie together (a cleared cluster, a removed
      // document's chunks), so the share of live entries in a short beam
      // says how far the deleted region reaches, not how sparse live rows
      // are: the beam is doubled until it reaches past it.
      width = std::min(n, detail::saturating_mul(width, 2));
    } else {
      // Widen in proportion to what was missing, with a margin, at least doubling.
      const size_t scaled = detail::saturating_mul(width, want) / std::max<size_t>(kept, 1);
      width = std::min(n, std::max(detail::saturating_mul(width, 2), detail::saturating_mul(scaled, 5) / 4));
    }
  }
}

}  // namespace lumra::index
