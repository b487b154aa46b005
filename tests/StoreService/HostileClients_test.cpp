/*
 * Puts the store service under clients that hold connections, stall or leave answers unread, and
 * checks that it still serves the others and does not pile up memory. Clients of other users run
 * as helper processes under accounts made for the test, so those tests skip where the accounts
 * cannot be made; the stalling clients are plain sockets of the test itself. A helper's
 * connections last as long as its ChildProcess object, which is why the tests keep the holders in
 * scope until their checks are done. The memory test runs the filter as a process of its own,
 * because it reads that process's figures from /proc.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Posix/UniqueFd.hpp"
#include "VantryStore/StoreWire.hpp"
#include "tests/StoreService/ChildProcess.hpp"
#include "tests/StoreService/FilterProcessFixture.hpp"
#include "tests/StoreService/LargeStore.hpp"
#include "tests/StoreService/StoreServiceFixture.hpp"
#include "tests/StoreService/TestUser.hpp"

namespace vantry {
namespace {

constexpr std::size_t usersClients = 32;  // as many as the service lets one user hold

std::vector<std::string> socketEnvironment(const std::filesystem::path& socket) {
  return {std::string(StoreWire::socketVariable) + "=" + socket.string()};
}

// Holds `count` connections to the service as the user, until destroyed; gives how many the
// service took.
std::pair<std::unique_ptr<ChildProcess>, std::size_t> holdAsUser(
    const TestUser& user, const std::filesystem::path& socket, const std::filesystem::path& scratch,
    std::size_t count, const char* mode) {
  auto holder = std::make_unique<ChildProcess>(
      user.running({VANTRY_CONNECTION_HOLDER, socket.string(), std::to_string(count), mode}, false),
      scratch / ("holder-" + user.name() + ".err"));
  const auto line = holder->readLine();
  EXPECT_TRUE(line && line->starts_with("held ")) << holder->wait().err;
  // The number starts after the five characters of "held ", so "held 32" gives 32. Any other line
  // has already failed the expectation above and counts as 0.
  return {std::move(holder), line && line->starts_with("held ") ? std::stoul(line->substr(5)) : 0};
}

using HostileUsersTest = StoreServiceFixture;

TEST_F(HostileUsersTest, RootSwitchesTheFilterOffWhileEightUsersHoldAllTheConnectionsTheyMay) {
  std::vector<std::unique_ptr<TestUser>> users;
  for (int at = 0; at < 8; ++at) {
    users.push_back(std::make_unique<TestUser>(directory.path(), std::to_string(at)));
    if (!users.back()->isMade()) {
      GTEST_SKIP() << "needs root to make test users (useradd, groupadd)";
    }
  }
  // Mode 0711 lets the other users pass through the directory to the socket without being able to
  // list it.
  ASSERT_EQ(::chmod(directory.path().c_str(), 0711), 0);
  setUpFilter();
  // Subscribed connections are never idle: they wait for the service's notifications.
  std::vector<std::unique_ptr<ChildProcess>> holders;
  std::size_t held = 0;
  for (const auto& user : users) {
    auto [holder, count] = holdAsUser(*user, socket, directory.path(), usersClients, "subscribe");
    holders.push_back(std::move(holder));
    held += count;
  }
  // Eight users asking for 32 each could hold 256. Seven can hold at most 224, so a larger number
  // proves that every one of the eight has connections.
  EXPECT_GT(held, 7 * usersClients);

  // The holders are still in scope, so their connections stay open while root's command asks for
  // one more.
  const auto off =
      run({VANTRY_CTL, "filter", "off"}, directory.path() / "ctl.err", socketEnvironment(socket));
  EXPECT_EQ(off.exitCode, 0) << off.err;
  EXPECT_FALSE(isEnabled());
}

// A connection of this process, sending what a test tells it.
class RawClient {
 public:
  // The address starts zeroed and at most one byte less than its path field is copied, so the path
  // always ends in a null byte. The checks are EXPECT because a constructor cannot use ASSERT,
  // which returns a value-less return.
  explicit RawClient(const std::filesystem::path& socket)
      : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
    EXPECT_EQ(::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)),
              0);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void send(std::string_view bytes) const {
    // Without MSG_NOSIGNAL, a service that had already closed the connection would end the whole
    // test program with SIGPIPE instead of failing this check. Empty bytes send nothing and give
    // 0, so the idle case can take the same path.
    EXPECT_EQ(::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // Whether the service has closed its end, waiting up to `wait` for it; reads nothing.
  bool closedByService(std::chrono::milliseconds wait) const {
    // POLLIN is left out on purpose: an answer waiting unread must not count as a closed
    // connection. The events are checked as well as the count, since poll also reports errors
    // nobody asked for.
    pollfd polled{fd_.get(), POLLRDHUP, 0};
    return ::poll(&polled, 1, static_cast<int>(wait.count())) == 1 &&
           (polled.revents & (POLLRDHUP | POLLHUP)) != 0;
  }
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

// Long enough for any service to close a client, were it going to.
constexpr std::chrono::milliseconds closeBound{30000};

// A service with a large store and time limits of 200 milliseconds, far below the 30 seconds a
// test waits, so that a slow machine does not make a closed client look kept. The store is written
// before the service starts on it.
class StallingClientsTest : public StoreServiceFixture {
 protected:
  void SetUp() override {
    // Larger than the sockets' buffers, so that an answer not read stays with the service.
    writeLargeStore(storeDirectory, 8 * 1024 * 1024);
    StoreService::Settings settings{storeDirectory, socket};
    settings.requestTimeout = std::chrono::milliseconds(200);
    settings.answerTimeout = std::chrono::milliseconds(200);
    startService(settings);
  }
};

// The subscription opens before the first stalling client and is used again after the last, so it
// has been silent for longer than any of them.
TEST_F(StallingClientsTest, ClientsThatStayIdleHalfSendOrDoNotReadAreClosedButSubscribersStay) {
  auto subscription = StoreConnection::open(socket);
  ASSERT_TRUE(std::holds_alternative<StoreConnection>(subscription));
  auto& subscriber = std::get<StoreConnection>(subscription);
  ASSERT_TRUE(
      std::holds_alternative<nlohmann::json>(subscriber.request({{"request", "subscribe"}})));

  // The frame is built once and cut in the middle for the second case, so the service gets the
  // start of a genuine request whose rest never comes.
  const std::string load = StoreWire::frame({{"request", "load"}});
  const struct {
    const char* what;
    std::string sends;
  } cases[] = {
      {"idle", ""},
      {"half a request", load.substr(0, load.size() / 2)},
      {"a load whose answer it never reads", load},
  };
  for (const auto& stalling : cases) {
    const RawClient client(socket);
    client.send(stalling.sends);
    EXPECT_TRUE(client.closedByService(closeBound)) << stalling.what << " was kept";
  }
  // The subscriber waited as long as they did, and still hears of changes.
  ASSERT_EQ(ask({{"request", "filter"}, {"enabled", false}}),
            (nlohmann::json{{"result", "saved"}}));
  const auto changed = subscriber.next();
  ASSERT_TRUE(std::holds_alternative<nlohmann::json>(changed));
  EXPECT_EQ(std::get<nlohmann::json>(changed), (nlohmann::json{{"event", "changed"}}));
}

TEST_F(StallingClientsTest, AClientThatKeepsAskingOnOneConnectionIsKeptPastTheTimeOut) {
  StoreService::Settings settings{storeDirectory, socket};
  settings.requestTimeout = std::chrono::milliseconds(500);
  startService(settings);
  auto connection = StoreConnection::open(socket);
  ASSERT_TRUE(std::holds_alternative<StoreConnection>(connection));
  // Four times 500 milliseconds makes two seconds of asking without a pause. A limit counted from
  // the opening of the connection, rather than from the last request, would close it inside the
  // loop.
  const auto until = std::chrono::steady_clock::now() + 4 * settings.requestTimeout;
  int asked = 0;
  while (std::chrono::steady_clock::now() < until) {
    const auto answer =
        std::get<StoreConnection>(connection).request({{"request", "filter"}, {"enabled", true}});
    ASSERT_TRUE(std::holds_alternative<nlohmann::json>(answer))
        << "closed after " << asked << " requests";
    ++asked;
  }
}

// The service's resident memory, from the kernel's count.
std::size_t residentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) {
      // The kernel gives the figure in kB after the six characters of "VmRSS:". stoul skips the
      // blanks and stops at the unit, so "VmRSS:  2048 kB" becomes 2048 * 1024 = 2097152 bytes.
      return std::stoul(line.substr(6)) * 1024;
    }
  }
  return 0;
}

using HostileReaderTest = FilterProcessFixture;

TEST_F(HostileReaderTest, AUserWhoAsksLoadsAndNeverReadsThemCostsTheServiceOneCopyOfTheStore) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine: resident memory says "
                  "nothing about what the service holds";
#endif
  const TestUser user(directory.path());
  if (!user.isMade()) {
    GTEST_SKIP() << "needs root to make a test user (useradd, groupadd)";
  }
  ASSERT_EQ(::chmod(directory.path().c_str(), 0711), 0);
  constexpr std::size_t storeBytes = 17 * 1024 * 1024;
  writeLargeStore(storeDirectory, storeBytes);
  const auto filter = startFilter();
  ASSERT_TRUE(answers()) << "the filter's service did not start";
  // Measured after answers() has had a load answered, so the cost of a first load is already in
  // the baseline.
  const auto before = residentBytes(filter->pid());

  const auto [holder, held] = holdAsUser(user, socket, directory.path(), usersClients, "unread");
  EXPECT_EQ(held, usersClients);
  // Answered after the service has taken every request the user sent before.
  ASSERT_TRUE(answers());
  const auto after = residentBytes(filter->pid());
  RecordProperty("residentBefore", std::to_string(before));
  RecordProperty("residentAfter", std::to_string(after));
  // The bound allows 68 MiB of growth, four times the 17 MiB store. A separate copy for each of
  // the 32 unread answers would take 544 MiB.
  EXPECT_LT(after, before + 4 * storeBytes);
}

}  // namespace
}  // namespace vantry
