#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vantry {

// Flatpak puts a key file at "/.flatpak-info" in every sandbox it starts; an application's
// sandbox names the application's id under "[Application]" as "name=". The sandboxed process can
// change the file, so it is read as untrusted text.

// Longer files are not Flatpak's and are not read.
constexpr std::size_t flatpakInfoMaximumBytes = 65536;

// The application id in the key file's text, or nothing when it names none (a runtime's sandbox,
// another file, an id with characters that no Flatpak id has).
std::optional<std::string> flatpakApplicationID(std::string_view keyFile);

}  // namespace vantry
