/*
 * Lists the processes of a proc root by keeping the entries whose names parse as pids.
 */
#include "Platform/ProcessFacts/ProcessIds.hpp"

#include <charconv>

namespace vantry {

std::optional<std::int32_t> processIdNamed(std::string_view name) {
  std::int32_t pid = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
  // The whole name must be the number: "12a" stops early, "self" does not parse, and "-5" parses
  // but is not positive.
  if (error != std::errc() || end != name.data() + name.size() || pid <= 0) {
    return std::nullopt;
  }
  return pid;
}

std::vector<std::int32_t> processIds(const std::filesystem::path& procRoot) {
  std::vector<std::int32_t> pids;
  std::error_code error;
  // The error-code overloads do not throw on a file system error: a root that cannot be opened
  // gives an empty list, and a failure midway keeps the pids found so far.
  for (std::filesystem::directory_iterator entry(procRoot, error), end; !error && entry != end;
       entry.increment(error)) {
    if (const auto pid = processIdNamed(entry->path().filename().native())) {
      pids.push_back(*pid);
    }
  }
  return pids;
}

}  // namespace vantry
