#pragma once

#include <cstdint>
#include <string_view>

#include "Platform/ProcessFacts/AuditToken.hpp"

namespace vantry {

// The system's code-signing service. Statuses: 0 is success, anything else a failure.
class CodeSigning {
 public:
  static constexpr std::int32_t success = 0;

  virtual ~CodeSigning() = default;
  // Whether the running code of the process that `token` names is validly signed and satisfies
  // the requirement text.
  virtual std::int32_t checkGuestValidity(const AuditToken& token,
                                          std::string_view requirement) const = 0;
};

// Linux has no code signing: every check fails with "unimplemented".
class UnsupportedCodeSigning final : public CodeSigning {
 public:
  static constexpr std::int32_t unimplemented = -4;

  std::int32_t checkGuestValidity(const AuditToken&, std::string_view) const override {
    return unimplemented;
  }
};

}  // namespace vantry
