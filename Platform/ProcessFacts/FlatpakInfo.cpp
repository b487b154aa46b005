/*
 * Extracts the application id from a Flatpak key file in one pass over its lines, remembering only
 * whether the current section is "[Application]". The first "name" key there decides the result.
 */
#include "Platform/ProcessFacts/FlatpakInfo.hpp"

#include <algorithm>

#include "VantryCore/ASCIISpace.hpp"

namespace vantry {

namespace {

// Flatpak ids are D-Bus names: ASCII letters, digits, "_", "-", separated by dots.
bool isApplicationID(std::string_view id) {
  constexpr std::size_t maximumLength = 255;
  // "org.example.App" passes; "org" has no dot, and "org..App" has an empty part, so both fail.
  return !id.empty() && id.size() <= maximumLength && id.front() != '.' && id.back() != '.' &&
         id.find("..") == std::string_view::npos && id.find('.') != std::string_view::npos &&
         std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-' || c == '.';
         });
}

}  // namespace

std::optional<std::string> flatpakApplicationID(std::string_view keyFile) {
  bool inApplication = false;
  while (!keyFile.empty()) {
    const auto newline = keyFile.find('\n');
    const auto line = trimmedASCIISpace(keyFile.substr(0, newline));
    keyFile = newline == std::string_view::npos ? std::string_view() : keyFile.substr(newline + 1);
    if (line.starts_with('[')) {
      // Any other section header clears the flag, so a "name" key in a later section is not taken
      // for the application's.
      inApplication = line == "[Application]";
      continue;
    }
    const auto equals = line.find('=');
    if (!inApplication || equals == std::string_view::npos ||
        trimmedASCIISpace(line.substr(0, equals)) != "name") {
      continue;
    }
    const auto id = trimmedASCIISpace(line.substr(equals + 1));
    // A malformed id ends the search; a later "name" line cannot replace it.
    if (!isApplicationID(id)) {
      return std::nullopt;
    }
    return std::string(id);
  }
  return std::nullopt;
}

}  // namespace vantry
