/*
 * Checks the doctor command, which reports whether this computer's traffic really passes through
 * the filter and what could get around it. Most tests build a pretend machine from files in a
 * temporary folder and canned command answers, run the whole command against it, and read its
 * status and its text or JSON output. One test uses the real /proc instead, and the last ones call
 * the check functions directly with facts in hand. Failed checks fail the run, while warnings
 * leave it successful.
 */
#include "tools/vantryctl/Doctor.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "Platform/ContentFilter/ConfigurationFile.hpp"
#include "tests/vantryctl/FixtureTree.hpp"
#include "tools/vantryctl/FlowSourceCheck.hpp"
#include "tools/vantryctl/VantryCtl.hpp"

namespace vantry {
namespace {

// In the /proc/net/tcp row below this port is written in hexadecimal, 0438 (4 * 256 + 56 = 1080),
// so the two have to change together.
constexpr std::uint16_t proxyPort = 1080;
// With this heading alone, as the fixture starts out, the file lists no socket and so no proxy is
// listening.
constexpr std::string_view tcpHeading =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n";

struct Answer {
  CtlStatus status;
  std::string out;
};

// Goes through the same entry point as the command line, with "doctor" put in front of the
// arguments. Error output is collected but not returned, so tests see only the status and standard
// output.
Answer run(const DoctorSystem& machine, std::vector<std::string> arguments) {
  std::istringstream in;
  std::ostringstream out;
  std::ostringstream err;
  arguments.insert(arguments.begin(), "doctor");
  const auto status = runVantryCtl(arguments, machine, in, out, err);
  return {status, out.str()};
}

// A machine in a fixture tree: its own /proc, /etc, /run and home, and programs that answer as
// systemctl and gsettings would on it.
class DoctorTest : public ::testing::Test {
 protected:
  // Each path the machine reads is pointed into the tree, so the real computer's state does not
  // leak into the results. The store's folder is only named here; a test that needs a store writes
  // it.
  DoctorTest() {
    machine_.home = tree_.folder("home");
    machine_.configHome = tree_.folder("home/.config");
    machine_.etc = tree_.folder("etc");
    machine_.sysClassNet = tree_.folder("sys/class/net");
    machine_.proc = tree_.folder("proc");
    machine_.run = tree_.folder("run");
    machine_.storeDirectory = tree_.root() / "store";
    machine_.proxyPort = proxyPort;
    machine_.relayTimeout = std::chrono::seconds(5);
    // A command is looked up by its arguments joined with single spaces, so a key in answers_ must
    // match that spelling exactly. A command without an entry yields nullopt, as if it could not
    // be run.
    machine_.runCommand = [this](const std::vector<std::string>& arguments) {
      const auto answer = answers_.find(fmt::format("{}", fmt::join(arguments, " ")));
      return answer == answers_.end() ? std::nullopt : std::optional(answer->second);
    };
    tree_.write("proc/net/tcp", tcpHeading);
    tree_.write("sys/class/net/lo/type", "772\n");
    tree_.write("sys/class/net/eth0/type", "1\n");
  }

  // The filter's proxy, as process `pid` named `program` holding its listening socket.
  void listenOnProxyPort(int pid, std::string_view program) {
    tree_.write("proc/net/tcp",
                std::string(tcpHeading) +
                    "   0: 0100007F:0438 00000000:0000 0A 00000000:00000000 00:00000000 00000000"
                    "  1000        0 31337 1 0000000000000000 100 0 0 10 0\n");
    tree_.folder(fmt::format("proc/{}/fd", pid));
    // The link points at no real file, as in /proc: its text is what counts. The inode must be the
    // one in the row above, or the listener would have no owner.
    std::filesystem::create_symlink("socket:[31337]",
                                    tree_.root() / fmt::format("proc/{}/fd/3", pid));
    tree_.write(fmt::format("proc/{}/comm", pid), std::string(program) + "\n");
  }

  void runSystemService(std::string_view state) {
    tree_.folder("run/systemd/system");
    // The answer's status is 0 for every state, so a stopped service has to be recognised by the
    // printed word.
    answers_["systemctl is-active vantryfilter.service"] = {0, std::string(state) + "\n"};
  }

