// The blocklist against a plain set: the input's lines but the last are the list's texts, the last
// is a host. Whatever the bytes, the list holds the normalised names in order, and matches the host
// exactly when the normalised host or one of its parents is among them.
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "VantryCore/Blocklist.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> lines;
  for (auto end = input.find('\n'); end != std::string_view::npos; end = input.find('\n')) {
    lines.push_back(input.substr(0, end));
    input.remove_prefix(end + 1);
  }
  const std::string_view host = input;
  const auto read = vantry::Blocklist::fromTexts(lines);
  if (!std::holds_alternative<vantry::Blocklist>(read)) {
    return 0;
  }
  const auto& list = std::get<vantry::Blocklist>(read);
  std::set<std::string> reference;
  for (const auto line : lines) {
    reference.insert(vantry::Domain::make(line)->name());
  }
  const auto names = list.sortedNames();
  if (!std::equal(names.begin(), names.end(), reference.begin(), reference.end())) {
    std::abort();
  }
  bool expected = false;
  if (const auto domain = vantry::Domain::make(host)) {
    std::string_view candidate = domain->name();
    while (!expected) {
      expected = reference.count(std::string(candidate)) != 0;
      const auto dot = candidate.find('.');
      if (dot == std::string_view::npos) {
        break;
      }
      candidate.remove_prefix(dot + 1);
    }
  }
  if (list.matches(host) != expected) {
    std::abort();
  }
  return 0;
}
