/*
 * Turns a flow's audit token into a process ID and an Origin. FlowProcess::make decodes the token,
 * takes a snapshot of the process and hands classify that snapshot with two callbacks, one testing
 * the code signature and one climbing to the parent, so neither lookup is made unless classify
 * asks for it. A snapshot joins the executable path, repaired to valid UTF-8, with the running
 * application, whose bundle path is decoded from its file URL. Nothing is kept between calls.
 */
#include "VantryFilter/FlowProcess.hpp"

#include <vector>

namespace vantry {
namespace {

constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";

// A parent of zero or below ends the walk, and so does a process that is its own parent, which
// would otherwise be returned again and again up to the ancestor limit.
std::optional<std::int32_t> parentOf(std::int32_t pid, const ProcessServices& services) {
  const auto info = services.processes.bsdInfo(pid);
  if (!info || info->parentPid <= 0 || info->parentPid == pid) {
    return std::nullopt;
  }
  return info->parentPid;
}

std::optional<RunningApp> runningApp(std::int32_t pid, const ProcessServices& services) {
  const auto application = services.applications.runningApplication(pid);
  // Checked before the cast: a policy outside 0 to 2 makes the process count as no running
  // application.
  if (!application || application->activationPolicy < 0 || application->activationPolicy > 2) {
    return std::nullopt;
  }
  RunningApp app{static_cast<ActivationPolicy>(application->activationPolicy), std::nullopt,
                 application->bundleIdentifier};
  if (application->bundleURL) {
    // A URL that bundlePath rejects leaves only the bundle empty; the policy and identifier are
    // still reported.
    if (auto path = bundlePath(*application->bundleURL)) {
      app.bundle = AppBundle(*path);
    }
  }
  return app;
}

int hexValue(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
  if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
  return -1;
}

}  // namespace

std::string replacingInvalidUTF8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[at]);
    // Stays 0 for a byte that can't start a sequence (0x80 to 0xC1, 0xF5 to 0xFF). The bounds low
    // and high apply to the second byte alone and shut out overlong forms, surrogates and values
    // above U+10FFFF.
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead < 0x80) {
      text.push_back(static_cast<char>(lead));
      ++at;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      low = lead == 0xE0 ? 0xA0 : 0x80;
      high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      low = lead == 0xF0 ? 0x90 : 0x80;
      high = lead == 0xF4 ? 0x8F : 0xBF;
    }
    // A maximal valid prefix of a sequence becomes one replacement character.
    std::size_t valid = length == 0 ? 0 : 1;
    // For E2 82 41, valid reaches 2 and stops at 41, so two bytes become one replacement character
    // and the 41 is read afresh as "A".
    while (valid > 0 && valid < length && at + valid < bytes.size()) {
      const auto next = static_cast<unsigned char>(bytes[at + valid]);
      if (next < (valid == 1 ? low : 0x80) || next > (valid == 1 ? high : 0xBF)) {
        break;
      }
      ++valid;
    }
    if (length != 0 && valid == length) {
      text.append(bytes.substr(at, length));
      at += length;
    } else {
      text.append(replacementCharacter);
      at += std::max<std::size_t>(valid, 1);
    }
  }
  return text;
}

std::optional<std::string> bundlePath(std::string_view fileURL) {
  constexpr std::string_view scheme = "file://";
  if (!fileURL.starts_with(scheme)) {
    return std::nullopt;
  }
  std::string_view rest = fileURL.substr(scheme.size());
  if (rest.starts_with("localhost/")) {
    // Takes 9 of the 10 matched characters, leaving the slash that starts the path.
    rest.remove_prefix(9);
  }
  if (!rest.starts_with('/')) {
    return std::nullopt;
  }
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start <= rest.size()) {
    const auto end = std::min(rest.find('/', start), rest.size());
    // Split before decoding, so "%2F" yields a slash inside a piece and not a new piece, while
    // "%2E%2E" still acts as "..". "/Applications/My%20App.app/" becomes "/Applications/My
    // App.app".
    const std::string_view encoded = rest.substr(start, end - start);
    std::string piece;
    for (std::size_t at = 0; at < encoded.size(); ++at) {
      if (encoded[at] == '%' && at + 2 < encoded.size() + 0 && hexValue(encoded[at + 1]) >= 0 &&
          hexValue(encoded[at + 2]) >= 0) {
        piece.push_back(
            static_cast<char>(hexValue(encoded[at + 1]) * 16 + hexValue(encoded[at + 2])));
        at += 2;
      } else {
        piece.push_back(encoded[at]);
      }
    }
    if (piece == "..") {
      if (!pieces.empty()) pieces.pop_back();
    } else if (!piece.empty() && piece != ".") {
      pieces.push_back(std::move(piece));
    }
    start = end + 1;
  }
  std::string path;
  for (const auto& piece : pieces) {
    path += "/" + piece;
  }
  return path.empty() ? "/" : path;
}

ProcessSnapshot processSnapshot(std::int32_t pid, const ProcessServices& services) {
  ProcessSnapshot snapshot;
  // The length limit is applied before the repair, so a character cut in half at the limit ends as
  // a replacement character.
  if (auto path = services.processes.executablePath(pid)) {
    snapshot.executablePath = replacingInvalidUTF8(
        std::string_view(*path).substr(0, ProcessInformation::maximumPathBytes));
  }
  snapshot.runningApp = runningApp(pid, services);
  return snapshot;
}

std::optional<FlowProcess> FlowProcess::make(std::span<const std::uint8_t> auditToken,
                                             const ProcessServices& services) {
  const auto token = AuditToken::fromBytes(auditToken);
  if (!token) {
    return std::nullopt;
  }
  const std::int32_t pid = token->pid();
  std::optional<std::int32_t> status;
  // Ancestors are looked up one at a time, only as far as the classification walks.
  std::int32_t current = pid;
  std::size_t given = 0;
  auto nextAncestor = [&]() -> std::optional<ProcessSnapshot> {
    // The limit also ends a walk whose parent links form a loop.
    if (given == maximumAncestors) {
      return std::nullopt;
    }
    const auto parent = parentOf(current, services);
    if (!parent) {
      return std::nullopt;
    }
    current = *parent;
    ++given;
    return processSnapshot(current, services);
  };
  auto isAppleWebKitNetworking = [&] {
    // Recorded through the capture, so status stays empty when classify never runs this test. The
    // return below therefore has to come after classify.
    status = services.codeSigning.checkGuestValidity(*token, webKitNetworkingRequirement);
    return *status == CodeSigning::success;
  };
  Origin origin = classify(processSnapshot(pid, services), isAppleWebKitNetworking, nextAncestor);
  return FlowProcess{pid, status, std::move(origin)};
}

}  // namespace vantry
