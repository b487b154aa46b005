#pragma once

#include <array>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "VantryCore/Domain.hpp"

namespace vantry {

// Distinct domain names shaped like those of a large blocklist: one or two pronounceable words,
// sometimes with digits or a hyphen, under a common suffix, most of them below one or two host
// labels such as "www", "ads" or a word of their own. The same count always gives the same names.
inline std::vector<Domain> realisticDomains(std::size_t count) {
  static constexpr std::array<const char*, 12> suffixes = {
      "com", "com", "com", "net", "org", "de", "co.uk", "io", "info", "ru", "fr", "com.br"};
  static constexpr std::array<const char*, 8> hosts = {"www", "ads",    "cdn", "track",
                                                       "m",   "static", "api", "pixel"};
  static constexpr std::string_view consonants = "bcdfghklmnprstvz";
  static constexpr std::string_view vowels = "aeiou";
  std::mt19937 random(20261221);
  auto pick = [&](std::size_t size) {
    return std::uniform_int_distribution<std::size_t>(0, size - 1)(random);
  };
  auto word = [&] {
    std::string text;
    for (std::size_t syllables = 2 + pick(3); syllables > 0; --syllables) {
      text += consonants[pick(consonants.size())];
      text += vowels[pick(vowels.size())];
    }
    return text;
  };
  std::unordered_set<std::string> made;
  std::vector<Domain> domains;
  domains.reserve(count);
  while (domains.size() < count) {
    std::string name = word();
    switch (pick(4)) {
      case 0:
        name += word();
        break;
      case 1:
        name += "-" + word();
        break;
      case 2:
        name += std::to_string(pick(100));
        break;
      default:
        break;
    }
    name += std::string(".") + suffixes[pick(suffixes.size())];
    for (std::size_t labels = pick(3); labels > 0; --labels) {
      name = (pick(2) == 0 ? std::string(hosts[pick(hosts.size())])
                           : word() + std::to_string(pick(10))) +
             "." + name;
    }
    if (made.insert(name).second) {
      domains.push_back(*Domain::make(name));
    }
  }
  return domains;
}

}  // namespace vantry
