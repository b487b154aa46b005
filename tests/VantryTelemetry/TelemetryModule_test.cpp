#include "VantryTelemetry/TelemetryModule.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>

#include "tests/Support/LocalHttpsServer.hpp"

namespace vantry {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::LocalHttpsServer;

// Gives each test its own cache directory, so installation identifiers and crash files do not pass
// from one test to another.
class TelemetryModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vantry-telemetry-XXXXXX";
    cache_ = mkdtemp(pattern);
  }
  void TearDown() override { std::filesystem::remove_all(cache_); }

  TelemetryModule::Settings settingsFor(const LocalHttpsServer& server) const {
    TelemetryModule::Settings settings;
    settings.crashCacheDirectory = cache_;
    // The HTTPS client needs the local server's CA file to accept its certificate.
    settings.transport.caFile = server.caFile().string();
    settings.appVersion = "1.2.3";
    return settings;
  }

  // Points both services at one server. Tests that need a single service reset the other member
  // before start.
  static TelemetryConfiguration both(const LocalHttpsServer& server) {
    TelemetryConfiguration configuration;
    configuration.sentryDSN = "https://pub@127.0.0.1:" + std::to_string(server.port()) + "/1";
    configuration.postHog = TelemetryConfiguration::PostHog{"phc_key", server.baseURL()};
    return configuration;
  }

  // Waits until the transports have delivered what they hold, so the server's list can be read
  // without a race. A service that is not running has a null pointer and is passed over.
  static void flush(TelemetryModule& module) {
    if (auto* analytics = module.analytics()) {
      ASSERT_TRUE(analytics->transport().flush(10s));
    }
    if (auto* reporter = module.crashReporter()) {
      ASSERT_TRUE(reporter->transport().flush(10s));
    }
  }

  std::filesystem::path cache_;
};

TEST_F(TelemetryModuleTest, SendsNothingAtAllForServicesThatAreNotConfigured) {
  LocalHttpsServer server;
  TelemetryModule module(settingsFor(server));
  // Whitespace alone is no DSN and a host alone is no key, so neither service may start, although
  // the host points to a server that would record a request.
  module.start(TelemetryConfiguration::fromInfoDictionary(
      {{"VantrySentryDSN", "  "}, {"VantryPostHogHost", server.baseURL()}}));
  EXPECT_EQ(module.analytics(), nullptr);
  EXPECT_EQ(module.crashReporter(), nullptr);
  for (const auto& event : ProductEvent::allEvents()) module.capture(event);
  for (auto failure : allFailures) module.report(failure);
  // Nothing should come, so this waits the full 300 ms to give a stray request time to show up.
  EXPECT_TRUE(server.waitForRequests(1, 300ms).empty());
  // Not even the installation identifier was made.
  EXPECT_TRUE(std::filesystem::is_empty(cache_));
}

TEST_F(TelemetryModuleTest, SendsExactlyTheVocabularyOnceStarted) {
  LocalHttpsServer server;
  TelemetryModule module(settingsFor(server));
  // Before start: dropped, not queued for later.
  module.capture(ProductEvent::locked());
  module.report(Failure::filterLoadFailed);

  module.start(both(server));
  module.capture(ProductEvent::pairingFinished(ProductEvent::PairingOutcome::refusedLocked));
  module.report(Failure::updateFailed);
  flush(module);

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& captured = requests[0].target == "/capture/" ? requests[0] : requests[1];
  const auto& reported = requests[0].target == "/capture/" ? requests[1] : requests[0];

  auto event = json::parse(captured.body);
  EXPECT_EQ(event["api_key"], "phc_key");
  EXPECT_EQ(event["event"], "pairing_finished");
  json properties = event["properties"];
  EXPECT_EQ(properties["outcome"], "refused_locked");
  EXPECT_EQ(properties["$process_person_profile"], false);  // person profiles never processed
  EXPECT_EQ(properties["$app_version"], "1.2.3");
  for (const auto& [key, value] : properties.items()) {
    EXPECT_TRUE(key == "outcome" || key == "$os" || key == "$os_name" || key == "$os_version" ||
                key == "$app_version" || key == "$app_build" || key == "$lib" ||
                key == "$lib_version" || key == "$device_type" ||
                key == "$process_person_profile" || key == "$session_id")
        << key;
  }

  EXPECT_EQ(reported.target, "/api/1/store/");
  auto report = json::parse(reported.body);
  EXPECT_EQ(report["exception"]["values"][0]["type"], "Vantry.update_failed");
  EXPECT_FALSE(report["exception"]["values"][0].contains("value"));
  EXPECT_FALSE(report.contains("error"));
  EXPECT_FALSE(report.contains("server_name"));
  EXPECT_FALSE(report["contexts"]["device"].contains("name"));
  // Neither the locale nor the time zone leaves the machine.
  EXPECT_FALSE(report["contexts"].contains("culture"));
  EXPECT_EQ(report["environment"], "production");
  EXPECT_EQ(report["release"], "vantrykey@1.2.3");
  EXPECT_EQ(report["user"], (json{{"id", CrashReporter::installationID(cache_)}}));
  EXPECT_TRUE(std::filesystem::exists(cache_ / "installation.id"));
  EXPECT_EQ(report["sdk"]["settings"], (json{{"infer_ip", "never"}}));
}

