/*
 * Drives the vantryctl command in-process: a test fills a store directory, calls runVantryCtl with
 * arguments and string streams, and checks the exit status and the text written. The fixture holds
 * the directory and a description of the machine, which a test can change between runs. Runs
 * within one test share both, so the order of storing, editing and running decides what a later
 * run meets.
 */
#include "tools/vantryctl/VantryCtl.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "Platform/ContentFilter/ConfigurationFile.hpp"
#include "VantryCore/StateRecord.hpp"
#include "tests/vantryctl/FixtureTree.hpp"

namespace vantry {
namespace {

struct Answer {
  CtlStatus status;
  std::string out;
  std::string err;
};

// GoogleTest builds a new fixture for each test, so changes a test makes to machine_ end with that
// test.
class VantryCtlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Named after the running test, so tests here do not read each other's configuration.
    store_ = std::filesystem::path(::testing::TempDir()) /
             ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Clears what an earlier run of the same test left. The directory is not made again, because
    // one test needs it to be missing.
    std::filesystem::remove_all(store_);
  }

  Answer run(std::vector<std::string> arguments, std::string input = {}) {
    std::istringstream in(input);
    std::ostringstream out;
    std::ostringstream err;
    // Set at each run because machine_ is built before SetUp chooses the path. Other fields that a
    // test changed stay as they are.
    machine_.storeDirectory = store_;
    const auto status = runVantryCtl(arguments, machine_, in, out, err);
    return {status, out.str(), err.str()};
  }

  // Writes a whole configuration where the command will read it. ASSERT_EQ needs a function that
  // returns void, and its failure leaves only this helper, so the test itself goes on.
  void store(std::optional<VendorDictionary> vendor, bool enabled) {
    ASSERT_EQ(ConfigurationFile(store_).write(
                  {FilterProviderConfiguration{true, false, "com.korvane.vantrykey.filter", vendor},
                   "Vantrykey", enabled}),
              std::nullopt);
  }

  // How state answers end: the flag, the directory that was read and, on a machine with no
  // filter running, no flow source.
  std::string tail(bool enabled) const {
    // The closing newline is part of the tail, so a match also proves that nothing follows it.
    return std::string("enabled=") + (enabled ? "true" : "false") + " store=\"" + store_.string() +
           "\" flows=none covers=\"nothing is filtered\"\n";
  }

  std::filesystem::path store_;
  // A machine where no filter runs and no command can be run, unless a test says otherwise.
  DoctorSystem machine_{
      .runCommand = [](const std::vector<std::string>&) { return std::optional<CommandResult>(); }};
};

