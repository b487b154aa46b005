#include "Platform/NetfilterFlowSource/NetfilterRules.hpp"

#include <fmt/format.h>

#include <optional>

#include "Platform/NetfilterFlowSource/FlowMarks.hpp"
#include "Platform/NetfilterFlowSource/RunCommand.hpp"

namespace vantry {
namespace {

constexpr const char* iptablesRestorers[] = {"iptables-nft-restore", "ip6tables-nft-restore"};

std::optional<std::string> nft(std::string_view rules, bool checkOnly) {
  if (checkOnly) {
    return runCommand({"nft", "-c", "-f", "-"}, rules);
  }
  return runCommand({"nft", "-f", "-"}, rules);
}

std::optional<std::string> iptables(std::string_view lines) {
  for (const char* restorer : iptablesRestorers) {
    if (auto error = runCommand({restorer, "--noflush"}, lines)) {
      return error;
    }
  }
  return std::nullopt;
}

// Removes the chain of the iptables form from both families, where an earlier run left one.
void removeIptablesChain() {
  for (const char* restorer : iptablesRestorers) {
    runCommand({restorer, "--noflush"},
               "*mangle\n-D OUTPUT -j VANTRYKEY\n-F VANTRYKEY\n"
               "-X VANTRYKEY\nCOMMIT\n");
    runCommand({restorer, "--noflush"},
               "*mangle\n-D INPUT -j VANTRYKEY-ANSWERS\n"
               "-F VANTRYKEY-ANSWERS\n-X VANTRYKEY-ANSWERS\nCOMMIT\n");
  }
}

// The nft rule set for `form`; packets go to queue `queue`, DNS answers to `queue + 1`.
std::string table(std::uint16_t queue, QueueForm form) {
  using namespace flowMarks;
  const std::uint32_t keep = ~mask;
  // The classifying chain runs before the mangle tables, where the iptables form queues.
  std::string rules = fmt::format(
      "table inet vantrykey\n"
      "delete table inet vantrykey\n"
      "table inet vantrykey {{\n"
      "  chain classify {{\n"
      "    type filter hook output priority mangle - 10; policy accept;\n"
      "    oifname \"lo\" accept\n"
      "    meta mark & {mask:#010x} == {own:#010x} accept\n"
      "    ct direction reply accept\n"
      "    ct mark & {mask:#010x} == {allow:#010x} accept\n"
      "    ct mark & {mask:#010x} == {drop:#010x} meta l4proto tcp reject with tcp reset\n"
      "    ct mark & {mask:#010x} == {drop:#010x} drop\n"
      // A TCP segment with no data and no SYN, FIN or RST tells the filter nothing (the
      // handshake's last ACK, the ACKs of a download): it passes without the round trip. @ih is
      // the transport payload, which a bare segment has none of, so the load fails the rule.
      "    meta l4proto udp meta mark set meta mark & {keep:#010x} | {queue:#010x}\n"
      "    tcp flags & (syn | fin | rst) != 0 meta mark set meta mark & {keep:#010x} | "
      "{queue:#010x}\n"
      "    meta l4proto tcp @ih,0,8 & 0 == 0 meta mark set meta mark & {keep:#010x} | "
      "{queue:#010x}\n"
      "  }}\n"
      "  chain answers {{\n"
      "    type filter hook input priority mangle - 10; policy accept;\n"
      "    udp sport 53 ct direction reply meta mark set meta mark & {keep:#010x} | "
      "{answer:#010x}\n"
      "  }}\n",
      fmt::arg("mask", mask), fmt::arg("own", own), fmt::arg("allow", allow),
      fmt::arg("drop", drop), fmt::arg("keep", keep), fmt::arg("queue", flowMarks::queue),
      fmt::arg("answer", answer));
  if (form == QueueForm::nftables) {
    rules += fmt::format(
        "  chain queue {{\n"
        "    type filter hook output priority mangle; policy accept;\n"
        "    meta mark & {mask:#010x} == {queue:#010x} queue num {number} bypass\n"
        "  }}\n"
        "  chain answersQueue {{\n"
        "    type filter hook input priority mangle; policy accept;\n"
        "    meta mark & {mask:#010x} == {answer:#010x} queue num {answers} bypass\n"
        "  }}\n",
        fmt::arg("mask", mask), fmt::arg("queue", flowMarks::queue), fmt::arg("number", queue),
        fmt::arg("answer", answer), fmt::arg("answers", queue + 1));
  }
  // One rule per value: nft cannot copy a masked packet mark into the connection mark.
  rules += fmt::format(
      "  chain decide {{\n"
      "    type filter hook output priority filter + 10; policy accept;\n"
      "    meta mark & {mask:#010x} == {allow:#010x} ct mark set ct mark & {keep:#010x} | "
      "{allow:#010x}\n"
      "    meta mark & {mask:#010x} == {drop:#010x} ct mark set ct mark & {keep:#010x} | "
      "{drop:#010x}\n"
      "    meta mark & {mask:#010x} == {drop:#010x} meta l4proto tcp reject with tcp reset\n"
      "    meta mark & {mask:#010x} == {drop:#010x} drop\n"
      "    meta mark & {mask:#010x} == {reject:#010x} reject\n"
      "  }}\n"
      "}}\n",
      fmt::arg("mask", mask), fmt::arg("allow", allow), fmt::arg("drop", drop),
      fmt::arg("keep", keep), fmt::arg("reject", flowMarks::reject));
  return rules;
}

// The iptables-nft lines that queue in the iptables form.
std::string iptablesChain(std::uint16_t queue) {
  return fmt::format(
      "*mangle\n"
      ":VANTRYKEY - [0:0]\n"
      ":VANTRYKEY-ANSWERS - [0:0]\n"
      "-A VANTRYKEY -m mark --mark {queue:#x}/{mask:#x} -j NFQUEUE --queue-num {number} "
      "--queue-bypass\n"
      "-A VANTRYKEY-ANSWERS -m mark --mark {answer:#x}/{mask:#x} -j NFQUEUE --queue-num {answers} "
      "--queue-bypass\n"
      "-A OUTPUT -j VANTRYKEY\n"
      "-A INPUT -j VANTRYKEY-ANSWERS\n"
      "COMMIT\n",
      fmt::arg("queue", flowMarks::queue), fmt::arg("mask", flowMarks::mask),
      fmt::arg("number", queue), fmt::arg("answer", flowMarks::answer),
      fmt::arg("answers", queue + 1));
}

}  // namespace

std::variant<std::unique_ptr<NetfilterRules>, std::string> NetfilterRules::load(
    std::uint16_t queue) {
  removeIptablesChain();
  // `nft -c` fails on a queue statement the kernel lacks.
  QueueForm form = QueueForm::nftables;
  if (auto nftError = nft(table(queue, QueueForm::nftables), true)) {
    form = QueueForm::iptables;
    if (auto error = iptables(iptablesChain(queue))) {
      removeIptablesChain();
      return fmt::format("no queue rule loads: nft's queue statement does not ({}), nor {}",
                         *nftError, *error);
    }
  }
  if (auto error = nft(table(queue, form), false)) {
    if (form == QueueForm::iptables) {
      removeIptablesChain();
    }
    return *error;
  }
  return std::unique_ptr<NetfilterRules>(new NetfilterRules(form));
}

NetfilterRules::~NetfilterRules() {
  // The table first: once it is gone nothing is marked for the queue.
  nft("table inet vantrykey\ndelete table inet vantrykey\n", false);
  if (form_ == QueueForm::iptables) {
    removeIptablesChain();
  }
}

}  // namespace vantry