TEST_F(TelemetryModuleTest, DatesEventsInUTCWhateverTheLocalTimeZone) {
  // Nine hours ahead of UTC, as Tokyo.
  const char* zone = std::getenv("TZ");
  // The value is copied because setenv may invalidate the pointer that getenv returned.
  const std::optional<std::string> savedZone =
      zone ? std::optional<std::string>(zone) : std::nullopt;
  // POSIX counts offsets westwards, so -9 means nine hours ahead of UTC. tzset makes the C library
  // take up the change.
  setenv("TZ", "JST-9", 1);
  tzset();
  LocalHttpsServer server;
  TelemetryModule module(settingsFor(server));
  auto configuration = both(server);
  // With analytics alone, exactly one request is expected.
  configuration.sentryDSN.reset();
  module.start(configuration);
  // Rounded down because the timestamp may drop fractions: an event at 12:00:00.7 may be sent as
  // 12:00:00, which must not count as earlier than this bound.
  const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  module.capture(ProductEvent::appLaunched());
  const auto after = std::chrono::system_clock::now();
  flush(module);
  // The zone belongs to the whole process, so it is restored before the ASSERT lines below, which
  // could leave the test early.
  savedZone ? setenv("TZ", savedZone->c_str(), 1) : unsetenv("TZ");
  tzset();

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto timestamp = json::parse(requests[0].body)["timestamp"].get<std::string>();
  std::tm fields{};
  const char* rest = strptime(timestamp.c_str(), "%Y-%m-%dT%H:%M:%S", &fields);
  ASSERT_NE(rest, nullptr) << timestamp;
  long milliseconds = 0;
  if (*rest == '.') {
    char* end = nullptr;
    milliseconds = std::strtol(rest + 1, &end, 10);
    // The dot and three digits make 4 characters: for ".123Z", end points at the Z.
    EXPECT_EQ(end - rest, 4) << timestamp;
    rest = end;
  }
  EXPECT_STREQ(rest, "Z") << timestamp;
  // timegm reads the fields as UTC whatever TZ says. A local time with a Z attached would be nine
  // hours off and miss the range below.
  const auto sent = std::chrono::system_clock::from_time_t(timegm(&fields)) +
                    std::chrono::milliseconds(milliseconds);
  EXPECT_GE(sent, before) << timestamp;
  EXPECT_LE(sent, after) << timestamp;
}

TEST_F(TelemetryModuleTest, EachEventCarriesAnIdThatItsCopiesKeep) {
  struct Row {
    bool analytics;  // else the crash reporter
    const char* key;
    const char* form;
  };
  // The analytics form is a version 4 UUID, with a fixed 4 and a variant digit from 8 to b; the
  // crash reporter's form is 32 hex digits without hyphens.
  const Row rows[] = {
      {true, "uuid", "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"},
      {false, "event_id", "[0-9a-f]{32}"},
  };
  for (const auto& row : rows) {
    LocalHttpsServer server;
    // The first answer is lost, so the first event goes out twice.
    server.hangUpOnNext(1);
    TelemetryModule module(settingsFor(server));
    auto configuration = both(server);
    // Leaves only the service under test, so that the count and order of requests are its own.
    row.analytics ? configuration.sentryDSN.reset() : configuration.postHog.reset();
    module.start(configuration);
    for (int i = 0; i < 2; ++i) {
      row.analytics ? module.capture(ProductEvent::locked()) : module.report(Failure::updateFailed);
    }
    flush(module);
    auto requests = server.requests();
    // Two events plus one repeat of the first make three requests.
    ASSERT_EQ(requests.size(), 3u) << row.key;
    std::vector<std::string> ids;
    for (const auto& request : requests) {
      // A missing key gives an empty string, which then fails the pattern.
      ids.push_back(json::parse(request.body).value(row.key, std::string()));
      EXPECT_TRUE(std::regex_match(ids.back(), std::regex(row.form))) << row.key << ids.back();
    }
    // Requests 0 and 1 are the two sendings of the first event and request 2 is the second event,
    // which relies on the repeat going out before the next event.
    EXPECT_EQ(ids[0], ids[1]) << row.key;
    EXPECT_NE(ids[1], ids[2]) << row.key;
  }
}

