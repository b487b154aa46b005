#pragma once

#include <cstdint>
#include <limits>

namespace vantry {

// The operating system's cryptographically secure random source, as a 64-bit generator.
// Aborts the process if the source fails: no secret may ever come from a weaker one.
struct SecureRandom {
  using result_type = std::uint64_t;
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return std::numeric_limits<result_type>::max(); }
  result_type operator()();
};

}  // namespace vantry
