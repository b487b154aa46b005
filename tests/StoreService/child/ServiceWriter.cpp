// Another application committing edits through the store service, as the model does: load, apply
// one edit to the state loaded, send the edit. Usage: ServiceWriter <socket> <prefix> <count>; adds
// <prefix>-<n>.example for n below count. Prints each domain whose save was acknowledged, one a
// line; exits 0 when all were, else 1.
#include <cstdio>
#include <future>
#include <optional>
#include <string>

#include "VantryCore/StateRecord.hpp"
#include "VantryStore/ServiceConfigurationStore.hpp"
#include "tests/Support/AwaitStore.hpp"

int main(int argc, char** argv) {
  using namespace vantry;
  if (argc != 4) {
    std::fprintf(stderr, "usage: ServiceWriter <socket> <prefix> <count>\n");
    return 2;
  }
  ServiceConfigurationStore store(argv[1]);
  const int count = std::stoi(argv[3]);
  int acknowledged = 0;
  for (int n = 0; n < count; ++n) {
    const auto name = std::string(argv[2]) + "-" + std::to_string(n) + ".example";
    if (auto error = await(store, &FilterConfigurationStore::loadFromPreferences)) {
      std::fprintf(stderr, "load: %s\n", error->localizedDescription.c_str());
      continue;
    }
    auto configuration = store.providerConfiguration();
    if (!configuration) {
      std::fprintf(stderr, "the filter is not set up\n");
      return 1;
    }
    const auto edit = Edit::add(*Domain::make(name));
    const auto edited =
        StateRecord::read(configuration->vendorConfiguration).state().applying(edit);
    configuration->vendorConfiguration = StateRecord::writing(
        std::get<VantryState>(edited), std::move(configuration->vendorConfiguration));
    store.setProviderConfiguration(std::move(configuration));
    if (auto error = awaitCompletion<std::optional<FilterError>>(
            [&](auto completion) { store.saveEdit(edit, std::nullopt, std::move(completion)); })) {
      std::fprintf(stderr, "save: %s\n", error->localizedDescription.c_str());
      continue;
    }
    std::printf("%s\n", name.c_str());
    ++acknowledged;
  }
  return acknowledged == count ? 0 : 1;
}
