// Every outbound TCP and UDP packet of the machine passes through the queued flows, and every
// incoming DNS answer through the answer reader. Neither may crash or read past a packet; every
// packet gets exactly one verdict, at once, whatever the filter answers (looks, passes, drops,
// time-outs), and the copies of the looks stay within their bound.
//
// Input: one byte of filter answers per call, taken in turn from the front; then packets, each a
// two-byte length and that many bytes. A packet that is not IP is read as a DNS answer instead.
#include <cstdlib>
#include <cstring>
#include <span>

#include "Platform/NetfilterFlowSource/DnsAnswers.hpp"
#include "Platform/NetfilterFlowSource/DnsNames.hpp"
#include "Platform/NetfilterFlowSource/QueuedFlows.hpp"

namespace {

using namespace vantry;

void require(bool condition) {
  if (!condition) {
    std::abort();
  }
}

// A filter whose answers come from the input.
class InputFlows final : public LiveFlows {
 public:
  explicit InputFlows(std::span<const std::uint8_t> answers) : answers_(answers) {}

  NewFlowVerdict newFlow(const FilterFlow&) override {
    switch (next() % 4) {
      case 0:
        return NewFlowVerdict::allow();
      case 1:
        return NewFlowVerdict::drop();
      default:
        return NewFlowVerdict::filterData(false, 0, true, 1 + next() * 64);
    }
  }
  DataVerdict outboundData(const FilterFlow&, std::uint64_t,
                           std::span<const std::uint8_t> bytes) override {
    const std::uint8_t choice = next();
    switch (choice % 4) {
      case 0:
        return DataVerdict::allow();
      case 1:
        return DataVerdict::drop();
      case 2:
        return DataVerdict::passAndPeek(0, 1 + next() * 64);
      default:
        return DataVerdict::passAndPeek(
            static_cast<std::int64_t>(bytes.size() * (choice >> 2) / 63),
            next() == 0 ? 0 : 1 + next() * 64);
    }
  }
  DataVerdict outboundDataComplete(const FilterFlow&) override {
    return next() % 2 ? DataVerdict::allow() : DataVerdict::drop();
  }

 private:
  std::uint8_t next() {
    const std::uint8_t value = answers_.empty() ? 0 : answers_[at_ % answers_.size()];
    ++at_;
    return value;
  }

  std::span<const std::uint8_t> answers_;
  std::size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) {
    return 0;
  }
  const std::size_t answerBytes = std::min<std::size_t>(data[0], size - 1);
  InputFlows flows(std::span(data + 1, answerBytes));
  DnsNames names(8);
  QueuedFlows::Limits limits;
  limits.flows = 4;
  limits.lookBytes = 512;
  limits.copiedBytes = 1024;
  QueuedFlows queue(flows, limits, names);
  QueuedFlows::Clock::time_point now{};
  std::uint32_t packets = 0;
  std::size_t at = 1 + answerBytes;
  while (at + 2 <= size) {
    const std::size_t length = std::min<std::size_t>(data[at] << 8 | data[at + 1], size - at - 2);
    // A buffer of its own, so that reading one byte more is caught.
    std::vector<std::uint8_t> packet(data + at + 2, data + at + 2 + length);
    at += 2 + length;
    if (!packet.empty() && (packet[0] >> 4) != 4 && (packet[0] >> 4) != 6) {
      const auto answers = readDnsAnswers(packet);
      for (const auto& answer : answers) {
        require(answer.family != 0 && !answer.name.empty() && answer.name.size() <= 253);
      }
      names.learn(answers, now);
      continue;
    }
    const std::uint32_t id = packets++;
    const auto verdicts = queue.packet({id, 0, packet}, now);
    require(verdicts.size() == 1 && verdicts.front().id == id);
    require(queue.copiedBytes() <= limits.copiedBytes);
    now += std::chrono::milliseconds(packet.size() % 256);
    queue.expire(now);
  }
  return 0;
}
