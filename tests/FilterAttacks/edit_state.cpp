// Makes one edit of the stored state the way the application commits a change: read the stored
// record, apply the edit under the state's rules, and save the result only when it is permitted.
// "edit_state DIR agents on|off"; exits 3 and names the refusal when the edit is refused.
#include <iostream>
#include <string>

#include "Platform/ContentFilter/ConfigurationFile.hpp"
#include "VantryCore/StateRecord.hpp"

int main(int argc, char** argv) {
  if (argc != 4 || std::string(argv[2]) != "agents") {
    std::cerr << "usage: edit_state DIR agents on|off\n";
    return 2;
  }
  const vantry::ConfigurationFile file(argv[1]);
  auto reading = file.read();
  auto* stored = std::get_if<vantry::StoredFilterConfiguration>(&reading);
  if (!stored || !stored->providerConfiguration) {
    std::cerr << "no filter configuration stored\n";
    return 1;
  }
  auto& provider = *stored->providerConfiguration;
  const auto state = vantry::StateRecord::read(provider.vendorConfiguration).state();
  const auto edited = state.applying(vantry::Edit::setBlocksAgents(std::string(argv[3]) == "on"));
  if (const auto* refusal = std::get_if<vantry::Refusal>(&edited)) {
    std::cout << "refused " << vantry::to_string(*refusal) << "\n";
    return 3;
  }
  provider.vendorConfiguration = vantry::StateRecord::writing(
      std::get<vantry::VantryState>(edited), std::move(provider.vendorConfiguration));
  if (const auto error = file.write(*stored)) {
    std::cerr << error->localizedDescription << "\n";
    return 1;
  }
  return 0;
}
