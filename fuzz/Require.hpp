#pragma once

#include <cstdlib>

namespace vantry::fuzz {

// A target's invariant: broken, the run aborts, which libFuzzer reports as a finding.
inline void require(bool condition) {
  if (!condition) {
    std::abort();
  }
}

}  // namespace vantry::fuzz
