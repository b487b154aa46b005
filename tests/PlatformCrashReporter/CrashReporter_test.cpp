#include "Platform/CrashReporter/CrashReporter.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "Platform/CrashReporter/CrashFile.hpp"
#include "Platform/CrashReporter/CrashHandler.hpp"
#include "tests/Support/LocalHttpsServer.hpp"

namespace vantry {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::LocalHttpsServer;

class TemporaryDirectory {
 public:
  TemporaryDirectory() {
    char pattern[] = "/tmp/vantry-crash-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TemporaryDirectory() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Runs the crashing child and gives the signal that ended it, or -1 for a normal exit.
int crashChild(const std::filesystem::path& directory, const char* how) {
  pid_t child = fork();
  if (child == 0) {
    execl(VANTRY_CRASHING_CHILD, VANTRY_CRASHING_CHILD, directory.c_str(), how, nullptr);
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
}

std::vector<std::filesystem::path> crashFiles(const std::filesystem::path& directory) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    if (entry.path().extension() == crashFileExtension) files.push_back(entry.path());
  }
  return files;
}

std::string contentsOf(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream contents;
  contents << file.rdbuf();
  return contents.str();
}

std::shared_ptr<CrashReporterOptions> optionsFor(const LocalHttpsServer& server,
                                                 const std::filesystem::path& cache) {
  auto options = std::make_shared<CrashReporterOptions>();
  options->dsn = "https://publickey@127.0.0.1:" + std::to_string(server.port()) + "/42";
  options->cacheDirectoryPath = cache;
  options->enableCrashHandler = false;  // this test process must not catch its own signals
  options->transport.caFile = server.caFile().string();
  options->release = "vantrykey@1.0";
  return options;
}

TEST(CrashHandler, ACrashLeavesAReportThatTheNextStartSendsOnce) {
  struct Row {
    const char* how;
    int signal;
    const char* name;
  };
  for (auto row : {Row{"segv", SIGSEGV, "SIGSEGV"}, Row{"abort", SIGABRT, "SIGABRT"}}) {
    TemporaryDirectory cache;
    // The handler lets the signal end the child as it would have.
    ASSERT_EQ(crashChild(cache.path(), row.how), row.signal) << row.how;
    auto files = crashFiles(cache.path());
    ASSERT_EQ(files.size(), 1u) << row.how;

    auto report = readCrashFile(contentsOf(files[0]));
    ASSERT_TRUE(report) << row.how;
    EXPECT_EQ(report->level, "fatal");
    ASSERT_EQ(report->exceptions.size(), 1u);
    const auto& exception = report->exceptions[0];
    EXPECT_EQ(exception.type, row.name);
    EXPECT_EQ(exception.mechanism->handled, false);
    EXPECT_EQ(exception.mechanism->signal["number"], row.signal);
    ASSERT_TRUE(exception.stacktrace);
    ASSERT_FALSE(exception.stacktrace->frames.empty());
    // The stack shows the child's own code, and its images include the child program.
    bool inChild = false;
    for (const auto& frame : exception.stacktrace->frames) {
      inChild = inChild || frame.package == std::string(VANTRY_CRASHING_CHILD);
    }
    EXPECT_TRUE(inChild) << row.how;
    bool childImage = false;
    for (const auto& image : report->debugImages) {
      childImage = childImage || image.codeFile == std::string(VANTRY_CRASHING_CHILD);
    }
    EXPECT_TRUE(childImage) << row.how;
    ASSERT_EQ(report->threads.size(), 1u);
    EXPECT_TRUE(report->threads[0].crashed);
    EXPECT_EQ(report->threads[0].name, "CrashingChild");

    LocalHttpsServer server;
    {
      auto reporter = CrashReporter::start(optionsFor(server, cache.path()));
      ASSERT_TRUE(reporter->transport().flush(10s));
    }
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u) << row.how;
    EXPECT_EQ(requests[0].target, "/api/42/store/");
    EXPECT_NE(requests[0].headers["x-sentry-auth"].find("sentry_key=publickey"), std::string::npos);
    auto sent = json::parse(requests[0].body);
    EXPECT_EQ(sent["exception"]["values"][0]["type"], row.name);
    EXPECT_EQ(sent["exception"]["values"][0]["mechanism"]["meta"]["signal"]["number"], row.signal);
    EXPECT_EQ(sent["release"], "vantrykey@1.0");
    // Sent once: the file is gone, and another start sends nothing.
    EXPECT_TRUE(crashFiles(cache.path()).empty());
    {
      auto reporter = CrashReporter::start(optionsFor(server, cache.path()));
      ASSERT_TRUE(reporter->transport().flush(10s));
    }
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST(CrashFile, RejectsWhatTheHandlerDidNotWrite) {
  for (std::string_view contents :
       {"", "garbage", "vantry-crash 2\ntime 1\nsignal 11\ncode 1\nmaps\nstack\n",
        "vantry-crash 1\ntime 1\nsignal 11\nmaps\nstack\n", "vantry-crash 1\nnospace\nmaps\n"}) {
    EXPECT_FALSE(readCrashFile(contents)) << contents;
  }
}

TEST(CrashFile, ReadsSignalFramesAndImages) {
  std::string contents =
      "vantry-crash 1\ntime 1700000000\nsignal 11\ncode 2\naddress 10\nip 401010\n"
      "thread 77\nthread_name worker\nmaps\n"
      "00400000-00401000 r--p 00000000 08:01 12 /home/alice/bin/app\n"
      "00401000-00402000 r-xp 00001000 08:01 12 /home/alice/bin/app\n"
      "7f0000000000-7f0000001000 rw-p 00000000 00:00 0 [stack]\n"
      "stack\n";
  const std::uint64_t words[] = {0x1234, 0x401800, 0x7f0000000010};
  contents.append(reinterpret_cast<const char*>(words), sizeof words);
  auto report = readCrashFile(contents);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->timestamp, 1700000000.0);
  const auto& exception = report->exceptions.at(0);
  EXPECT_EQ(exception.type, "SIGSEGV");
  EXPECT_EQ(exception.mechanism->signal["code_name"], "SEGV_ACCERR");
  EXPECT_EQ(exception.threadID, 77u);
  // Oldest first: the return address found on the stack, then the faulting instruction.
  const auto& frames = exception.stacktrace->frames;
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].instructionAddress, 0x401800u);
  EXPECT_EQ(frames[1].instructionAddress, 0x401010u);
  EXPECT_EQ(frames[1].package, "/home/alice/bin/app");
  ASSERT_EQ(report->debugImages.size(), 1u);
  EXPECT_EQ(report->debugImages[0].imageAddress, 0x400000u);
  EXPECT_EQ(report->debugImages[0].imageSize, 0x2000u);
  EXPECT_EQ(report->threads.at(0).name, "worker");
}