  FixtureTree tree_;
  DoctorSystem machine_;
  std::map<std::string, CommandResult> answers_;
};

TEST_F(DoctorTest, ACoveredMachinePassesAndSaysSoInBothForms) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root, to hold the store as the system service does";
  }
  runSystemService("active");
  answers_["gsettings list-recursively org.gnome.system.proxy"] = {
      0, "org.gnome.system.proxy mode 'none'\n"};
  // An empty optional means the write succeeded; the store check needs this file to report ok.
  ASSERT_EQ(ConfigurationFile(machine_.storeDirectory)
                .write({FilterProviderConfiguration{true, false, "com.korvane.vantrykey.filter",
                                                    std::nullopt},
                        "Vantrykey", true}),
            std::nullopt);
  // As the system service keeps it, whatever the umask.
  ::chmod(machine_.storeDirectory.c_str(), 0700);
  ::chmod(ConfigurationFile(machine_.storeDirectory).path().c_str(), 0600);
  tree_.write("home/.config/korvane.com/Vantrykey.conf",
              "[General]\nvantry.phoneKey=BGsX0fLhLEJH-Lzm5WOkQPJ3A32BLeszoPShOUXYmMKWT-NC4v4af5uO5"
              "-tKfA-eFivOM1drMV7Oy7ZAaDe_UfU\n");
  tree_.write("home/.mozilla/firefox/p.default/user.js", "user_pref(\"network.trr.mode\", 5);\n");
  asio::io_context io;
  // Port 0 lets the system pick a free port, which the URL then carries. Nothing accepts or speaks
  // TLS here: the system completes the TCP connection by itself, and that is enough for the relay
  // check. The acceptor has to stay open through both runs below.
  asio::ip::tcp::acceptor relay(io, {asio::ip::make_address("127.0.0.1"), 0});
  machine_.relayBaseURL = fmt::format("https://127.0.0.1:{}", relay.local_endpoint().port());

  const auto json = run(machine_, {"--json"});
  EXPECT_EQ(json.status, CtlStatus::success);
  const auto document = nlohmann::json::parse(json.out);
  EXPECT_EQ(document["ok"], true);
  std::vector<std::string> names;
  for (const auto& check : document["checks"]) {
    names.push_back(check["name"]);
    EXPECT_EQ(check["level"], "ok") << check.dump();
    EXPECT_EQ(check["fix"], "") << check.dump();
  }
  // The order is part of the expectation, since the text form below is compared with these names
  // line by line.
  EXPECT_EQ(names,
            (std::vector<std::string>{"flow source", "store", "ipv4 ipv6", "quic", "dns-over-tls",
                                      "dns-over-https firefox p.default", "proxy environment",
                                      "proxy desktop", "tunnels", "relay", "phone"}));
  const auto text = run(machine_, {});
  EXPECT_EQ(text.status, CtlStatus::success);
  std::istringstream lines(text.out);
  std::size_t at = 0;
  for (std::string line; std::getline(lines, line); ++at) {
    // Stops before names[at] could read past the end if the text has more lines than the JSON has
    // checks; the comparison after the loop catches fewer.
    ASSERT_LT(at, names.size());
    EXPECT_TRUE(line.starts_with("ok   " + names[at] + ": ")) << line;
  }
  EXPECT_EQ(at, names.size());
}

// Runs one machine through three states: a proxy with warnings, a port nobody listens on, and the
// first port again by option.
TEST_F(DoctorTest, AFailedCheckFailsTheRunAndAWarningDoesNot) {
  // Only proxied programs are filtered, with IPv6 routes around it and a tunnel: warnings.
  listenOnProxyPort(4242, filterProgramName);
  tree_.write("sys/class/net/wg0/type", "65534\n");
  const auto warned = run(machine_, {});
  EXPECT_EQ(warned.status, CtlStatus::success) << warned.out;
  EXPECT_TRUE(
      warned.out.starts_with("warn flow source: user-level proxy on port 1080, system "
                             "service not installed: only programs set to use the proxy "
                             "are filtered (fix: "))
      << warned.out;
  EXPECT_NE(warned.out.find("\nwarn tunnels: wg0: "), std::string::npos) << warned.out;
  EXPECT_NE(warned.out.find("\nwarn relay: no relay set"), std::string::npos) << warned.out;

  // Another program on the proxy's port, and the system service not running: nothing filtered.
  machine_.proxyPort = 1081;
  runSystemService("inactive");
  // The listener written above is still on 1080, so a search on 1081 finds no proxy, and with the
  // service inactive no flow source is left.
  const auto failed = run(machine_, {"--json"});
  EXPECT_EQ(failed.status, CtlStatus::checksFailed);
  const auto document = nlohmann::json::parse(failed.out);
  EXPECT_EQ(document["ok"], false);
  EXPECT_EQ(document["checks"][0]["level"], "fail");
  EXPECT_EQ(document["checks"][0]["meaning"],
            "no proxy listens on port 1081, system service inactive: nothing is filtered");
  // The option overrides the machine's 1081, so the listener on 1080 is found again. The inactive
  // service then costs only a warning, and the run succeeds.
  EXPECT_EQ(run(machine_, {"--proxy-port", "1080"}).status, CtlStatus::success);
}

