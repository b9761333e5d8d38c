#pragma once

// hnswlib's index behind a plain interface, so that its code lives in a
// library of its own, compiled the way hnswlib's package compiles it
// (-O3 -march=native), while the bench and our index keep the project's
// flags. Only raw pointers and sizes cross; the library hides every other
// symbol, so no inline function compiled for this processor is shared with
// our code. Not thread safe except search(), as hnswlib's searchKnn.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#if defined(__GNUC__)
#define LUMRA_PEER_API __attribute__((visibility("default")))
#else
#define LUMRA_PEER_API
#endif

namespace lumra::bench {

class LUMRA_PEER_API HnswlibPeer {
 public:
  // euclidean: hnswlib's L2 space; otherwise its inner-product space (the
  // caller passes unit rows for cosine).
  HnswlibPeer(bool euclidean, size_t dim, size_t capacity, size_t m, size_t ef_construction);
  ~HnswlibPeer();
  HnswlibPeer(const HnswlibPeer&) = delete;
  HnswlibPeer& operator=(const HnswlibPeer&) = delete;

  // hnswlib's own way of building in parallel: the first point alone (it
  // becomes the entry point), then threads take the next point from a shared
  // counter and call addPoint. Labels are the row numbers.
  void build(const float* rows, size_t n, size_t threads);
  void set_ef(size_t ef);
  // hnswlib's markDelete: the row stays in the graph and searches skip it.
  void mark_deleted(size_t label);
  // The labels of the k nearest, nearest last (hnswlib's heap order).
  void search(const float* query, size_t k, std::vector<uint32_t>& out) const;
  // Its distance between two rows of dim floats, through the function its
  // space picked (the one its searches call).
  float distance(const float* a, const float* b) const;
  // Its graph: the layer-0 links, a level, a pointer to the upper links and a
  // lock per element, and the upper links themselves.
  double graph_bytes() const;
  double mean_layer0_degree() const;
  // Distance computations since construction (build and searches).
  uint64_t distance_count() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumra::bench
