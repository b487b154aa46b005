/*
 * Tests the configuration file, its store and its directory watcher on real directories, from a
 * plain save and load to damaged files, failing flushes and writers killed in the middle of a
 * save. Contents come from a helper whose marker tells one save from another, so that comparing
 * for equality shows both which save a file holds and that it is whole. Store operations pass
 * through a wrapper that turns their completion into a return value. Process tests fork savers
 * that write without end; seccomp filters, which cannot be taken off again, are put on in forked
 * children so that the test process keeps its own rename and fsync.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "Platform/ContentFilter/ConfigurationFile.hpp"
#include "Platform/ContentFilter/ConfigurationFileFormat.hpp"
#include "Platform/ContentFilter/ConfigurationFileWatcher.hpp"
#include "Platform/ContentFilter/PlistConfigurationStore.hpp"
#include "Platform/ContentFilter/PropertyListXml.hpp"
#include "Platform/Posix/UniqueFd.hpp"
#include "VantryCore/StateRecord.hpp"
#include "tests/Platform/RealisticDomains.hpp"
#include "tests/Platform/TemporaryDirectory.hpp"
#include "tests/Support/AwaitStore.hpp"
#include "tests/Support/RecordingLogSink.hpp"

namespace vantry {
namespace {

using namespace std::chrono_literals;

// The marker tells two configurations apart and the padding makes the file, and so the time a save
// takes, larger. The nested array holds a negative integer, a real, a boolean and a date, so that
// a comparison after a round trip also covers how those types are written and read.
StoredFilterConfiguration configurationWith(std::string marker, std::size_t padding = 0) {
  VendorDictionary vendor{
      {"vantry.state", PropertyList(std::string(marker))},
      {"padding", PropertyList(Bytes(padding, 0x5a))},
      {"nested", PropertyList(PropertyList::Array{PropertyList(std::int64_t{-42}),
                                                  PropertyList(2.5), PropertyList(true),
                                                  PropertyList(PropertyList::Date{86400.0})})},
  };
  return {FilterProviderConfiguration{true, false, "com.korvane.vantrykey.filter", vendor},
          "Vantrykey", true};
}

// Reads in binary, so that the bytes compare exactly. A file that cannot be opened gives an empty
// string.
std::string contents(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Writes in place, with no temporary file or rename, to plant contents that a save would not
// produce. The stream is a temporary, so the text is flushed and the file closed when the
// statement ends.
void overwrite(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Pointers to members, so that one helper can run either operation on any store.
constexpr StoreOperation load = &FilterConfigurationStore::loadFromPreferences;
constexpr StoreOperation save = &FilterConfigurationStore::saveToPreferences;

// Runs a store operation and waits for its completion, checking it comes exactly once and
// not from within the call.
std::optional<FilterError> awaitOnce(FilterConfigurationStore& store, StoreOperation operation) {
  // Atomic because the completion may run on another thread than the one that reads the count
  // below.
  std::atomic<int> calls = 0;
  // The caller's thread is inside the call until it returns: a completion on it came from within.
  const auto caller = std::this_thread::get_id();
  std::atomic<bool> calledBeforeReturn = false;
  const auto error = awaitCompletion<std::optional<FilterError>>([&](auto completion) {
    (store.*operation)([&, completion](std::optional<FilterError> answer) {
      calledBeforeReturn = calledBeforeReturn || std::this_thread::get_id() == caller;
      // Only the first call is passed on. A further one is merely counted, so that it shows up in
      // the check below.
      if (++calls == 1) {
        completion(answer);
      }
    });
  });
  // The store runs its operations one at a time, in order: once a later load has completed, a
  // second call of this completion would have come. (The load reads back what is stored.)
  await(store, load);
  // The completion refers to locals of this function, so these checks, and the return, have to
  // come after the later load that rules out a second call.
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(calledBeforeReturn);
  return error;
}

TEST(ConfigurationStore, SavedConfigurationLoadsWholeInAnotherStore) {
  TemporaryDirectory directory;
  const auto saved = configurationWith("first");
  {
    // The writer is destroyed at the end of this block, before the reader exists, so that what the
    // reader shows can only have come from the directory.
    PlistConfigurationStore writer(directory.path());
    writer.setProviderConfiguration(saved.providerConfiguration);
    writer.setLocalizedDescription(saved.localizedDescription);
    writer.setEnabled(saved.isEnabled);
    EXPECT_EQ(awaitOnce(writer, save), std::nullopt);
  }
  PlistConfigurationStore reader(directory.path());
  EXPECT_EQ(awaitOnce(reader, load), std::nullopt);
  EXPECT_EQ(reader.providerConfiguration(), saved.providerConfiguration);
  EXPECT_EQ(reader.localizedDescription(), "Vantrykey");
  EXPECT_TRUE(reader.isEnabled());
}

// Two levels are missing, so the save has to make the parent as well as the directory itself. The
// load before it must make neither: reading a store that was never set up leaves no trace on the
// disk.
TEST(ConfigurationStore, MissingDirectoryLoadsAsNeverSetUpAndSaveMakesIt) {
  TemporaryDirectory directory;
  const auto missing = directory.path() / "not" / "yet";
  PlistConfigurationStore store(missing);
  EXPECT_EQ(awaitOnce(store, load), std::nullopt);
  EXPECT_EQ(store.providerConfiguration(), std::nullopt);
  EXPECT_FALSE(store.isEnabled());
  EXPECT_FALSE(std::filesystem::exists(missing));

  store.setProviderConfiguration(configurationWith("x").providerConfiguration);
  EXPECT_EQ(awaitOnce(store, save), std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(ConfigurationFile(missing).path()));
}

TEST(ConfigurationStore, UnreadableFilesAreLoadErrorsAndStayUntouched) {
  // Encoded by the real writer, so that the rows derived from it differ from a good file in just
  // one respect.
  const std::string valid = std::get<std::string>(
      PropertyListXml::write(ConfigurationFileFormat::encode(configurationWith("ok"))));
  // 100 nested arrays, well beyond the 64 levels that the expected message names. The document is
  // otherwise well formed, so that only its depth can be the reason to refuse it.
  std::string deep = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
  for (int level = 0; level < 100; ++level) deep += "<array>";
  for (int level = 0; level < 100; ++level) deep += "</array>";
  deep += "</plist>";
  const std::string foreign =
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Label</key><string>x</string>"
      "</dict></plist>";
  std::string withNul = valid;
  // Inserts right after the first "<string>", which is 8 characters long. The explicit length 3
  // keeps the NUL and the "b"; without it the text would end at the NUL and the row would test
  // nothing.
  withNul.replace(withNul.find("<string>") + 8, 0, std::string("a\0b", 3));
  std::string wrongType = valid;
  // Swaps the first boolean, the 7 characters of "<true/>", for a text: still a valid property
  // list, but one that the decoder must refuse by type.
  wrongType.replace(wrongType.find("<true/>"), 7, "<string>yes</string>");
  const struct {
    const char* name;
    std::string text;
    const char* message;
  } rows[] = {
      {"truncated", valid.substr(0, valid.size() / 2), "not a readable property list"},
      {"garbage", "\x01\x02 not a plist at all", "not an XML property list"},
      {"empty", "", "not an XML property list"},
      {"too deep", deep, "nests deeper than 64"},
      {"foreign", foreign, "\"FilterConfigurationVersion\" is missing"},
      {"wrong type", wrongType, "is a string, not a boolean"},
      // libplist aborts the process on a text holding a NUL; the reader must refuse it first.
      {"NUL inside a text", withNul, "not an XML property list"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TemporaryDirectory directory;
    const ConfigurationFile file(directory.path());
    overwrite(file.path(), row.text);
    PlistConfigurationStore store(directory.path());
    // Set before the load, so that the test can tell a failed load that leaves the store's values
    // alone from one that resets them.
    store.setLocalizedDescription("kept");
    const auto error = awaitOnce(store, load);
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->localizedDescription.find(row.message), std::string::npos)
        << error->localizedDescription;
    EXPECT_EQ(store.localizedDescription(), "kept");
    // A load that fails must not repair, replace or remove the file: its bytes are still there for
    // somebody to recover.
    EXPECT_EQ(contents(file.path()), row.text);
  }
}

// Opening a FIFO for reading normally blocks until a writer comes, so a reader that did not look
// at the file's type could hang here instead of failing. Links are refused whatever they point to,
// even a good configuration.
TEST(ConfigurationStore, WhatIsNotARegularFileIsALoadErrorAtOnceAndASaveReplacesIt) {
  const struct {
    const char* name;
    std::function<void(const std::filesystem::path& file, const std::filesystem::path& elsewhere)>
        make;
  } rows[] = {
      {"FIFO", [](auto& file, auto&) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
      {"directory", [](auto& file, auto&) { std::filesystem::create_directory(file); }},
      {"link to a FIFO",
       [](auto& file, auto& elsewhere) {
         ASSERT_EQ(::mkfifo((elsewhere / "fifo").c_str(), 0600), 0);
         std::filesystem::create_symlink(elsewhere / "fifo", file);
       }},
      {"link to a configuration",
       [](auto& file, auto& elsewhere) {
         // The target is a complete configuration, so the only ground for refusing this row is
         // that the path itself is a link.
         const ConfigurationFile linked(elsewhere);
         ASSERT_EQ(linked.write(configurationWith("elsewhere")), std::nullopt);
         std::filesystem::create_symlink(linked.path(), file);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TemporaryDirectory directory;
    TemporaryDirectory elsewhere;
    const ConfigurationFile file(directory.path());
    row.make(file.path(), elsewhere.path());
    PlistConfigurationStore store(directory.path());
    const auto error = awaitOnce(store, load);
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->localizedDescription.find("is not a regular file"), std::string::npos)
        << error->localizedDescription;
    if (std::filesystem::is_directory(file.path())) continue;  // a rename cannot replace it
    store.setProviderConfiguration(configurationWith("here").providerConfiguration);
    ASSERT_EQ(awaitOnce(store, save), std::nullopt);
    // Reading refused the link or FIFO above, so a successful read here shows that the save put a
    // regular file in its place and did not write through it.
    EXPECT_EQ(std::get<StoredFilterConfiguration>(file.read()).providerConfiguration,
              configurationWith("here").providerConfiguration);
  }
}

TEST(ConfigurationStore, OversizedFileIsRefusedBeforeParsing) {
  TemporaryDirectory directory;
  const ConfigurationFile file(directory.path());
  // Five bytes over the limit: "<?xml" and then maximumBytes spaces. It starts as XML does, so
  // that it is not refused for its first bytes, and the message checked below tells the size limit
  // from a parse error.
  overwrite(file.path(), "<?xml" + std::string(PropertyListXml::maximumBytes, ' '));
  const auto reading = file.read();
  ASSERT_TRUE(std::holds_alternative<FilterError>(reading));
  EXPECT_NE(std::get<FilterError>(reading).localizedDescription.find("more than the"),
            std::string::npos);
}

TEST(ConfigurationStore, AMillionBlockedDomainsSaveAndLoadBack) {
  TemporaryDirectory directory;
  const ConfigurationFile file(directory.path());
  // A large but legitimate state. It fails if the size limit is lowered, or the format grows, so
  // far that a list of this length no longer fits.
  const VantryState state(Lock::locked(1e9, std::nullopt), Blocklist(realisticDomains(1'000'000)),
                          true);
  ASSERT_EQ(file.write({FilterProviderConfiguration{true, false, "com.korvane.vantrykey.filter",
                                                    StateRecord::writing(state, std::nullopt)},
                        "Vantrykey", true}),
            std::nullopt);
  const auto reading = file.read();
  ASSERT_TRUE(std::holds_alternative<StoredFilterConfiguration>(reading))
      << std::get<FilterError>(reading).localizedDescription;
  const auto& provider = std::get<StoredFilterConfiguration>(reading).providerConfiguration;
  ASSERT_TRUE(provider.has_value());
  EXPECT_EQ(StateRecord::read(provider->vendorConfiguration), StateRecord::Reading::valid(state));
}

TEST(ConfigurationStore, ConfigurationTooLargeToReadIsRefusedBeforeSaving) {
  TemporaryDirectory directory;
  const ConfigurationFile file(directory.path());
  ASSERT_EQ(file.write(configurationWith("kept")), std::nullopt);
  // The padding alone has as many raw bytes as the limit allows, and an XML property list holds
  // data as base64, four characters for three bytes, so the document is sure to exceed it. The
  // write must find this out before it replaces anything, or the next read would refuse the only
  // copy.
  const auto error = file.write(configurationWith("large", PropertyListXml::maximumBytes));
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->localizedDescription.find("too long to store"), std::string::npos)
      << error->localizedDescription;
  EXPECT_EQ(std::get<StoredFilterConfiguration>(file.read()), configurationWith("kept"));
}

TEST(ConfigurationStore, TextWithNulIsASaveErrorNotATruncatedFile) {
  TemporaryDirectory directory;
  const ConfigurationFile file(directory.path());
  auto configuration = configurationWith("ok");
  ASSERT_EQ(file.write(configuration), std::nullopt);
  // The length 10 counts the NUL: 6 characters, the NUL, then 3 more. Built from the bare literal,
  // the string would end at "Vantry" and the write would have nothing to refuse.
  configuration.localizedDescription = std::string("Vantry\0key", 10);
  const auto error = file.write(configuration);
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->localizedDescription.find("NUL"), std::string::npos);
  EXPECT_EQ(std::get<StoredFilterConfiguration>(file.read()), configurationWith("ok"));
}

// Follows links, so it gives the mode of the directory behind one.
unsigned modeOf(const std::filesystem::path& path) {
  return static_cast<unsigned>(std::filesystem::status(path).permissions());
}

TEST(ConfigurationStore, OnlyADirectoryTheStoreMadeIsMadeOwnerOnly) {
  const auto save = [](const std::filesystem::path& directory) {
    ASSERT_EQ(ConfigurationFile(directory).write(configurationWith("x")), std::nullopt);
  };
  const auto watch = [](const std::filesystem::path& directory) {
    // The watcher lives only for this statement, which is enough: the row asks what its
    // construction does to the directory.
    ASSERT_TRUE(ConfigurationFileWatcher(directory, [] {}).isWatching());
  };
  const struct {
    const char* name;
    bool exists;
    bool throughLink;
    std::function<void(const std::filesystem::path&)> use;
  } rows[] = {
      {"made by a save", false, false, save},
      {"made by the watcher", false, false, watch},
      {"there before", true, false, save},
      {"a link to a directory", true, true, save},
      {"a link the watcher watches", true, true, watch},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TemporaryDirectory parent;
    const auto target = parent.path() / "store";
    if (row.exists) {
      std::filesystem::create_directory(target);
      // Set explicitly because the mode that create_directory gives depends on the umask. 0755
      // differs from the 0700 of a directory the store makes, so tightening an existing one would
      // show.
      std::filesystem::permissions(target, std::filesystem::perms(0755));
    }
    const auto used = row.throughLink ? parent.path() / "link" : target;
    if (row.throughLink) std::filesystem::create_directory_symlink(target, used);
    const auto before = modeOf(target);
    row.use(used);
    // A directory that was there keeps its 0755, also when it is reached through a link. One made
    // by the save or the watcher must have exactly 0700.
    EXPECT_EQ(modeOf(target), row.exists ? before : 0700u) << std::oct << modeOf(target);
  }
}

// Stops this process at its first rename, holding the file it is about to rename, and carries out
// that rename and every later one itself once it is let go on: so a test finds a save exactly
// at its most delicate moment instead of stopping it at random.
void onRename(int, siginfo_t*, void* context) {
  // Runs as the SIGSYS handler for renames that the seccomp filter traps. The flag makes the stop
  // happen once; later renames go straight through.
  static bool stoppedOnce = false;
  if (!stoppedOnce) {
    stoppedOnce = true;
    ::raise(SIGSTOP);
  }
  // On x86-64 the first two arguments of a system call are in RDI and RSI, here the old and the
  // new path, and its result is returned in RAX.
  auto& registers = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
  const auto* from = reinterpret_cast<const char*>(registers[REG_RDI]);
  const auto* to = reinterpret_cast<const char*>(registers[REG_RSI]);
  // Uses renameat because the filter traps rename by its number: calling rename here would be
  // trapped again, inside the handler. Storing the result in RAX makes the interrupted rename
  // return it once the handler ends, so the saver goes on as if nothing had happened.
  registers[REG_RAX] = ::syscall(__NR_renameat, AT_FDCWD, from, AT_FDCWD, to);
}

// Changes the calling process for good, and its later children inherit the filter, so call it only
// in a child that is meant to be thrown away.
bool stopAtFirstRename() {
  struct sigaction action {};
  action.sa_sigaction = onRename;
  action.sa_flags = SA_SIGINFO;
  // Loads the number of the system call and compares it with rename. When equal, the jump skips 0
  // instructions and reaches TRAP, which raises SIGSYS; otherwise it skips 1 and reaches ALLOW.
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_rename, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
  // The order matters. The handler has to be there before the filter, as an unhandled SIGSYS ends
  // the process, and without privileges the kernel accepts a filter only after
  // PR_SET_NO_NEW_PRIVS.
  return ::sigaction(SIGSYS, &action, nullptr) == 0 &&
         ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

// Makes every fsync of this thread fail with EIO, as a failing disk does.
bool failEveryFsync() {
  // Built like the rename filter, but a match returns an error number in the low 16 bits of the
  // filter's result: the call is not carried out and the caller sees EIO. Only fsync itself
  // matches; fdatasync and other ways to flush still work.
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fsync, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EIO & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

// Once the rename is done the new configuration is in place, so reporting a failed save would be
// untrue; the doubt about power loss goes to the log instead. The test depends on fsync being the
// call that flushes the directory: a writer that also used it on the file before the rename would
// meet the same EIO there.
TEST(ConfigurationStore, DirectoryThatCannotBeFlushedAfterTheRenameIsASavedChangeAndALogLine) {
  TemporaryDirectory directory;
  ASSERT_EQ(ConfigurationFile(directory.path()).write(configurationWith("before")), std::nullopt);
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const UniqueFd reportRead(report[0]);
  UniqueFd reportWrite(report[1]);
  // The fault is set up in a child because the filter cannot be removed, and the parent still has
  // to read and clean up as usual. The outcome comes back as text through the pipe.
  const pid_t child = fork();
  if (child == 0) {
    // Reports what the save gave, then each log line.
    auto log = std::make_shared<RecordingLogSink>();
    std::string text = "no fsync fault could be set up";
    if (failEveryFsync()) {
      const auto error = ConfigurationFile(directory.path(), log).write(configurationWith("after"));
      text = error ? error->localizedDescription : "saved";
      for (const auto& entry : log->entries()) text += "\n" + entry.category + ": " + entry.message;
    }
    const bool sent = ::write(reportWrite.get(), text.data(), text.size()) == ssize_t(text.size());
    // Leaves without running destructors or the rest of the test, so that the child's copy of the
    // TemporaryDirectory does not act on a directory the parent still uses.
    _exit(sent ? 0 : 1);
  }
  reportWrite.reset();  // so that the read ends with the child's
  std::string reported;
  char buffer[4096];
  // Reads to the end of the pipe before waiting for the child: the other way round, a report
  // larger than the pipe's buffer would leave both waiting for each other.
  for (ssize_t got; (got = ::read(reportRead.get(), buffer, sizeof buffer)) > 0;)
    reported.append(buffer, got);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(reported,
            "saved\nstore: saved, but it may not survive a power loss: Could not flush "
            "the directory " +
                directory.path().string() + ": Input/output error");
  EXPECT_EQ(std::get<StoredFilterConfiguration>(ConfigurationFile(directory.path()).read()),
            configurationWith("after"));
}

TEST(ConfigurationStore, EverySaveIsAnnouncedToOtherStoresThroughTheExecutor) {
  TemporaryDirectory directory;
  std::mutex mutex;
  std::condition_variable posted;
  std::vector<std::function<void()>> queue;
  // Stands in for an application's main loop: callbacks wait here until the test runs them.
  CallbackExecutor executor = [&](std::function<void()> callback) {
    // The lock is needed because the store may post from a thread of its own while the test waits
    // for the queue.
    std::lock_guard lock(mutex);
    queue.push_back(std::move(callback));
    posted.notify_all();
  };
  // Runs what the executor holds, once it holds anything; false when nothing came.
  const auto runPosted = [&] {
    std::unique_lock lock(mutex);
    const bool arrived = posted.wait_for(lock, 5s, [&] { return !queue.empty(); });
    // Takes the whole queue under the lock and runs it after unlocking, so that a callback that
    // posts another one does not deadlock on the mutex.
    auto callbacks = std::exchange(queue, {});
    lock.unlock();
    for (auto& callback : callbacks) callback();
    return arrived;
  };
  PlistConfigurationStore observer(directory.path(), executor);
  int notifications = 0;
  auto observation = observer.observeConfigurationChanges([&] { ++notifications; });

  PlistConfigurationStore writer(directory.path());
  for (int round = 0; round < 3; ++round) {
    writer.setLocalizedDescription("save " + std::to_string(round));
    ASSERT_EQ(awaitOnce(writer, save), std::nullopt);
    // Waits for each save's announcement before the next save, so that several changes cannot
    // merge into one. Three rounds therefore give exactly three notifications.
    ASSERT_TRUE(runPosted());
  }
  EXPECT_EQ(notifications, 3);

  // A change reaches every observation of the store in one delivery: once the one still
  // observing has heard of the save, the one invalidated would have too.
  int stillObserved = 0;
  auto control = observer.observeConfigurationChanges([&] { ++stillObserved; });
  observation.invalidate();
  // Saves the same description as the round before: a save is announced even when it changes no
  // value.
  ASSERT_EQ(awaitOnce(writer, save), std::nullopt);
  // Runs batches until the observation still in place has heard of the save. If nothing is posted
  // for 5 seconds, the assertion ends the test instead of letting it loop.
  while (stillObserved == 0) {
    ASSERT_TRUE(runPosted());
  }
  EXPECT_EQ(notifications, 3);
}

// Saves the two configurations by turns until killed.
[[noreturn]] void saveForever(const std::filesystem::path& directory, std::size_t padding) {
  // Both configurations are built once, before the loop, so that the process spends its time
  // saving. Turn 0 writes "b", turn 1 "a", and so on, so each save changes what the file holds. A
  // failed save exits with 2, which the waiting process can tell from a kill.
  const ConfigurationFile file(directory);
  const auto a = configurationWith("a", padding);
  const auto b = configurationWith("b", padding);
  for (std::uint64_t turn = 0;; ++turn) {
    if (file.write(turn % 2 ? a : b)) _exit(2);
  }
}

// The child never returns from here, so no test code runs twice. The caller has to kill it and
// wait for it.
pid_t spawnSaver(const std::filesystem::path& directory, std::size_t padding) {
  const pid_t child = fork();
  if (child == 0) saveForever(directory, padding);
  return child;
}

bool isOneWhole(const StoredFilterConfiguration& read, std::size_t padding) {
  // Compares everything, padding included, so a cut file or a mixture of two saves matches
  // neither.
  return read == configurationWith("a", padding) || read == configurationWith("b", padding);
}

TEST(ConfigurationStore, SaverKilledAtAnyMomentLeavesOneWholeFile) {
  TemporaryDirectory directory;
  const ConfigurationFile file(directory.path());
  constexpr std::size_t padding = 2 * 1024 * 1024;  // widens the window before the rename
  // A first whole file, so that a saver killed before its first rename still leaves something to
  // read.
  ASSERT_EQ(file.write(configurationWith("a", padding)), std::nullopt);
  for (int round = 0; round < 8; ++round) {
    const pid_t child = spawnSaver(directory.path(), padding);
    // From 20 ms in the first round to 69 ms in the last (20 + 7 * 7), so that the kills fall at
    // different points of a save.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + 7 * round));
    kill(child, SIGKILL);
    // Waits until the saver is really gone, so that it can no longer replace the file while it is
    // read.
    waitpid(child, nullptr, 0);
    const auto reading = file.read();
    ASSERT_TRUE(std::holds_alternative<StoredFilterConfiguration>(reading))
        << std::get<FilterError>(reading).localizedDescription;
    EXPECT_TRUE(isOneWhole(std::get<StoredFilterConfiguration>(reading), padding));
  }
  // The next save clears what the killed savers left behind.
  ASSERT_EQ(file.write(configurationWith("a")), std::nullopt);
  // Only the configuration itself may remain. Another name here would be a temporary file of a
  // killed saver that the last save failed to clear.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory.path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{ConfigurationFile::fileName});
}

// A saver in a process of its own, stopped while it holds one of its temporary files open: a
// live writer in the middle of a save. It runs in a PID namespace of its own when asked, under
// a process number that nothing has in this one.
class StoppedSaver {
 public:
  static constexpr std::size_t padding = 256 * 1024;

  // Forks the saver, learns its process number through the pipe and returns once it has stopped or
  // died. If any step fails, fd_ stays -1, so a caller must ask isStopped before it relies on the
  // rest.
  StoppedSaver(const std::filesystem::path& directory, bool ownPidNamespace)
      : directory_(directory) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return;
    UniqueFd reportRead(report[0]);
    UniqueFd reportWrite(report[1]);
    // Looked up before the fork, while this process still sees the outer numbers. Within a new
    // namespace nearly every number would seem free.
    const pid_t unused = unusedPid();
    child_ = fork();
    if (child_ == 0) {
      reportRead.reset();
      if (ownPidNamespace) runInOwnPidNamespace(unused);
      // /proc is still the mount of the outer namespace, so its "self" link gives the number that
      // the parent can signal and look up. getpid would give the inner one.
      const std::string self = std::filesystem::read_symlink("/proc/self");  // as seen outside
      const pid_t outside = std::stoi(self);
      if (!stopAtFirstRename()) _exit(3);
      if (::write(reportWrite.get(), &outside, sizeof outside) != sizeof outside) _exit(3);
      saveForever(directory, padding);
    }
    reportWrite.reset();  // so that a child gone before reporting ends the read
    // The read ends with nothing when the saver dies before reporting; 0 then stands for no saver.
    if (::read(reportRead.get(), &pid_, sizeof pid_) != sizeof pid_) pid_ = 0;
    if (pid_ != 0) stopHoldingATemporaryFile();
  }
  ~StoppedSaver() {
    if (child_ > 0) {
      // Kills the saver itself, which works on a stopped process too, and then waits for the
      // direct child. With a namespace of its own, that child ends only after the processes
      // between it and the saver have.
      if (pid_ > 0) ::kill(pid_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
  }

  bool isStopped() const { return fd_ >= 0; }
  // The flags of its descriptor of the temporary file, as the system shows them.
  int temporaryFlags() const {
    std::ifstream info("/proc/" + std::to_string(pid_) + "/fdinfo/" + std::to_string(fd_));
    std::string name;
    int flags = 0;
    // The file holds words such as "flags:" followed by an octal number, hence std::oct below. If
    // the process or descriptor is gone, the flags stay 0.
    while (info >> name && name != "flags:") {
    }
    info >> std::oct >> flags;
    return flags;
  }

  // Lets it go on and waits for its save to end: true when that save replaced the file, false
  // when it failed.
  bool resumeAndFinishSave() {
    // Read while the saver is still stopped, so that any difference seen later comes from its
    // resumed save. This works only if the file then holds something else than the saver is about
    // to write.
    const auto before = ConfigurationFile(directory_).read();
    ::kill(pid_, SIGCONT);
    while (ConfigurationFile(directory_).read() == before) {
      // With WNOHANG the result is 0 as long as the child runs. Anything else means that its save
      // failed and it exited; child_ becomes 0 so that the destructor neither signals nor waits
      // for a process already reaped.
      if (::waitpid(child_, nullptr, WNOHANG) != 0) {
        child_ = 0;
        return false;
      }
      std::this_thread::yield();
    }
    return true;
  }

 private:
  static pid_t unusedPid() {
    // Counts down from 30000 to the first number for which kill reports ESRCH. Another error, such
    // as EPERM, still means that a process has that number.
    pid_t pid = 30000;
    while (::kill(pid, 0) == 0 || errno != ESRCH) --pid;
    return pid;
  }

  // Returns only in the saver, the second process of a new namespace, numbered `pid` there.
  static void runInOwnPidNamespace(pid_t pid) {
    // unshare moves only later children into the new namespace, not the caller, which is why a
    // fork must follow.
    if (::unshare(CLONE_NEWPID) != 0) _exit(3);
    const pid_t init = fork();  // number 1 of the new namespace
    if (init != 0) {
      int status = 0;
      ::waitpid(init, &status, 0);
      // The first process of the namespace exits with 0 when a signal ended the saver. This one
      // then kills itself, so that the test sees its direct child die of a signal as well;
      // otherwise the saver's exit code is passed on.
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) ::raise(SIGKILL);  // the saver was
      _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 3);
    }
    // The kernel numbers the next process after this value: 29999 makes the fork below 30000. The
    // temporary stream closes at the end of the statement, so the value is written before that
    // fork.
    std::ofstream("/proc/sys/kernel/ns_last_pid") << pid - 1;
    const pid_t saver = fork();
    if (saver == 0) return;
    int status = 0;
    ::waitpid(saver, &status, 0);
    // Stays until the saver ends, because the kernel kills everything in a PID namespace when its
    // first process exits.
    _exit(WIFSIGNALED(status) ? 0 : WEXITSTATUS(status));
  }

  // The descriptor of a temporary file it holds open, or -1.
  int openTemporary() const {
    // Temporary files are known by their place and name: in the store's directory, a dot, the
    // configuration's file name and another dot.
    const auto prefix =
        (directory_ / ("." + std::string(ConfigurationFile::fileName) + ".")).string();
    // With an error code, a process that is already gone gives an empty listing instead of an
    // exception.
    std::error_code error;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", error)) {
      const auto target = std::filesystem::read_symlink(entry.path(), error).string();
      // Linux adds " (deleted)" to the link of an open file that has been removed. Such a file
      // could not be renamed into place any more, so it does not count.
      if (target.starts_with(prefix) && !target.ends_with(" (deleted)")) {
        return std::stoi(entry.path().filename().string());
      }
    }
    return -1;
  }

  // Its state letter ('T' once stopped), or nothing when it is gone.
  char state() const {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The command name stands in parentheses and may itself hold spaces or a ")", so the search
    // runs from the end. In "123 (a b) T 1" the last ")" is at 8 and the state letter two further,
    // at 10.
    const auto end = line.rfind(')');
    return end != std::string::npos && line.size() > end + 2 ? line[end + 2] : '\0';
  }

  // Waits until it has stopped itself at its first rename.
  void stopHoldingATemporaryFile() {
    for (char now = state(); now != 'T'; now = state()) {
      if (now == '\0' || now == 'Z' || now == 'X') return;  // it died
      std::this_thread::yield();
    }
    // Looked up only now: while the process is stopped, the descriptor can neither be closed nor
    // reused.
    fd_ = openTemporary();
  }

  std::filesystem::path directory_;
  // The direct child, the only one this process can wait for: -1 before a fork, 0 once reaped.
  pid_t child_ = -1;
  // The saver's number as seen from here, for signals and /proc; the same as child_ unless it has
  // a namespace of its own. 0 when it never reported.
  pid_t pid_ = 0;
  int fd_ = -1;  // its descriptor of the temporary file, once stopped
};

TEST(ConfigurationStore, TemporaryFileIsClosedOnExec) {
  TemporaryDirectory directory;
  StoppedSaver saver(directory.path(), false);
  ASSERT_TRUE(saver.isStopped());
  // Without the flag, a program started by another thread during a save would inherit the open
  // file.
  EXPECT_NE(saver.temporaryFlags() & O_CLOEXEC, 0) << std::oct << saver.temporaryFlags();
}

// The parameter says whether the saver runs in a PID namespace of its own.
class LiveSaver : public ::testing::TestWithParam<bool> {};

// Another save in the middle of a live writer's save must leave that writer's temporary file
// alone, whatever PID namespace the writer runs in.
TEST_P(LiveSaver, FinishesItsSaveAfterAnotherSaveInBetween) {
  const bool ownPidNamespace = GetParam();
  if (ownPidNamespace && ::geteuid() != 0) {
    GTEST_SKIP() << "a saver in a PID namespace of its own needs root";
  }
  TemporaryDirectory directory;
  StoppedSaver saver(directory.path(), ownPidNamespace);
  // Only the namespace may be unavailable on a machine. A saver without one that does not stop is
  // a failure, which the assertion below reports.
  if (ownPidNamespace && !saver.isStopped()) {
    GTEST_SKIP() << "no PID namespace could be made here";
  }
  ASSERT_TRUE(saver.isStopped());
  // A save also clears the files of dead writers, so this one must tell that the stopped writer is
  // alive. With its own namespace, the number the writer knows itself by belongs to no process
  // here, so that number alone would make it look dead.
  ASSERT_EQ(ConfigurationFile(directory.path()).write(configurationWith("meanwhile")),
            std::nullopt);
  // The resumed rename can succeed only if the temporary file is still where the saver left it.
  EXPECT_TRUE(saver.resumeAndFinishSave());
}

INSTANTIATE_TEST_SUITE_P(ConfigurationStore, LiveSaver, ::testing::Bool(), [](const auto& info) {
  return info.param ? "InItsOwnPidNamespace" : "InThisPidNamespace";
});

TEST(ConfigurationStore, TwoProcessesSavingAtOnceNeverTearTheFile) {
  TemporaryDirectory directory;
  const ConfigurationFile file(directory.path());
  constexpr std::size_t padding = 64 * 1024;
  const pid_t first = spawnSaver(directory.path(), padding);
  const pid_t second = spawnSaver(directory.path(), padding);
  // Waits up to 5 seconds, 500 times 10 ms, for the first save of either process.
  for (int wait = 0; wait < 500 && !std::filesystem::exists(file.path()); ++wait) {
    std::this_thread::sleep_for(10ms);
  }
  int wholeReads = 0;
  for (int read = 0; read < 200; ++read) {
    std::this_thread::sleep_for(1ms);
    const auto reading = file.read();
    if (std::holds_alternative<StoredFilterConfiguration>(reading)) {
      const auto& stored = std::get<StoredFilterConfiguration>(reading);
      // A file that is not there yet reads as a default configuration. That is no torn file, but
      // no whole one either, so it is not counted.
      if (stored == StoredFilterConfiguration{}) continue;
      EXPECT_TRUE(isOneWhole(stored, padding));
      ++wholeReads;
    } else {
      ADD_FAILURE() << std::get<FilterError>(reading).localizedDescription;
    }
  }
  for (pid_t child : {first, second}) {
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    // Both must have lived until this kill. An exit of their own means that a save failed, as
    // saveForever leaves with status 2 when a write gives an error.
    EXPECT_TRUE(WIFSIGNALED(status)) << "a saver failed with status " << WEXITSTATUS(status);
  }
  // Keeps the test from passing when no read ever met a saved file.
  EXPECT_GT(wholeReads, 0);
}

}  // namespace
}  // namespace vantry
