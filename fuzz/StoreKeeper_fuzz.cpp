// The store service hands every request that a local user's frame holds to its keeper, who
// answers it under the state's rules. Root, an editor or an ordinary user sends the requests, in
// an order the input picks, to a keeper on a store of its own. The keeper must never crash and
// answer each request with one reply; an ordinary user changes nothing; nobody who lacks the
// phone's key (as the fuzzer does) opens a lock once it is closed; what a load gives reads back.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "Platform/ContentFilter/ConfigurationFile.hpp"
#include "Platform/Log/LogSink.hpp"
#include "VantryCore/StateRecord.hpp"
#include "VantryStore/StoreKeeper.hpp"
#include "VantryStore/StoreWire.hpp"
#include "fuzz/ScratchDirectory.hpp"

namespace {

using namespace vantry;

void require(bool condition) {
  if (!condition) {
    std::abort();
  }
}

// Millions of runs log millions of refusals: none are kept.
class DiscardingLogSink final : public LogSink {
 public:
  void write(LogLevel, std::string_view, std::string_view, std::string_view) override {}
};

const std::filesystem::path& storeDirectory() {
  return vantry::fuzz::scratchDirectory("StoreKeeper_fuzz");
}

StorePeer peer(std::uint8_t pattern, std::size_t index) {
  switch ((pattern >> (2 * (index % 4))) & 3) {
    case 0:
      return {0, 1, true};
    case 1:
      return {1000, 2, true};
    default:
      return {1001, 3, false};
  }
}

// The state a load gives, as the filter and the application read it.
std::optional<VantryState> loaded(StoreKeeper& keeper) {
  const auto answer = keeper.handle({{"request", "load"}}, {1001, 3, false});
  const auto text = StoreWire::text(answer.reply, "configuration");
  if (!text) {
    return std::nullopt;
  }
  auto configuration = StoreWire::configurationFromText(*text);
  require(std::holds_alternative<StoredFilterConfiguration>(configuration));
  const auto& provider = std::get<StoredFilterConfiguration>(configuration).providerConfiguration;
  return StateRecord::read(provider ? provider->vendorConfiguration : std::nullopt).state();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  // Each run starts from no store: neither the record nor its last good copy.
  std::filesystem::remove(storeDirectory() / ConfigurationFile::fileName);
  std::filesystem::remove(storeDirectory() / StoreKeeper::lastGoodFileName);
  static const auto sink = std::make_shared<DiscardingLogSink>();
  StoreKeeper keeper(storeDirectory(), "vantrykey", sink);
  const std::uint8_t pattern = data[0];
  StoreWire::FrameReader reader(StoreWire::maximumRequestBytes);
  reader.append(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  bool wasLocked = false;
  for (std::size_t index = 0;; ++index) {
    auto message = reader.next();
    if (!std::holds_alternative<nlohmann::json>(message)) {
      break;
    }
    const auto from = peer(pattern, index);
    const auto answer = keeper.handle(std::get<nlohmann::json>(message), from);
    // One reply: a result, with the challenge the saved state holds, or an error.
    require(answer.reply.is_object() && !answer.reply.empty());
    require(answer.reply.size() == 1 ||
            (answer.reply.size() == 2 && answer.reply.contains("challenge") &&
             answer.reply.value("result", "") == "saved"));
    require(!answer.changed || answer.reply.value("result", "") == "saved");
    require(!answer.changed || from.mayEdit);
    const auto state = loaded(keeper);
    require(state.has_value());
    require(!wasLocked || state->lock().isLocked());
    wasLocked = state->lock().isLocked();
  }
  return 0;
}
