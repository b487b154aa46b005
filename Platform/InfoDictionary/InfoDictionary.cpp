/*
 * Finds the program's property list and reads it into a dictionary. The candidate paths are built
 * in order of preference, the loader without arguments takes the first that exists, and the loader
 * for one file turns every failure into an empty result.
 */
#include "Platform/InfoDictionary/InfoDictionary.hpp"

#include <cstdlib>
#include <fstream>
#include <string>

#include "Platform/ContentFilter/PropertyListXml.hpp"

namespace vantry {
namespace {

constexpr std::string_view defaultDataDirs = "/usr/local/share:/usr/share";

std::filesystem::path inDataDirectory(const std::filesystem::path& directory) {
  return directory / "vantrykey" / "Info.plist";
}

}  // namespace

std::vector<std::filesystem::path> infoDictionaryLocations(const std::filesystem::path& executable,
                                                           std::string_view xdgDataDirs) {
  std::vector<std::filesystem::path> locations;
  if (!executable.empty()) {
    // The path is tidied as text only: /opt/app/bin/tool gives /opt/app/share, whether or not that
    // directory exists.
    locations.push_back(
        inDataDirectory((executable.parent_path() / ".." / "share").lexically_normal()));
  }
  std::string_view rest = xdgDataDirs.empty() ? defaultDataDirs : xdgDataDirs;
  while (true) {
    // For the last entry find gives npos and substr takes all that is left. "/a::/b" yields /a, an
    // empty entry that is not absolute and so is skipped, and /b.
    const auto colon = rest.find(':');
    const std::filesystem::path directory(rest.substr(0, colon));
    // Relative entries are invalid in the list and are ignored.
    if (directory.is_absolute()) {
      locations.push_back(inDataDirectory(directory));
    }
    if (colon == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(colon + 1);
  }
  return locations;
}

std::optional<PropertyList::Dictionary> loadInfoDictionary() {
  std::error_code error;
  // On failure this is an empty path, which drops the location beside the program.
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  const char* dataDirs = std::getenv("XDG_DATA_DIRS");
  for (const auto& location : infoDictionaryLocations(executable, dataDirs ? dataDirs : "")) {
    if (std::filesystem::exists(location, error)) {
      return loadInfoDictionary(location);
    }
  }
  return std::nullopt;
}

std::optional<PropertyList::Dictionary> loadInfoDictionary(const std::filesystem::path& file) {
  std::error_code error;
  const auto size = std::filesystem::file_size(file, error);
  // Checked before the buffer is allocated, so an oversized file never takes up memory.
  if (error || size > PropertyListXml::maximumBytes) {
    return std::nullopt;
  }
  std::ifstream stream(file, std::ios::binary);
  std::string text(size, '\0');
  // Fails also when the file could not be opened or has shrunk since its size was taken.
  if (!stream.read(text.data(), static_cast<std::streamsize>(size))) {
    return std::nullopt;
  }
  auto parsed = PropertyListXml::read(text);
  auto* value = std::get_if<PropertyList>(&parsed);
  const auto* dictionary = value ? value->get<PropertyList::Dictionary>() : nullptr;
  if (dictionary == nullptr) {
    return std::nullopt;
  }
  // Returned as a copy, because the pointer leads into the local parse result.
  return *dictionary;
}

}  // namespace vantry