TEST_F(DoctorTest, AFilterStartedByHandIsFoundByItsCommandLineInThisNetworkNamespace) {
  // Gives a process its network namespace as /proc shows it, by the text of a link. Creating a
  // link that exists throws, so a process that moves needs its old link removed first.
  const auto inNamespace = [this](std::string_view process, std::string_view space) {
    tree_.folder(fmt::format("proc/{}/ns", process));
    std::filesystem::create_symlink(fmt::format("net:[{}]", space),
                                    tree_.root() / fmt::format("proc/{}/ns/net", process));
  };
  using namespace std::string_literals;
  // "self" is the doctor's own process; a filter counts only if its namespace has the same number.
  inNamespace("self", "4026532001");
  // Arguments in cmdline are separated by NUL bytes. The s suffix keeps them, where a plain
  // literal would end at the first one and lose the flow source.
  tree_.write("proc/777/cmdline", "/opt/vk/VantryFilter\0--flow-source\0netfilter\0"s);
  inNamespace("777", "4026532001");
  // A filter with the proxy flow source is not one.
  tree_.write("proc/778/cmdline", "/usr/bin/VantryFilter\0--flow-source\0proxy\0"s);
  inNamespace("778", "4026532001");
  answers_["nft list tables inet"] = {0, "table inet filter\ntable inet vantrykey\n"};
  const auto found = run(machine_, {});
  EXPECT_TRUE(
      found.out.starts_with("warn flow source: a netfilter filter (pid 777) runs outside "
                            "the system service: every program on this computer is filtered"))
      << found.out;
  EXPECT_NE(found.out.find("\nok   quic: "), std::string::npos) << found.out;

  // The filter of another network namespace filters nothing here; its table here is left over.
  std::filesystem::remove(tree_.root() / "proc/777/ns/net");
  // Process 777 no longer counts, but the table is still listed. That combination fails the check,
  // unlike a missing table, which sends the search on to the proxy port.
  inNamespace("777", "4026532999");
  const auto elsewhere = run(machine_, {"--json"});
  EXPECT_EQ(elsewhere.status, CtlStatus::checksFailed);
  EXPECT_TRUE(
      nlohmann::json::parse(elsewhere.out)["checks"][0]["meaning"].get<std::string>().starts_with(
          "the filter's table (inet vantrykey) is loaded but no filter "
          "answers its queue"))
      << elsewhere.out;
  answers_["nft list tables inet"] = {0, "table inet filter\n"};
  EXPECT_EQ(nlohmann::json::parse(run(machine_, {"--json"}).out)["checks"][0]["meaning"],
            "no proxy listens on port 1080, system service not installed: nothing is filtered");
}

TEST_F(DoctorTest, BadArgumentsAreRefused) {
  // In turn: a misspelled option, an option without its value, a port of 0, a port that is not a
  // number, and a bare word. Standard output stays empty, so a caller parsing the JSON gets no
  // half report.
  for (const auto& arguments : std::vector<std::vector<std::string>>{
           {"--jsn"}, {"--proxy-port"}, {"--proxy-port", "0"}, {"--proxy-port", "x"}, {"json"}}) {
    const auto answer = run(machine_, arguments);
    EXPECT_EQ(answer.status, CtlStatus::badArguments);
    EXPECT_EQ(answer.out, "");
  }
}

// On this machine's own /proc: the test's listener is found and named by its program.
TEST(DoctorOnThisMachine, NamesTheProgramOnTheProxysPort) {
  asio::io_context io;
  asio::ip::tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto machine = DoctorSystem::thisMachine(std::filesystem::path(::testing::TempDir()) / "none");
  // Without a relay address the relay check has nothing to connect to, so the test does not depend
  // on the network.
  machine.relayBaseURL.clear();
  const auto port = listener.local_endpoint().port();
  const auto answer = run(machine, {"--json", "--proxy-port", std::to_string(port)});
  const auto flowSource = nlohmann::json::parse(answer.out)["checks"][0];
  // Unless the system service runs here, the listener is not the filter.
  if (flowSource["level"] != "ok") {
    EXPECT_EQ(answer.status, CtlStatus::checksFailed);
    EXPECT_TRUE(flowSource["meaning"].get<std::string>().starts_with(
        fmt::format("port {} is held by VantryCtlTests, not the filter", port)))
        << flowSource.dump();
  }
}