TEST(CrashReporter, CapturedErrorReachesTheServiceThroughTheHook) {
  TemporaryDirectory cache;
  LocalHttpsServer server;
  auto options = optionsFor(server, cache.path());
  std::vector<std::string> seen;
  options->beforeSend = [&seen](CrashReport report) -> std::optional<CrashReport> {
    seen.push_back(report.exceptions.at(0).type);
    if (report.exceptions.at(0).type == "Dropped") return std::nullopt;
    report.tags["hooked"] = "yes";
    return report;
  };
  {
    auto reporter = CrashReporter::start(options);
    reporter->captureError("Dropped", 1);
    reporter->captureError("Kept.domain", 0);
    ASSERT_TRUE(reporter->transport().flush(10s));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"Dropped", "Kept.domain"}));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  auto sent = json::parse(requests[0].body);
  EXPECT_EQ(sent["error"], (json{{"domain", "Kept.domain"}, {"code", 0}}));
  EXPECT_EQ(sent["exception"]["values"][0]["type"], "Kept.domain");
  EXPECT_EQ(sent["tags"]["hooked"], "yes");
  EXPECT_FALSE(sent["threads"]["values"][0]["stacktrace"]["frames"].empty());
  EXPECT_FALSE(sent.contains("user"));  // no personal data unless asked for
}

