#pragma once

#include <string_view>

namespace vantry {

// The verdict on one flow.
enum class Verdict { allow, drop };

constexpr std::string_view to_string(Verdict verdict) {
  return verdict == Verdict::allow ? "allow" : "drop";
}

}  // namespace vantry
