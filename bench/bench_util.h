#pragma once

// Command-line parsing and clocks shared by the benchmarks.

#include <time.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "core/index/distance.h"

namespace lumra::bench {

// Prints what is wrong with the command line and the bench's usage, then
// exits with status 2. Each benchmark defines its own.
[[noreturn]] void usage_error(const std::string& what);

inline uint64_t parse_u64(std::string_view flag, std::string_view text) {
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    usage_error(std::string(flag) + " wants a non-negative integer, got '" + std::string(text) + "'");
  }
  return value;
}

inline size_t parse_positive(std::string_view flag, std::string_view text) {
  const uint64_t value = parse_u64(flag, text);
  if (value == 0 || value > std::numeric_limits<uint32_t>::max()) {
    usage_error(std::string(flag) + " wants an integer from 1 to 4294967295, got '" + std::string(text) + "'");
  }
  return static_cast<size_t>(value);
}

// A comma-separated list of positive integers.
inline std::vector<size_t> parse_list(std::string_view flag, std::string_view value) {
  std::vector<size_t> out;
  size_t start = 0;
  while (start <= value.size()) {
    const size_t comma = std::min(value.find(',', start), value.size());
    out.push_back(parse_positive(flag, value.substr(start, comma - start)));
    start = comma + 1;
  }
  return out;
}

// A metric by the name the module takes: cosine, euclidean or dot_product.
inline index::Metric parse_metric(std::string_view flag, std::string_view value) {
  if (value == "cosine") return index::Metric::Cosine;
  if (value == "euclidean") return index::Metric::Euclidean;
  if (value != "dot_product") usage_error(std::string(flag) + " wants cosine, euclidean or dot_product");
  return index::Metric::DotProduct;
}

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// CPU seconds of every thread of the process so far; less moved than wall time
// by other work on a shared machine.
inline double process_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

}  // namespace lumra::bench
