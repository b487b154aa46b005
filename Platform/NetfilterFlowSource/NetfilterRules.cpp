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

// Removes the chains of the iptables form from one family, where an earlier run left them.
void removeIptablesChains(const char* restorer) {
  runCommand({restorer, "--noflush"},
             "*mangle\n-D OUTPUT -j VANTRYKEY\n-F VANTRYKEY\n"
             "-X VANTRYKEY\nCOMMIT\n");
  runCommand({restorer, "--noflush"},
             "*mangle\n-D INPUT -j VANTRYKEY-ANSWERS\n"
             "-F VANTRYKEY-ANSWERS\n-X VANTRYKEY-ANSWERS\nCOMMIT\n");
}

void removeIptablesChains() {
  for (const char* restorer : iptablesRestorers) {
    removeIptablesChains(restorer);
  }
}

// What follows a queue rule: whether the kernel lets packets pass while no filter reads it.
const char* nftBypass(FailMode failMode) { return failMode == FailMode::open ? " bypass" : ""; }
const char* iptablesBypass(FailMode failMode) {
  return failMode == FailMode::open ? " --queue-bypass" : "";
}

// Removes the table where there is one (declaring it first makes the deletion always succeed).
constexpr std::string_view removeTable = "table inet vantrykey\ndelete table inet vantrykey\n";

// The nft rule set for `form`, replacing any loaded one; packets go to queue `queue`, DNS answers
// to `queue + 1`.
std::string table(std::uint16_t queue, QueueForm form, FailMode failMode) {
  using namespace flowMarks;
  const std::uint32_t keep = ~mask;
  // The classifying chain runs before the mangle tables, where the iptables form queues.
  std::string rules = std::string(removeTable);
  rules += fmt::format(
      "table inet vantrykey {{\n"
      "  chain classify {{\n"
      "    type filter hook output priority mangle - 10; policy accept;\n"
      "    oifname \"lo\" accept\n"
      "    meta mark & {mask:#010x} == {own:#010x} accept\n"
      "    ct direction reply accept\n"
      // A SYN opens a connection, whatever the tracking of its addresses and ports keeps of an
      // earlier one: a port used again after a refused connection is judged afresh.
      "    tcp flags & (syn | ack) == syn meta mark set meta mark & {keep:#010x} | {queue:#010x} "
      "accept\n"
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
        "    meta mark & {mask:#010x} == {queue:#010x} queue num {number}{bypass}\n"
        "  }}\n"
        "  chain answersQueue {{\n"
        "    type filter hook input priority mangle; policy accept;\n"
        "    meta mark & {mask:#010x} == {answer:#010x} queue num {answers} bypass\n"
        "  }}\n",
        fmt::arg("mask", mask), fmt::arg("queue", flowMarks::queue), fmt::arg("number", queue),
        fmt::arg("bypass", nftBypass(failMode)), fmt::arg("answer", answer),
        fmt::arg("answers", queue + 1));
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

// What the iptables form's lines do with the jumps from the built-in chains to ours.
enum class Jumps {
  keep,     // chains loaded, with their jumps
  add,      // no chains loaded
  replace,  // chains a killed filter left, with their jumps: fails where a jump is missing
};

// The iptables-nft lines that queue in the iptables form: our chains (declaring a chain empties
// it, so the same lines replace the rules of a loaded one) and their jumps.
std::string iptablesChains(std::uint16_t queue, FailMode failMode, Jumps jumps) {
  const char* jumpLines = "";
  if (jumps == Jumps::replace) {
    jumpLines =
        "-D OUTPUT -j VANTRYKEY\n-D INPUT -j VANTRYKEY-ANSWERS\n"
        "-A OUTPUT -j VANTRYKEY\n-A INPUT -j VANTRYKEY-ANSWERS\n";
  } else if (jumps == Jumps::add) {
    jumpLines = "-A OUTPUT -j VANTRYKEY\n-A INPUT -j VANTRYKEY-ANSWERS\n";
  }
  return fmt::format(
      "*mangle\n"
      ":VANTRYKEY - [0:0]\n"
      ":VANTRYKEY-ANSWERS - [0:0]\n"
      "-A VANTRYKEY -m mark --mark {queue:#x}/{mask:#x} -j NFQUEUE --queue-num {number}"
      "{bypass}\n"
      "-A VANTRYKEY-ANSWERS -m mark --mark {answer:#x}/{mask:#x} -j NFQUEUE --queue-num {answers} "
      "--queue-bypass\n"
      "{jumps}"
      "COMMIT\n",
      fmt::arg("queue", flowMarks::queue), fmt::arg("mask", flowMarks::mask),
      fmt::arg("number", queue), fmt::arg("bypass", iptablesBypass(failMode)),
      fmt::arg("answer", flowMarks::answer), fmt::arg("answers", queue + 1),
      fmt::arg("jumps", jumpLines));
}

// Loads the iptables form's chains in both families: in place of those a killed filter left
// behind, in one transaction, so that no packet passes unqueued meanwhile; else afresh.
std::optional<std::string> loadIptablesChains(std::uint16_t queue, FailMode failMode) {
  for (const char* restorer : iptablesRestorers) {
    if (!runCommand({restorer, "--noflush"}, iptablesChains(queue, failMode, Jumps::replace))) {
      continue;
    }
    removeIptablesChains(restorer);
    if (auto error =
            runCommand({restorer, "--noflush"}, iptablesChains(queue, failMode, Jumps::add))) {
      return error;
    }
  }
  return std::nullopt;
}

}  // namespace

std::variant<std::unique_ptr<NetfilterRules>, std::string> NetfilterRules::load(std::uint16_t queue,
                                                                                FailMode failMode) {
  // `nft -c` fails on a queue statement the kernel lacks.
  QueueForm form = QueueForm::nftables;
  if (auto nftError = nft(table(queue, QueueForm::nftables, failMode), true)) {
    form = QueueForm::iptables;
    if (auto error = loadIptablesChains(queue, failMode)) {
      removeIptablesChains();
      return fmt::format("no queue rule loads: nft's queue statement does not ({}), nor {}",
                         *nftError, *error);
    }
  } else {
    // Where an earlier run used the other form.
    removeIptablesChains();
  }
  if (auto error = nft(table(queue, form, failMode), false)) {
    if (form == QueueForm::iptables) {
      removeIptablesChains();
    }
    return *error;
  }
  return std::unique_ptr<NetfilterRules>(new NetfilterRules(form, queue, failMode));
}

bool NetfilterRules::removeLeftBehind() {
  // Whether there was a table is the deletion's own answer, which no earlier look could be.
  const bool hadTable = !nft("delete table inet vantrykey\n", false);
  removeIptablesChains();
  return hadTable;
}

std::optional<std::string> NetfilterRules::failWith(FailMode failMode) {
  if (failMode == failMode_) {
    return std::nullopt;
  }
  // The nft text replaces the whole table at once; marks live in the connections, not in it.
  auto error = form_ == QueueForm::nftables
                   ? nft(table(queue_, form_, failMode), false)
                   : iptables(iptablesChains(queue_, failMode, Jumps::keep));
  if (!error) {
    failMode_ = failMode;
  }
  return error;
}

NetfilterRules::~NetfilterRules() {
  // The table first: once it is gone nothing is marked for the queue.
  nft(removeTable, false);
  if (form_ == QueueForm::iptables) {
    removeIptablesChains();
  }
}

}  // namespace vantry
