// The stored record is read from a file any process of the user may write. Reading must never
// crash, and a record it accepts must write back to one that reads as the same state.
#include <cstdlib>

#include "VantryCore/StateRecord.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantry;
  const VendorDictionary dictionary{
      {std::string(StateRecord::key), PropertyList(Bytes(data, data + size))}};
  const auto reading = StateRecord::read(dictionary);
  if (const auto* state = reading.validState()) {
    const auto again = StateRecord::read(StateRecord::writing(*state, std::nullopt));
    if (!again.validState() || !(*again.validState() == *state)) {
      std::abort();
    }
  } else if (const auto* corruption = reading.corruption()) {
    (void)corruption->description();
  }
  return 0;
}
