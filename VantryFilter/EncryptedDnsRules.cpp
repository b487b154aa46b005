#include "VantryFilter/EncryptedDnsRules.hpp"

#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "VantryCore/ASCIISpace.hpp"
#include "VantryCore/DnsMessage.hpp"

namespace vantry {
namespace {

bool asksForCanary(std::span<const std::uint8_t> message) {
  for (const auto& name : dnsQuestionNames(message)) {
    if (EncryptedDnsRules::canary().matches(name)) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::variant<EncryptedDnsRules, std::string> EncryptedDnsRules::fromList(std::string_view text) {
  std::vector<Domain> domains;
  std::size_t number = 0;
  while (!text.empty()) {
    ++number;
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    line = trimmedASCIISpace(line.substr(0, line.find('#')));
    if (line.empty()) {
      continue;
    }
    auto domain = Domain::make(line);
    if (!domain) {
      return fmt::format("line {}: not a domain name: {}", number, line);
    }
    domains.push_back(std::move(*domain));
  }
  return EncryptedDnsRules(Blocklist(std::move(domains)));
}

std::variant<EncryptedDnsRules, std::string> EncryptedDnsRules::load(
    const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  // Inserting a stream buffer that yields no characters sets failbit, so an empty file is reported
  // here as well.
  if (!in || !(text << in.rdbuf())) {
    return fmt::format("{} cannot be read", file.string());
  }
  auto rules = fromList(text.str());
  if (auto* error = std::get_if<std::string>(&rules)) {
    return fmt::format("{}: {}", file.string(), *error);
  }
  return rules;
}

std::filesystem::path EncryptedDnsRules::installedList(const std::filesystem::path& program) {
  return program.parent_path().parent_path() / "share" / "vantrykey" / "doh-endpoints.txt";
}

EncryptedDnsRules EncryptedDnsRules::installed(const Logger& log) {
  std::error_code error;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  const auto list = installedList(program);
  auto rules = load(list);
  if (const auto* failure = std::get_if<std::string>(&rules)) {
    log.error(fmt::format("dns-over-https list unusable, no endpoint is refused: {}", *failure));
    return {};
  }
  auto& loaded = std::get<EncryptedDnsRules>(rules);
  log.log(
      fmt::format("dns-over-https list={} endpoints={}", list.string(), loaded.endpointCount()));
  // loaded is a reference into the local variant, so without the move the return would copy the
  // rules.
  return std::move(loaded);
}

const Blocklist& EncryptedDnsRules::canary() {
  static const Blocklist names({*Domain::make("use-application-dns.net")});
  return names;
}

EncryptedDnsRules::NewFlow EncryptedDnsRules::newFlow(
    std::optional<std::string_view> host, Transport transport,
    std::optional<std::uint16_t> remotePort) const {
  const bool datagramsOrStream = transport == Transport::tcp || transport == Transport::udp;
  if (datagramsOrStream && remotePort == encryptedDnsPort) {
    return NewFlow::refuseEncryptedDns;
  }
  // The name may be one that a DNS answer gave the address: that of a resolver which also
  // serves DNS over HTTPS, and may be the machine's own resolver. Only the flows that can carry
  // DNS over HTTPS are refused by it, never its plain DNS.
  if (datagramsOrStream && remotePort == httpsPort && host && refusesName(*host)) {
    return NewFlow::refuseName;
  }
  if (datagramsOrStream && remotePort == dnsPort) {
    return NewFlow::readQueries;
  }
  return NewFlow::asUsual;
}

bool EncryptedDnsRules::refusesName(std::string_view name) const {
  return endpoints_.matches(name) || canary().matches(name);
}

DataVerdict EncryptedDnsRules::query(Transport transport, std::uint64_t offset,
                                     std::span<const std::uint8_t> bytes) {
  // Here the bytes are parsed as a message from their first byte, with no length in front, so the
  // offset is not needed.
  if (transport != Transport::tcp) {
    if (asksForCanary(bytes)) {
      return DataVerdict::drop();
    }
    return DataVerdict::passAndPeek(static_cast<std::int64_t>(bytes.size()), queryPeekBytes);
  }
  // Over TCP each message follows its 2-byte length. A look is asked for only as far as the
  // question needs, so a short query is read as soon as it is written, not after a time-out.
  if (offset != 0) {
    // Past the start it is unknown where a message begins, so the reading ends here.
    return DataVerdict::allow();
  }
  if (bytes.size() < 2) {
    return DataVerdict::passAndPeek(0, queryLengthBytes);
  }
  // The length is big-endian: bytes 0x00 0x2C give 44. The span stops at the end of the first
  // message or of the bytes received, whichever comes first.
  const std::size_t length = static_cast<std::size_t>(bytes[0] << 8 | bytes[1]);
  const auto message = bytes.subspan(2, std::min(length, bytes.size() - 2));
  // Checked before asking whether the message is complete, so a canary name that can already be
  // read is refused at once.
  if (asksForCanary(message)) {
    return DataVerdict::drop();
  }
  // With length 44, needed is 46: the first look at 2 bytes asks for 46, and the next look with
  // all 46 allows the flow. With length 600 the cap makes it 512. Passing 0 bytes holds the query
  // back until it is judged.
  const auto needed = std::min<std::size_t>(2 + length, static_cast<std::size_t>(queryPeekBytes));
  if (bytes.size() >= needed || !dnsQuestionNames(message).empty()) {
    return DataVerdict::allow();
  }
  return DataVerdict::passAndPeek(0, static_cast<std::int64_t>(needed));  // still on its way
}

}  // namespace vantry