TEST_F(VantryCtlTest, StateNamesWhatIsStoredAndWhere) {
  store(std::nullopt, false);
  const auto absent = run({"state"});
  EXPECT_EQ(absent.out, "state=absent " + tail(false));
  EXPECT_EQ(absent.err, "");
  const auto challenge = *Challenge::fromBase64URL("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
  const VantryState locked(Lock::locked(12.5, challenge),
                           Blocklist({*Domain::make("b.example"), *Domain::make("a.example")}),
                           true);
  store(StateRecord::writing(locked, std::nullopt), true);
  // The blocklist was made with b.example first but is printed with a.example first, and the
  // challenge is cut to eight characters.
  EXPECT_EQ(run({"state"}).out,
            "state=stored locked=true since=12.5 challenge=AAAAAAAA agents=true "
            "blocked=a.example,b.example " +
                tail(true));
  // A plain string where a record belongs. Reporting that is still a successful run; the reason
  // between the quotes is left unchecked.
  store(VendorDictionary{{"vantry.state", PropertyList("not a record")}}, false);
  const auto corrupt = run({"state"});
  EXPECT_EQ(corrupt.status, CtlStatus::success);
  EXPECT_TRUE(corrupt.out.starts_with("state=corrupt corruption=\"")) << corrupt.out;
  EXPECT_TRUE(corrupt.out.ends_with("\" " + tail(false))) << corrupt.out;
}

// The state says which flow source is active, found as doctor finds it, and what it covers.
TEST_F(VantryCtlTest, StateNamesTheActiveFlowSource) {
  store(std::nullopt, true);
  FixtureTree tree;
  machine_.run = tree.folder("run");
  machine_.proc = tree.folder("proc");
  // 1080 is 0438 in hexadecimal, the port in the line written to proc/net/tcp below.
  machine_.proxyPort = 1080;
  std::string serviceState = "inactive";
  // serviceState is captured by reference, so assigning to it later changes the next answer. Other
  // command lines get nullopt, as if they could not be run.
  machine_.runCommand = [&](const std::vector<std::string>& arguments) {
    return arguments == std::vector<std::string>{"systemctl", "is-active", "vantryfilter.service"}
               ? std::optional(CommandResult{0, serviceState + "\n"})
               : std::nullopt;
  };
  // Runs state anew and keeps the text from the flows field on. If the field were missing, substr
  // would throw and the test would fail.
  const auto flows = [&] {
    const std::string out = run({"state"}).out;
    return out.substr(out.find(" flows="));
  };
  EXPECT_EQ(flows(), " flows=none covers=\"nothing is filtered\"\n");
  // The filter's proxy listens on its port; its process cannot be read here, which counts.
  tree.write("proc/net/tcp",
             "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
             "timeout inode\n"
             "   0: 0100007F:0438 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 "
             "       0 31337 1 0000000000000000 100 0 0 10 0\n");
  EXPECT_EQ(flows(), " flows=proxy covers=\"only programs set to use the proxy are filtered\"\n");
  // The proxy's line is still in place, so this also shows that a running service wins over a
  // listening proxy.
  tree.folder("run/systemd/system");
  serviceState = "active";
  EXPECT_EQ(flows(),
            " flows=systemService covers=\"every program on this computer is filtered\"\n");
}

// What a run with another HOME or under sudo meets: a directory the application never wrote.
TEST_F(VantryCtlTest, AStoreNeverWrittenIsNamedAndLeftAlone) {
  const auto note = "vantryctl: no filter configuration in " + store_.string() + ". ";
  // Commands that only read go on as if nothing were stored, and succeed.
  for (const auto& arguments : std::vector<std::vector<std::string>>{{"state"}, {"judge", "x"}}) {
    const auto answer = run(arguments);
    EXPECT_EQ(answer.status, CtlStatus::success);
    EXPECT_TRUE(answer.err.starts_with(note)) << answer.err;
  }
  EXPECT_EQ(run({"state"}).out, "state=absent " + tail(false));
  // Switching needs a stored configuration to change, so here it fails and prints nothing to
  // standard output.
  for (const auto* setting : {"on", "off"}) {
    const auto answer = run({"filter", setting});
    EXPECT_EQ(answer.status, CtlStatus::storeUnreadable);
    EXPECT_TRUE(answer.out.empty());
    EXPECT_TRUE(answer.err.starts_with(note)) << answer.err;
  }
  // None of the runs above may create the directory, not even an empty one.
  EXPECT_FALSE(std::filesystem::exists(store_));
}

TEST_F(VantryCtlTest, JudgeAnswersAsTheFilterWouldNow) {
  const VantryState locked(Lock::locked(0, std::nullopt), Blocklist({*Domain::make("b.example")}),
                           true);
  store(StateRecord::writing(locked, std::nullopt), true);
  EXPECT_EQ(run({"judge", "www.b.example"}).out,
            "enforce=drop name=www.b.example from=host carrier=tcp\n");
  EXPECT_EQ(run({"judge", "b.example", "--udp"}).out,
            "enforce=drop name=b.example from=host carrier=quic\n");
  // The port matters before the name: this flow passes although b.example is blocked.
  EXPECT_EQ(run({"judge", "b.example", "--port", "53"}).out, "allow\n");
  // A TLS flow to a name that is not blocked is still judged by the name its ClientHello gives.
  EXPECT_EQ(run({"judge", "c.example"}).out, "peekHello bytes=4096\n");
  EXPECT_EQ(run({"judge", "c.example", "--port", "80"}).out, "allow\n");
  EXPECT_EQ(run({"judge", "192.0.2.1"}).out, "peekHello bytes=4096\n");
  // QUIC without a name is judged by the name in its Initials.
  EXPECT_EQ(run({"judge", "192.0.2.1", "--udp"}).out, "peekInitial\n");
}

TEST_F(VantryCtlTest, SniReadsACapturedHelloFromStandardInput) {
  EXPECT_EQ(run({"sni", "-"}, "GET / HTTP/1.1\r\n").out, "notTLS\n");
  // A capture that cannot be read shares its exit status with an unreadable store.
  EXPECT_EQ(run({"sni", (store_ / "missing").string()}).status, CtlStatus::storeUnreadable);
}

TEST_F(VantryCtlTest, FilterSwitchKeepsEverythingElse) {
  const VantryState unlocked(Lock::unlocked(std::nullopt), Blocklist::defaults(), false);
  store(StateRecord::writing(unlocked, std::nullopt), true);
  const auto before = std::get<StoredFilterConfiguration>(ConfigurationFile(store_).read());
  EXPECT_EQ(run({"filter", "off"}).out, "filter enabled=false\n");
  auto after = std::get<StoredFilterConfiguration>(ConfigurationFile(store_).read());
  EXPECT_FALSE(after.isEnabled);
  // With the flag set back, equality with the earlier configuration proves that the switch changed
  // nothing else.
  after.isEnabled = true;
  EXPECT_EQ(after, before);
  EXPECT_EQ(run({"filter", "on"}).out, "filter enabled=true\n");
}

TEST_F(VantryCtlTest, ExitStatusesTellBadArgumentsFromAnUnreadableStore) {
  for (const auto& arguments : std::vector<std::vector<std::string>>{{},
                                                                     {"stat"},
                                                                     {"judge"},
                                                                     {"judge", "x", "--port", "0"},
                                                                     {"judge", "a b"},
                                                                     {"filter", "maybe"},
                                                                     {"sni"}}) {
    const auto answer = run(arguments);
    EXPECT_EQ(answer.status, CtlStatus::badArguments);
    EXPECT_TRUE(answer.out.empty());
  }
  EXPECT_EQ(run({"--help"}).status, CtlStatus::success);
  // The directory has to exist first: an ofstream does not create it and would fail silently.
  std::filesystem::create_directories(store_);
  // The temporary stream closes at the end of this statement, so the text is in the file before
  // the next run.
  std::ofstream(store_ / ConfigurationFile::fileName) << "not a property list";
  // Unlike a store that was never written, a damaged file makes state and judge fail too.
  for (const auto& arguments :
       std::vector<std::vector<std::string>>{{"state"}, {"judge", "x"}, {"filter", "on"}}) {
    const auto answer = run(arguments);
    EXPECT_EQ(answer.status, CtlStatus::storeUnreadable);
    EXPECT_TRUE(answer.err.starts_with("vantryctl: cannot read the store: ")) << answer.err;
  }
}

}  // namespace
}  // namespace vantry