TEST_F(TelemetryModuleTest, ASecondStartChangesNothing) {
  LocalHttpsServer first;
  LocalHttpsServer second;
  TelemetryModule module(settingsFor(first));
  // Even a start that turns on no service uses up the one start, so the full configuration after
  // it is ignored.
  module.start(TelemetryConfiguration{});
  module.start(both(second));
  EXPECT_EQ(module.analytics(), nullptr);
  EXPECT_EQ(module.crashReporter(), nullptr);

  TelemetryModule running(settingsFor(first));
  running.start(both(first));
  auto* analytics = running.analytics();
  running.start(both(second));
  // The same pointer shows that the running service was not replaced.
  EXPECT_EQ(running.analytics(), analytics);
  running.capture(ProductEvent::appLaunched());
  flush(running);
  EXPECT_EQ(first.requests().size(), 1u);
  EXPECT_TRUE(second.requests().empty());
}

TEST_F(TelemetryModuleTest, StopEndsBothServicesWithinTheGraceWhateverTheServerHolds) {
  LocalHttpsServer server;
  server.holdAnswers();
  auto settings = settingsFor(server);
  // With an hour's timeout, only stop can end the held request within the test.
  settings.transport.timeout = std::chrono::hours(1);
  TelemetryModule module(settings);
  module.start(both(server));
  module.capture(ProductEvent::locked());
  module.report(Failure::updateFailed);
  // Makes sure a request has reached the server before stop is called.
  ASSERT_EQ(server.waitForRequests(1, 30s).size(), 1u);
  module.stop(50ms);
  module.capture(ProductEvent::locked());
  module.report(Failure::updateFailed);
  // Both accessors still work after stop. The 2 covers one item from before stop and one from
  // after it, so late calls are counted and not sent.
  EXPECT_EQ(module.analytics()->transport().counts(), (HttpsTransport::Counts{0, 2, 0}));
  EXPECT_EQ(module.crashReporter()->transport().counts(), (HttpsTransport::Counts{0, 2, 0}));
}

TEST_F(TelemetryModuleTest, ACrashOfAnEarlierRunIsScrubbedAndSentAtStart) {
  LocalHttpsServer server;
  {
    // The inner scope closes the stream, so the file is complete before start looks for it.
    std::ofstream crash(cache_ / "crash-1700000000-42.crash", std::ios::binary);
    // The ip 401010 lies between 00401000 and 00402000, so the frame gets that mapping's path as
    // its package. Signal 11 becomes the type SIGSEGV.
    crash << "vantry-crash 1\ntime 1700000000\nsignal 11\ncode 1\naddress 0\nip 401010\n"
             "thread 42\nthread_name /home/alice\nmaps\n"
             "00401000-00402000 r-xp 00000000 08:01 12 /home/alice/bin/vantrykey\nstack\n";
  }
  TelemetryModule module(settingsFor(server));
  auto configuration = both(server);
  configuration.postHog.reset();
  module.start(configuration);
  flush(module);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  auto report = json::parse(requests[0].body);
  EXPECT_EQ(report["level"], "fatal");
  EXPECT_EQ(report["exception"]["values"][0]["type"], "SIGSEGV");
  EXPECT_FALSE(report["exception"]["values"][0].contains("value"));
  EXPECT_EQ(report["exception"]["values"][0]["stacktrace"]["frames"][0]["package"],
            "/home/<redacted>/bin/vantrykey");
  EXPECT_EQ(report["threads"]["values"][0]["name"], "/home/<redacted>");
  EXPECT_EQ(report["debug_meta"]["images"][0]["code_file"], "/home/<redacted>/bin/vantrykey");
  EXPECT_FALSE(report.contains("server_name"));
  // The file must be gone after delivery, or the next start would report the same crash again.
  EXPECT_FALSE(std::filesystem::exists(cache_ / "crash-1700000000-42.crash"));
}

}  // namespace
}  // namespace vantry
