#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "Platform/ContentFilter/FilterVerdicts.hpp"
#include "Platform/Log/Logger.hpp"
#include "VantryCore/Blocklist.hpp"
#include "VantryCore/FlowDecision.hpp"

namespace vantry {

// What keeps the machine's DNS plain while the lock is closed, so that the names it resolves are
// seen (in the DNS answers the filter learns from, and in the server names it reads): DNS over
// TLS and over QUIC (port 853) are refused, as are connections to port 443 named for a
// well-known DNS-over-HTTPS endpoint (from a list shipped as data), and the browsers' check of
// whether they should resolve over HTTPS (a query for the canary name) fails. Plain DNS (port
// 53) is never refused for its name: an endpoint's address may be the machine's own resolver.
// Outside the lock none of this applies.
class EncryptedDnsRules {
 public:
  static constexpr std::uint16_t encryptedDnsPort = 853;
  static constexpr std::uint16_t dnsPort = 53;
  static constexpr std::uint16_t httpsPort = 443;  // DNS over HTTPS, over TCP and over QUIC
  // Holds any question: a 2-byte length (over TCP), the header, the longest name, type and class.
  static constexpr std::int64_t queryPeekBytes = 512;
  // What a query over TCP shows first: the length of the message that follows.
  static constexpr std::int64_t queryLengthBytes = 2;

  // What a new flow gets while locked, before the blocklist is asked.
  enum class NewFlow { asUsual, refuseEncryptedDns, refuseName, readQueries };

  // With no DNS-over-HTTPS endpoints: port 853 and the canary only.
  EncryptedDnsRules() = default;
  explicit EncryptedDnsRules(Blocklist endpoints) : endpoints_(std::move(endpoints)) {}

  // The list's text: a domain per line, "#" to the line's end a comment, blank lines skipped; an
  // error naming the first line that holds no domain name.
  static std::variant<EncryptedDnsRules, std::string> fromList(std::string_view text);
  static std::variant<EncryptedDnsRules, std::string> load(const std::filesystem::path& file);
  // The list installed with the program: <its directory>/../share/vantrykey/doh-endpoints.txt,
  // which holds for the package (/usr/bin, /usr/share) and for a build tree alike.
  static std::filesystem::path installedList(const std::filesystem::path& program);
  // The installed list of the running program, or none where it cannot be read (said in `log`).
  static EncryptedDnsRules installed(const Logger& log);

  std::size_t endpointCount() const { return endpoints_.size(); }

  NewFlow newFlow(std::optional<std::string_view> host, Transport transport,
                  std::optional<std::uint16_t> remotePort) const;
  // A DNS-over-HTTPS endpoint or the canary, or a name under one.
  bool refusesName(std::string_view name) const;
  // The verdict on the outbound bytes, from `offset`, of a flow whose queries are read: a
  // query for the canary is refused. A datagram flow's next datagrams are read too; a TCP flow's
  // first query only.
  static DataVerdict query(Transport transport, std::uint64_t offset,
                           std::span<const std::uint8_t> bytes);
  // The name that the browsers ask for to learn whether the network wants them to keep to its
  // resolver: a failed lookup is their sign to resolve plainly.
  static const Blocklist& canary();

 private:
  Blocklist endpoints_;
};

}  // namespace vantry
