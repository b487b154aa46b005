#include "Platform/NetfilterFlowSource/NetfilterRules.hpp"

#include <fmt/format.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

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

// Whether this process may change the rules of its network namespace: CAP_NET_ADMIN in its
// effective set (root's, or a user namespace's own).
bool mayChangeRules() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  return ::syscall(SYS_capget, &header, data) == 0 &&
         (data[CAP_NET_ADMIN / 32].effective & (1u << (CAP_NET_ADMIN % 32))) != 0;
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

// The classifying rules that move a new flow from the first queue to the one its source port
// picks. A flow's outbound packets all carry its source port, so they all meet on one queue; the
// bits above the lowest spread the connections of one program to one server too, since the kernel
// picks even ports for connect() and takes them in turn.
std::string spreadRules(std::size_t queues) {
  using namespace flowMarks;
  std::string rules;
  const std::size_t portBits = (queues - 1) << 1;
  for (std::size_t index = 1; index < queues; ++index) {
    rules += fmt::format(
        "    meta mark & {mask:#010x} == {first:#010x} th sport & {bits:#x} == {value:#x} "
        "meta mark set meta mark & {keep:#010x} | {queued:#010x}\n",
        fmt::arg("mask", mask), fmt::arg("first", queue), fmt::arg("bits", portBits),
        fmt::arg("value", index << 1), fmt::arg("keep", ~mask), fmt::arg("queued", queued(index)));
  }
  return rules;
}

// The nft rule set for `form`, replacing any loaded one; packets go to the flow queues of
// `queues`, DNS answers to `queues.first + 1`.
std::string table(const FlowQueues& queues, QueueForm form, FailMode failMode) {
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
      // earlier one: a port used again after a refused connection is judged afresh, on the queue
      // that its other packets meet.
      "    tcp flags & (syn | ack) == syn meta mark set meta mark & {keep:#010x} | {queue:#010x} "
      "goto spread\n"
      // So does a QUIC Initial while its flow is allowed: a socket can open another connection,
      // to another site, on the same addresses and ports. Initial is the long header's type 0 in
      // version 1 and 1 in version 2 (the bits above the protected ones); the short-header
      // packets that carry a connection's data stay in the kernel. The protocol comes first, so
      // that every other allowed packet leaves the rule at its first test.
      "    udp dport 443 ct mark & {mask:#010x} == {allow:#010x} @ih,0,8 & 0xb0 == 0x80 "
      "@ih,8,32 == 0x00000001 meta mark set meta mark & {keep:#010x} | {queue:#010x} goto spread\n"
      "    udp dport 443 ct mark & {mask:#010x} == {allow:#010x} @ih,0,8 & 0xb0 == 0x90 "
      "@ih,8,32 == 0x6b3343cf meta mark set meta mark & {keep:#010x} | {queue:#010x} goto spread\n"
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
      "    goto spread\n"
      "  }}\n"
      "  chain spread {{\n"
      "{spread}"
      "  }}\n"
      "  chain answers {{\n"
      "    type filter hook input priority mangle - 10; policy accept;\n"
      "    udp sport 53 ct direction reply meta mark set meta mark & {keep:#010x} | "
      "{answer:#010x}\n"
      "  }}\n",
      fmt::arg("mask", mask), fmt::arg("own", own), fmt::arg("allow", allow),
      fmt::arg("drop", drop), fmt::arg("keep", keep), fmt::arg("queue", flowMarks::queue),
      fmt::arg("answer", answer), fmt::arg("spread", spreadRules(queues.count)));
  if (form == QueueForm::nftables) {
    rules +=
        "  chain queue {\n"
        "    type filter hook output priority mangle; policy accept;\n";
    for (std::size_t index = 0; index < queues.count; ++index) {
      rules += fmt::format("    meta mark & {:#010x} == {:#010x} queue num {}{}\n", mask,
                           queued(index), queues.number(index), nftBypass(failMode));
    }
    rules += fmt::format(
        "  }}\n"
        "  chain answersQueue {{\n"
        "    type filter hook input priority mangle; policy accept;\n"
        "    meta mark & {mask:#010x} == {answer:#010x} queue num {answers} bypass\n"
        "  }}\n",
        fmt::arg("mask", mask), fmt::arg("answer", answer), fmt::arg("answers", queues.answers()));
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
std::string iptablesChains(const FlowQueues& queues, FailMode failMode, Jumps jumps) {
  const char* jumpLines = "";
  if (jumps == Jumps::replace) {
    jumpLines =
        "-D OUTPUT -j VANTRYKEY\n-D INPUT -j VANTRYKEY-ANSWERS\n"
        "-A OUTPUT -j VANTRYKEY\n-A INPUT -j VANTRYKEY-ANSWERS\n";
  } else if (jumps == Jumps::add) {
    jumpLines = "-A OUTPUT -j VANTRYKEY\n-A INPUT -j VANTRYKEY-ANSWERS\n";
  }
  std::string queueLines;
  for (std::size_t index = 0; index < queues.count; ++index) {
    queueLines += fmt::format(
        "-A VANTRYKEY -m mark --mark {:#x}/{:#x} -j NFQUEUE --queue-num {}{}\n",
        flowMarks::queued(index), flowMarks::mask, queues.number(index), iptablesBypass(failMode));
  }
  return fmt::format(
      "*mangle\n"
      ":VANTRYKEY - [0:0]\n"
      ":VANTRYKEY-ANSWERS - [0:0]\n"
      "{queues}"
      "-A VANTRYKEY-ANSWERS -m mark --mark {answer:#x}/{mask:#x} -j NFQUEUE --queue-num {answers} "
      "--queue-bypass\n"
      "{jumps}"
      "COMMIT\n",
      fmt::arg("queues", queueLines), fmt::arg("mask", flowMarks::mask),
      fmt::arg("answer", flowMarks::answer), fmt::arg("answers", queues.answers()),
      fmt::arg("jumps", jumpLines));
}

// Loads the iptables form's chains in both families: in place of those a killed filter left
// behind, in one transaction, so that no packet passes unqueued meanwhile; else afresh.
std::optional<std::string> loadIptablesChains(const FlowQueues& queues, FailMode failMode) {
  for (const char* restorer : iptablesRestorers) {
    if (!runCommand({restorer, "--noflush"}, iptablesChains(queues, failMode, Jumps::replace))) {
      continue;
    }
    removeIptablesChains(restorer);
    if (auto error =
            runCommand({restorer, "--noflush"}, iptablesChains(queues, failMode, Jumps::add))) {
      return error;
    }
  }
  return std::nullopt;
}

}  // namespace

