// Another process's writer of the filter configuration: loads the store in a directory, adds a
// domain to the state it holds and saves it, through its own store instance.
// Usage: StoreWriter <store directory> <domain>. Exits 0 once saved; otherwise 1, saying why.
#include <cstdio>
#include <optional>

#include "Platform/ContentFilter/PlistConfigurationStore.hpp"
#include "VantryCore/StateRecord.hpp"
#include "tests/Support/AwaitStore.hpp"

namespace {

int failure(const char* what) {
  std::fprintf(stderr, "StoreWriter: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vantry;
  if (argc != 3) {
    return failure("usage: StoreWriter <store directory> <domain>");
  }
  const auto domain = Domain::make(argv[2]);
  if (!domain) {
    return failure("not a domain");
  }
  PlistConfigurationStore store(argv[1]);
  if (auto error = await(store, &FilterConfigurationStore::loadFromPreferences)) {
    return failure(error->localizedDescription.c_str());
  }
  auto configuration = store.providerConfiguration();
  if (!configuration) {
    return failure("the filter is not set up");
  }
  const auto reading = StateRecord::read(configuration->vendorConfiguration);
  const auto edited = reading.state().applying(Edit::add(*domain));
  const auto* state = std::get_if<VantryState>(&edited);
  if (state == nullptr) {
    return failure("the edit was refused");
  }
  configuration->vendorConfiguration =
      StateRecord::writing(*state, std::move(configuration->vendorConfiguration));
  store.setProviderConfiguration(std::move(configuration));
  if (auto error = await(store, &FilterConfigurationStore::saveToPreferences)) {
    return failure(error->localizedDescription.c_str());
  }
  return 0;
}
