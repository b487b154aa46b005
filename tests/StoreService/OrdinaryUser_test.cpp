/*
 * Runs the command-line tools and single requests as an ordinary user against a locked, enabled
 * filter, and checks who may do what: anyone reads the state, members of the editors group may
 * also add sites, and only an administrator switches the filter off. The tests compare what the
 * tool printed with what the service then holds and logs, since a refusal shown to the user proves
 * little if the state changed anyway. Another account is needed to be that user, so without root
 * the tests skip.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "VantryCore/Base64URL.hpp"
#include "VantryStore/StoreWire.hpp"
#include "tests/StoreService/ChildProcess.hpp"
#include "tests/StoreService/StoreServiceFixture.hpp"
#include "tests/StoreService/TestUser.hpp"
#include "tests/VantryCore/PhoneSigner.hpp"

namespace vantry {
namespace {

using ::testing::HasSubstr;

// The service with a locked state, and an ordinary user of the machine, who is no administrator,
// talking to it with the tools every user has.
class OrdinaryUserTest : public StoreServiceFixture {
 protected:
  // The directory belongs to the base fixture, whose members are built first, so it exists when
  // the user is made in it.
  TestUser user{directory.path()};

  void SetUp() override {
    if (!user.isMade()) {
      GTEST_SKIP() << "needs root to make a test user (useradd, groupadd)";
    }
    // The user reaches the socket, as under /run, and nothing else of the directory.
    ASSERT_EQ(::chmod(directory.path().c_str(), 0711), 0);
    // The service learns at its start which group may edit. The filter is set up and then locked,
    // so the tests begin with a state that can only be made stricter without a proof.
    startService(user.editorsGroup());
    setUpFilter();
    ASSERT_EQ(commit(Edit::lock(700000000.0, Challenge::random())), std::nullopt);
  }

  // The environment points the tool to this test's socket and store directory instead of the
  // machine's own. With `asEditor` the command runs as a member of the editors group.
  ChildProcess::Finished asUser(std::vector<std::string> command, bool asEditor = false) {
    return run(user.running(std::move(command), asEditor), directory.path() / "user.err",
               {std::string(StoreWire::socketVariable) + "=" + socket.string(),
                "VANTRY_STORE_DIR=" + storeDirectory.string()});
  }

  // Sends the message as it stands from a process of the user's, because a request from the test
  // itself would come from root. No command of the control tool lies between, so the answer shows
  // the service's own decision.
  ChildProcess::Finished request(const nlohmann::json& message, bool asEditor = false) {
    return asUser({VANTRY_STORE_REQUEST, socket.string(), message.dump()}, asEditor);
  }
};

TEST_F(OrdinaryUserTest, ReadsTheStateButNeitherChangesItNorSwitchesTheFilterOff) {
  const auto state = asUser({VANTRY_CTL, "state"});
  EXPECT_EQ(state.exitCode, 0) << state.err;
  EXPECT_THAT(state.out, HasSubstr("state=stored locked=true"));
  EXPECT_EQ(asUser({VANTRY_CTL, "judge", "example.com"}).exitCode, 0);

  const auto off = asUser({VANTRY_CTL, "filter", "off"});
  EXPECT_EQ(off.exitCode, 1);
  EXPECT_THAT(off.err, HasSubstr("needs an administrator"));

  const auto add = request(
      {{"request", "edit"}, {"edit", StoreWire::encode(Edit::add(*Domain::make("a.example")))}});
  EXPECT_EQ(add.exitCode, 1);
  EXPECT_THAT(add.err, HasSubstr("Only root and members of the group"));

  // The store's files are out of reach: nothing to edit or replace.
  const auto replace =
      asUser({"sh", "-c", "echo > " + (storeDirectory / ConfigurationFile::fileName).string()});
  EXPECT_NE(replace.exitCode, 0);

  // Read back after all the attempts, so one that was refused in words but carried out would show
  // here.
  EXPECT_TRUE(storedState().lock().isLocked());
  EXPECT_TRUE(isEnabled());
  EXPECT_TRUE(logged("refused filter=off uid="));
}

TEST_F(OrdinaryUserTest, AnEditorAddsSitesButCannotLoosenOrSwitchTheFilterOff) {
  // A site of the default list, which the store holds from the setup: taking it out would loosen
  // the lock.
  const auto listed = Blocklist::defaults().sorted().front();
  const auto add = request(
      {{"request", "edit"}, {"edit", StoreWire::encode(Edit::add(*Domain::make("a.example")))}},
      true);
  EXPECT_EQ(add.exitCode, 0) << add.err;
  EXPECT_THAT(add.out, HasSubstr("saved"));
  const auto remove =
      request({{"request", "edit"}, {"edit", StoreWire::encode(Edit::remove(listed))}}, true);
  // A refused edit comes back as an answer on standard output, whereas the refused switch below is
  // an error on standard error.
  EXPECT_THAT(remove.out, HasSubstr("loosensWhileLocked"));
  const auto off = request({{"request", "filter"}, {"enabled", false}}, true);
  EXPECT_THAT(off.err, HasSubstr("needs an administrator"));

  const auto state = storedState();
  EXPECT_TRUE(state.lock().isLocked());
  EXPECT_TRUE(state.blocklist().contains(listed));
  EXPECT_TRUE(state.blocklist().contains(*Domain::make("a.example")));
  EXPECT_TRUE(isEnabled());
}

TEST_F(OrdinaryUserTest, AnAdministratorSwitchesTheFilterOffAndTheLogNamesWhoRanSudo) {
  // Run directly by the test, which is root here. SUDO_USER is the variable sudo sets to the name
  // of the caller, so the log can tell the person apart from uid 0.
  const auto off = run(
      {VANTRY_CTL, "filter", "off"}, directory.path() / "ctl.err",
      {std::string(StoreWire::socketVariable) + "=" + socket.string(), "SUDO_USER=" + user.name()});
  EXPECT_EQ(off.exitCode, 0) << off.err;
  EXPECT_EQ(off.out, "filter enabled=false\n");
  EXPECT_FALSE(isEnabled());
  EXPECT_TRUE(logged("filter=off uid=0 pid="));
  EXPECT_TRUE(logged("sudoUser=\"" + user.name() + "\""));
}

TEST_F(OrdinaryUserTest, WhatAUserSendsStaysOneQuotedValueInTheLog) {
  // Written out unescaped, the line break would start a second log line that reads like an
  // administrator switching the filter off.
  const std::string forged = "alice\nfilter=off uid=0 pid=1 sudoUser=admin";
  const auto off =
      run(user.running({VANTRY_CTL, "filter", "off"}, false), directory.path() / "user.err",
          {std::string(StoreWire::socketVariable) + "=" + socket.string(), "SUDO_USER=" + forged});
  EXPECT_EQ(off.exitCode, 1);
  // In this raw string \n is a backslash and an n: the break is logged as two characters inside
  // the quotes.
  EXPECT_TRUE(logged(R"(sudoUser="alice\nfilter=off uid=0 pid=1 sudoUser=admin" reason=not_root)"));
  for (const auto& entry : log->entries()) {
    EXPECT_EQ(entry.message.find('\n'), std::string::npos) << entry.message;
    EXPECT_FALSE(entry.message.starts_with("filter=off")) << entry.message;
  }
  EXPECT_TRUE(isEnabled());
}

TEST_F(OrdinaryUserTest, DoctorReadsTheStoreAndThePairingFromTheServiceNotTheUsersFolders) {
  // Paired the way an administrator does on a locked computer: the filter off for the while.
  const testing::PhoneSigner phone;
  ASSERT_EQ(ask({{"request", "filter"}, {"enabled", false}}),
            (nlohmann::json{{"result", "saved"}}));
  ASSERT_EQ(ask({{"request", "pair"},
                 {"mac", "01234567-89ab-cdef-0123-456789abcdef"},
                 {"phoneKey", Base64URL::encode(phone.publicKey())}}),
            (nlohmann::json{{"result", "saved"}}));
  ASSERT_EQ(ask({{"request", "filter"}, {"enabled", true}}), (nlohmann::json{{"result", "saved"}}));
  // The user's own folders hold no store and no settings of the application.
  const auto home = directory.path() / "home";
  std::filesystem::create_directories(home);
  // The test made the folder as root, so it is handed to the user, whose tool could not write in
  // it otherwise.
  ASSERT_EQ(::chown(home.c_str(), user.uid(), user.gid()), 0);
  const auto doctor =
      run(user.running({VANTRY_CTL, "doctor", "--json"}, false), directory.path() / "user.err",
          {std::string(StoreWire::socketVariable) + "=" + socket.string(), "HOME=" + home.string(),
           "XDG_CONFIG_HOME=" + (home / ".config").string(),
           "XDG_STATE_HOME=" + (home / ".local/state").string(), "VANTRY_RELAY_URL="});
  // With exceptions turned off, text that is not JSON gives a discarded value, and the next check
  // fails with the tool's output instead of an exception.
  const auto checks = nlohmann::json::parse(doctor.out, nullptr, false);
  ASSERT_TRUE(checks.is_object()) << doctor.out << doctor.err;
  // Sorted by name so that the order of the checks does not matter. A check that is absent reads
  // as null, which is not "ok".
  std::map<std::string, nlohmann::json> byName;
  for (const auto& check : checks["checks"]) {
    byName[check["name"].get<std::string>()] = check;
  }
  EXPECT_EQ(byName["store"]["level"], "ok") << byName["store"].dump();
  // The socket's path in the text shows that the answer came from the service, not from a file in
  // the user's folders.
  EXPECT_THAT(byName["store"]["meaning"].get<std::string>(), HasSubstr(socket.string()));
  EXPECT_EQ(byName["phone"]["level"], "ok") << byName["phone"].dump();
}

TEST_F(OrdinaryUserTest, RemovingTheFiltersRulesSaysItNeedsRootAndFails) {
  const auto removal = asUser({VANTRY_FILTER_PROGRAM, "--remove-rules"});
  EXPECT_NE(removal.exitCode, 0);
  EXPECT_THAT(removal.err, HasSubstr("needs root"));
  // Both streams are searched, so a claim of success next to the error would fail the test
  // wherever it was printed.
  EXPECT_THAT(removal.err + removal.out, ::testing::Not(HasSubstr("no rules of it are left")));
}

}  // namespace
}  // namespace vantry
