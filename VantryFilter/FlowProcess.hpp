#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "Platform/ProcessFacts/CodeSigning.hpp"
#include "Platform/ProcessFacts/ProcessInformation.hpp"
#include "Platform/ProcessFacts/RunningApplicationRegistry.hpp"
#include "VantryCore/Origin.hpp"

namespace vantry {

// The system services a flow's process is looked up with.
struct ProcessServices {
  const ProcessInformation& processes;
  const RunningApplicationRegistry& applications;
  const CodeSigning& codeSigning;
};

// The process behind a flow and what it counts as. Made afresh for every decision that needs it.
struct FlowProcess {
  static constexpr std::size_t maximumAncestors = 32;
  static constexpr const char* webKitNetworkingRequirement =
      "anchor apple and identifier \"com.apple.WebKit.Networking\"";

  std::int32_t pid = 0;
  // The code-signing status of the WebKit networking test; nothing when it never ran.
  std::optional<std::int32_t> webKitNetworkingStatus;
  Origin origin;

  // Nothing unless the token is exactly 32 bytes.
  static std::optional<FlowProcess> make(std::span<const std::uint8_t> auditToken,
                                         const ProcessServices& services);
};

// What the system knows about one process.
ProcessSnapshot processSnapshot(std::int32_t pid, const ProcessServices& services);

// The bundle path of a file URL: percent-decoded, "." and ".." resolved; nothing for a URL that
// is not a local file.
std::optional<std::string> bundlePath(std::string_view fileURL);

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string replacingInvalidUTF8(std::string_view bytes);

}  // namespace vantry