TEST(CrashReporter, AnUnreadableAddressSendsNothing) {
  for (const char* dsn : {"", "http://key@127.0.0.1/1", "https://127.0.0.1/1",
                          "https://key@127.0.0.1/", "https://key@/1"}) {
    TemporaryDirectory cache;
    LocalHttpsServer server;
    auto options = optionsFor(server, cache.path());
    options->dsn = dsn;
    auto reporter = CrashReporter::start(options);
    reporter->captureError("Any", 0);
    ASSERT_TRUE(reporter->transport().flush(5s));
    EXPECT_EQ(reporter->transport().counts(), HttpsTransport::Counts{}) << dsn;
  }
  EXPECT_EQ(CrashReporterDSN::parse("https://k:secret@host.example:8443/sub/7")->storeURL,
            "https://host.example:8443/sub/api/7/store/");
}

TEST(CrashReporter, InstallationIDIsKeptOnceAReportCarryingItReachedTheService) {
  TemporaryDirectory cache;
  const auto directory = cache.path() / "nested";
  const auto kept = directory / "installation.id";
  const auto first = CrashReporter::installationID(directory);
  EXPECT_EQ(first.size(), 32u);
  EXPECT_EQ(CrashReporter::installationID(directory), first);
  TemporaryDirectory other;
  EXPECT_NE(CrashReporter::installationID(other.path()), first);
  EXPECT_FALSE(std::filesystem::exists(kept));

  LocalHttpsServer server;
  auto options = optionsFor(server, directory);
  std::string userID = first;
  options->beforeSend = [&userID](CrashReport report) -> std::optional<CrashReport> {
    report.user = ReportUser{userID, std::nullopt};
    return report;
  };
  auto reporter = CrashReporter::start(options);
  // Refused: nothing went out, so nothing is kept.
  server.answerWith(500);
  reporter->captureError("Refused", 0);
  ASSERT_TRUE(reporter->transport().flush(10s));
  EXPECT_FALSE(std::filesystem::exists(kept));
  // Another identifier than the one made here is never kept as this installation's.
  server.answerWith(200);
  userID = "someone-else";
  reporter->captureError("Other", 0);
  ASSERT_TRUE(reporter->transport().flush(10s));
  EXPECT_FALSE(std::filesystem::exists(kept));
  userID = first;
  reporter->captureError("Accepted", 0);
  ASSERT_TRUE(reporter->transport().flush(10s));
  EXPECT_EQ(contentsOf(kept), first + "\n");
  EXPECT_EQ(CrashReporter::installationID(directory), first);
}

TEST(CrashReporter, BreadcrumbsPassTheHookAndTheLimit) {
  TemporaryDirectory cache;
  LocalHttpsServer server;
  auto options = optionsFor(server, cache.path());
  options->maxBreadcrumbs = 2;
  options->beforeBreadcrumb = [](Breadcrumb crumb) -> std::optional<Breadcrumb> {
    if (crumb.category == "secret") return std::nullopt;
    return crumb;
  };
  {
    auto reporter = CrashReporter::start(options);
    for (const char* category : {"a", "secret", "b", "c"}) {
      Breadcrumb crumb;
      crumb.category = category;
      reporter->addBreadcrumb(crumb);
    }
    reporter->captureError("E", 0);
    ASSERT_TRUE(reporter->transport().flush(10s));
  }
  auto sent = json::parse(server.requests().at(0).body);
  const auto& values = sent["breadcrumbs"]["values"];
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0]["category"], "b");
  EXPECT_EQ(values[1]["category"], "c");
}

}  // namespace
}  // namespace vantry
