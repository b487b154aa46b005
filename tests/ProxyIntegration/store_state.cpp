// Writes a filter configuration with a given state into a store directory, as the application
// would after a lock or an unlock: "store_state DIR locked|unlocked agents|gui DOMAIN...", where
// "agents" extends the block to programs that are not GUI apps.
#include <iostream>
#include <string>
#include <vector>

#include "Platform/ContentFilter/ConfigurationFile.hpp"
#include "VantryCore/SecureRandom.hpp"
#include "VantryCore/StateRecord.hpp"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: store_state DIR locked|unlocked agents|gui DOMAIN...\n";
    return 2;
  }
  std::vector<vantry::Domain> domains;
  for (int at = 4; at < argc; ++at) {
    auto domain = vantry::Domain::make(argv[at]);
    if (!domain) {
      std::cerr << "not a domain: " << argv[at] << "\n";
      return 2;
    }
    domains.push_back(*domain);
  }
  const bool locked = std::string(argv[2]) == "locked";
  const auto challenge = vantry::Challenge::random();
  const auto lock =
      locked ? vantry::Lock::locked(0.0, challenge) : vantry::Lock::unlocked(challenge);
  const vantry::VantryState state(lock, vantry::Blocklist(domains),
                                  std::string(argv[3]) == "agents");
  const vantry::StoredFilterConfiguration configuration{
      vantry::FilterProviderConfiguration{true, false, "com.korvane.vantrykey.filter",
                                          vantry::StateRecord::writing(state, std::nullopt)},
      "Vantrykey", true};
  if (const auto error = vantry::ConfigurationFile(argv[1]).write(configuration)) {
    std::cerr << error->localizedDescription << "\n";
    return 1;
  }
  return 0;
}