// A profile's folder may be named in any bytes; the JSON stays valid.
TEST(DoctorJSON, TextThatIsNotUTF8IsReplaced) {
  // The literal is split because a hexadecimal escape takes every hex digit that follows, and "b"
  // is one. The JSON library by default throws on bytes that are not UTF-8, so the text needs
  // replacing for any report to appear.
  const auto json =
      checksJSON({{"dns-over-https firefox a\xff"
                   "b",
                   CheckLevel::warn, "m", "f"}});
  // The bytes ef bf bd are U+FFFD, the replacement character, standing where the single byte ff
  // was.
  EXPECT_EQ(nlohmann::json::parse(json)["checks"][0]["name"],
            "dns-over-https firefox a\xef\xbf\xbd"
            "b");
}

// Each row gives what was found and the kind and level that must follow. An empty optional means
// the fact is not known or not there, which for the table differs from false: false overrules even
// an active service, while unknown does not.
TEST(FlowSource, TheSystemServiceComesFirstThenTheFiltersOwnProxy) {
  struct Row {
    std::optional<std::string> service;
    std::optional<int> process;  // a filter with the netfilter flow source
    std::optional<bool> table;
    std::optional<std::string> listener;
    FlowSourceKind kind;
    CheckLevel level;
  };
  const std::vector<Row> rows{
      {"active", std::nullopt, std::nullopt, std::nullopt, FlowSourceKind::systemService,
       CheckLevel::ok},
      {"active", 4242, true, filterProgramName, FlowSourceKind::systemService, CheckLevel::ok},
      // Started by hand: whether its table is in place or cannot be read.
      {std::nullopt, 4242, true, std::nullopt, FlowSourceKind::netfilter, CheckLevel::warn},
      {"inactive", 4242, std::nullopt, std::nullopt, FlowSourceKind::netfilter, CheckLevel::warn},
      // Without the table here, nothing here is filtered.
      {"active", std::nullopt, false, std::nullopt, FlowSourceKind::none, CheckLevel::fail},
      {std::nullopt, 4242, false, std::nullopt, FlowSourceKind::none, CheckLevel::fail},
      // A table that no filter answers for lets every flow pass.
      {"failed", std::nullopt, true, filterProgramName, FlowSourceKind::proxy, CheckLevel::fail},
      {"inactive", std::nullopt, false, filterProgramName, FlowSourceKind::proxy, CheckLevel::warn},
      {std::nullopt, std::nullopt, std::nullopt, filterProgramName, FlowSourceKind::proxy,
       CheckLevel::warn},
      {std::nullopt, std::nullopt, std::nullopt, "", FlowSourceKind::proxy, CheckLevel::warn},
      {std::nullopt, std::nullopt, std::nullopt, "sshd", FlowSourceKind::none, CheckLevel::fail},
      {"failed", std::nullopt, std::nullopt, std::nullopt, FlowSourceKind::none, CheckLevel::fail},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, FlowSourceKind::none,
       CheckLevel::fail},
  };
  for (const auto& row : rows) {
    const FlowSourceFacts facts{row.service, row.process, row.table, row.listener, proxyPort};
    // Kind and level are compared separately, because a proxy can be the source found and the
    // check still fail, as with a table no filter answers. The printed meaning tells which row
    // went wrong.
    EXPECT_EQ(facts.kind(), row.kind) << flowSourceCheck(facts).meaning;
    EXPECT_EQ(flowSourceCheck(facts).level, row.level) << flowSourceCheck(facts).meaning;
  }
  const OutboundRoutes eth0{{"eth0"}, true};
  // The proxy is fine with routes in one address family but gets a warning with routes in both,
  // since traffic could leave around it. The system service covers both families.
  EXPECT_EQ(ipFamiliesCheck(FlowSourceKind::proxy, eth0, {}).level, CheckLevel::ok);
  EXPECT_EQ(ipFamiliesCheck(FlowSourceKind::proxy, eth0, eth0).level, CheckLevel::warn);
  EXPECT_EQ(ipFamiliesCheck(FlowSourceKind::systemService, eth0, eth0).level, CheckLevel::ok);
  // QUIC likewise gets past a proxy but not past the service or a netfilter filter.
  EXPECT_EQ(quicCheck(FlowSourceKind::proxy).level, CheckLevel::warn);
  EXPECT_EQ(quicCheck(FlowSourceKind::systemService).level, CheckLevel::ok);
  EXPECT_EQ(quicCheck(FlowSourceKind::netfilter).level, CheckLevel::ok);
}

}  // namespace
}  // namespace vantry