std::uint16_t FlowQueues::number(std::size_t index) const {
  return static_cast<std::uint16_t>(index == 0 ? first : first + 1 + index);
}

std::variant<std::unique_ptr<NetfilterRules>, std::string> NetfilterRules::load(FlowQueues queues,
                                                                                FailMode failMode) {
  // `nft -c` fails on a queue statement the kernel lacks.
  QueueForm form = QueueForm::nftables;
  if (auto nftError = nft(table(queues, QueueForm::nftables, failMode), true)) {
    form = QueueForm::iptables;
    if (auto error = loadIptablesChains(queues, failMode)) {
      removeIptablesChains();
      return fmt::format("no queue rule loads: nft's queue statement does not ({}), nor {}",
                         *nftError, *error);
    }
  } else {
    // Where an earlier run used the other form.
    removeIptablesChains();
  }
  if (auto error = nft(table(queues, form, failMode), false)) {
    if (form == QueueForm::iptables) {
      removeIptablesChains();
    }
    return *error;
  }
  return std::unique_ptr<NetfilterRules>(new NetfilterRules(form, queues, failMode));
}

NetfilterRules::Removal NetfilterRules::removeLeftBehind() {
  if (!mayChangeRules()) {
    return Removal::notPermitted;
  }
  // Whether there was a table is the deletion's own answer, which no earlier look could be.
  const bool hadTable = !nft("delete table inet vantrykey\n", false);
  removeIptablesChains();
  return hadTable ? Removal::removed : Removal::noneLeft;
}

std::optional<std::string> NetfilterRules::failWith(FailMode failMode) {
  if (failMode == failMode_) {
    return std::nullopt;
  }
  // The nft text replaces the whole table at once; marks live in the connections, not in it.
  auto error = form_ == QueueForm::nftables
                   ? nft(table(queues_, form_, failMode), false)
                   : iptables(iptablesChains(queues_, failMode, Jumps::keep));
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
