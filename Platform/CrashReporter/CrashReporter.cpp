/*
 * Reports errors and earlier crashes to a crash-reporting service over HTTPS. A crash takes two
 * runs: the installed handler leaves a file in the cache directory, and the next start reads it,
 * sends it and deletes it. An error captured live is built in memory instead, but both paths meet
 * in describedReport, which adds what is known of this process, and then in send, which lets the
 * application change or drop the report before the transport gets it. The installation identifier
 * lives beside the crash files and is shared through a process-wide map until a file holds it.
 */
#include "Platform/CrashReporter/CrashReporter.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fmt/format.h>
#include <gnu/libc-version.h>
#include <link.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "Platform/CrashReporter/CrashFile.hpp"
#include "Platform/CrashReporter/CrashHandler.hpp"

namespace vantry {

namespace {

using json = nlohmann::json;

constexpr const char* installationFileName = "installation.id";
constexpr int maxCapturedFrames = 64;

// Sixteen random bytes, two digits each with leading zeros kept, so always 32 lower-case digits,
// the form an event ID needs. A byte of 10 gives "0a".
std::string randomHex() {
  uuid_t uuid;
  uuid_generate_random(uuid);
  std::string hex;
  for (unsigned char byte : uuid) hex += fmt::format("{:02x}", byte);
  return hex;
}

double secondsNow() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// One byte less than the buffer is offered, so the zeroed last byte ends the name even if it was
// cut short. Empty on failure.
std::string hostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

// The demangler allocates its result with malloc, hence std::free as the deleter. It refuses plain
// C names such as "main" with a non-zero status; those are returned as they are.
std::string demangled(const char* symbol) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(symbol, nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(symbol);
}

// The calling thread's stack, oldest frame first, without the reporter's own frames.
Stacktrace currentStacktrace() {
  void* addresses[maxCapturedFrames];
  int count = backtrace(addresses, maxCapturedFrames);
  Stacktrace stacktrace;
  // backtrace puts the innermost call first, so walking down from the end gives oldest first.
  // Entries 0 and 1 are this function and its caller: with 10 addresses, 9 to 2 become 8 frames. A
  // further helper between the two would show up in the reports.
  for (int i = count - 1; i >= 2; --i) {
    StackFrame frame;
    frame.instructionAddress = reinterpret_cast<std::uintptr_t>(addresses[i]);
    Dl_info info{};
    if (dladdr(addresses[i], &info) != 0) {
      if (info.dli_fname != nullptr) frame.package = info.dli_fname;
      if (info.dli_sname != nullptr) frame.function = demangled(info.dli_sname);
    }
    stacktrace.frames.push_back(std::move(frame));
  }
  return stacktrace;
}

std::vector<DebugImage> loadedImages() {
  std::vector<DebugImage> images;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto& list = *static_cast<std::vector<DebugImage>*>(data);
        // The extremes are swapped at the start, so an image without a loadable segment ends with
        // high below low and is left out. Segments at 0x1000 (size 0x500) and 0x3000 (size 0x300)
        // give address 0x1000 and size 0x2300, the gap included.
        std::uint64_t low = UINT64_MAX, high = 0;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const auto& header = info->dlpi_phdr[i];
          if (header.p_type != PT_LOAD) continue;
          low = std::min<std::uint64_t>(low, info->dlpi_addr + header.p_vaddr);
          high = std::max<std::uint64_t>(high, info->dlpi_addr + header.p_vaddr + header.p_memsz);
        }
        if (high > low) {
          std::string path = info->dlpi_name != nullptr ? info->dlpi_name : "";
          // The loader lists the main program with an empty name, so its path comes from the
          // process's own link in /proc.
          if (path.empty()) {
            std::error_code error;
            path = std::filesystem::read_symlink("/proc/self/exe", error).string();
          }
          list.push_back({"elf", path, low, high - low});
        }
        // Zero keeps the iteration going; any other value would stop it at this image.
        return 0;
      },
      &images);
  return images;
}

// Neither the locale nor the time zone: where the user lives is nobody else's business.
json contextsNow() {
  utsname system{};
  uname(&system);
  return {
      {"os",
       {{"name", system.sysname}, {"kernel_version", system.version}, {"version", system.release}}},
      {"device", {{"name", hostName()}, {"arch", system.machine}, {"family", "Desktop"}}},
      {"app",
       {{"app_name", program_invocation_short_name},
        {"app_start_time", fmt::format("{}", secondsNow())}}},
      {"runtime", {{"name", "glibc"}, {"version", gnu_get_libc_version()}}},
      {"trace", {{"trace_id", randomHex()}, {"span_id", randomHex().substr(0, 16)}}},
  };
}

// Nothing when the file cannot be opened, which differs from an empty text for an empty file.
std::optional<std::string> readFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream contents;
  contents << file.rdbuf();
  return contents.str();
}

// The first line of the installation identifier's file; empty when there is none.
std::string keptInstallationID(const std::filesystem::path& path) {
  auto contents = readFile(path);
  if (!contents) return {};
  return contents->substr(0, contents->find_first_of("\r\n"));
}

// The identifiers made for cache directories that keep none yet, one a directory for the whole
// process, so that every report of this run carries the same one.
std::mutex candidatesMutex;
std::map<std::filesystem::path, std::string> candidates;  // guarded by candidatesMutex

}  // namespace

// The parameter is moved from first, so the other initialisers read options_. It must therefore be
// declared before dsn_ and transport_ in the class, and the options must not be null.
CrashReporter::CrashReporter(std::shared_ptr<const CrashReporterOptions> options)
    : options_(std::move(options)),
      dsn_(CrashReporterDSN::parse(options_->dsn)),
      transport_(options_->transport) {}

std::unique_ptr<CrashReporter> CrashReporter::start(
    std::shared_ptr<const CrashReporterOptions> options) {
  std::unique_ptr<CrashReporter> reporter(new CrashReporter(std::move(options)));
  // Without a usable DSN the caller still gets a reporter, but one that touches no directory,
  // installs no handler and sends nothing.
  if (!reporter->dsn_) return reporter;
  std::error_code error;
  std::filesystem::create_directories(reporter->options_->cacheDirectoryPath, error);
  // Files of earlier runs are swept before the handler is installed, because the sweep deletes
  // unfinished crash files as well.
  reporter->sendPendingCrashes();
  if (reporter->options_->enableCrashHandler) {
    installCrashHandler(reporter->options_->cacheDirectoryPath);
  }
  return reporter;
}

void CrashReporter::sendPendingCrashes() {
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator(options_->cacheDirectoryPath, error)) {
    const auto& path = entry.path();
    const auto name = path.filename().string();
    // Matches only at position 0, so "crash-1700000000-42.crash" goes on while "installation.id"
    // in the same directory is kept.
    if (name.rfind("crash-", 0) != 0) continue;
    // A file still named .partial belongs to a crash that could not finish writing it.
    if (path.extension() == crashFileExtension) {
      if (auto contents = readFile(path)) {
        if (auto report = readCrashFile(*contents)) send(describedReport(std::move(*report)));
      }
    }
    // Sent once or not at all: a report that fails to go out is not kept for ever.
    std::filesystem::remove(path, error);
  }
}

CrashReport CrashReporter::describedReport(CrashReport report) {
  report.eventID = randomHex();
  // A report read from a crash file can bring the time of the crash, which must not be replaced by
  // the time of sending.
  if (report.timestamp == 0) report.timestamp = secondsNow();
  report.release = options_->release;
  report.dist = options_->dist;
  report.environment = options_->environment;
  report.serverName = hostName();
  if (options_->sendDefaultPii) report.user = ReportUser{std::nullopt, "{{auto}}"};
  report.sdk = {
      {"name", sdkName},
      {"version", sdkVersion},
      {"integrations", options_->enableCrashHandler ? json{"crash-handler"} : json::array()},
      {"features", json::array()},
      {"packages", json::array({{{"name", "deb:vantry-crash-reporter"}, {"version", sdkVersion}}})},
      {"settings", {{"infer_ip", options_->sendDefaultPii ? "auto" : "never"}}},
  };
  report.contexts = contextsNow();
  {
    // Copied under the lock, since other threads may add breadcrumbs meanwhile.
    std::lock_guard guard(breadcrumbsMutex_);
    report.breadcrumbs = breadcrumbs_;
  }
  // Images from a crash file belong to the process that died, and its addresses make sense only
  // against them. This process's images serve just for reports that have none.
  if (report.debugImages.empty()) report.debugImages = loadedImages();
  return report;
}

void CrashReporter::captureError(std::string_view domain, long code) {
  if (!dsn_) return;
  CrashReport report;
  report.level = "error";
  report.error = {{"domain", domain}, {"code", code}};
  ExceptionRecord exception;
  exception.type = std::string(domain);
  exception.value = fmt::format("Code: {}", code);
  exception.mechanism =
      Mechanism{"error", true, std::nullopt, nullptr, std::nullopt, nullptr, nullptr};
  // The kernel's thread number, used for both the exception and the thread record so that the two
  // can be matched.
  const auto thread = static_cast<std::uint64_t>(syscall(SYS_gettid));
  exception.threadID = thread;
  report.exceptions.push_back(std::move(exception));
  if (options_->attachStacktrace) {
    ThreadRecord current;
    current.id = thread;
    current.current = true;
    char name[64] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) == 0 && name[0] != '\0') {
      current.name = name;
    }
    current.stacktrace = currentStacktrace();
    report.threads.push_back(std::move(current));
  }
  send(describedReport(std::move(report)));
}

void CrashReporter::addBreadcrumb(Breadcrumb breadcrumb) {
  // The hook runs before the lock is taken, so a slow one holds up no other thread. Returning
  // nothing discards the breadcrumb.
  if (options_->beforeBreadcrumb) {
    auto kept = options_->beforeBreadcrumb(std::move(breadcrumb));
    if (!kept) return;
    breadcrumb = std::move(*kept);
  }
  std::lock_guard guard(breadcrumbsMutex_);
  // Added first and trimmed after, oldest first: with a maximum of 100, the 101st pushes out the
  // first, and a maximum of 0 keeps none.
  breadcrumbs_.push_back(std::move(breadcrumb));
  while (breadcrumbs_.size() > options_->maxBreadcrumbs) breadcrumbs_.erase(breadcrumbs_.begin());
}

void CrashReporter::send(CrashReport report) {
  if (!dsn_) return;
  if (options_->beforeSend) {
    auto kept = options_->beforeSend(std::move(report));
    if (!kept) return;
    report = std::move(*kept);
  }
  std::string auth = fmt::format(
      "X-Sentry-Auth: Sentry sentry_version=7, sentry_key={}, "
      "sentry_client={}/{}",
      dsn_->publicKey, sdkName, sdkVersion);
  // Text that is not valid UTF-8 gets replacement characters; by default dump would throw on it
  // and the report would be lost.
  HttpsRequest request{dsn_->storeURL,
                       {std::move(auth)},
                       report.toJSON().dump(-1, ' ', false, json::error_handler_t::replace)};
  if (report.user && report.user->id) {
    // Captures copies rather than the reporter or the report, so the callback depends on the
    // lifetime of neither.
    request.onDelivered = [directory = options_->cacheDirectoryPath, id = *report.user->id] {
      keepInstallationID(directory, id);
    };
  }
  transport_.send(std::move(request));
}

std::string CrashReporter::installationID(const std::filesystem::path& cacheDirectory) {
  // A kept identifier wins over a candidate, so once the file exists all later calls agree with
  // it, in other processes too.
  if (auto kept = keptInstallationID(cacheDirectory / installationFileName); !kept.empty()) {
    return kept;
  }
  std::lock_guard guard(candidatesMutex);
  auto& candidate = candidates[cacheDirectory];
  if (candidate.empty()) candidate = randomHex();
  return candidate;
}

void CrashReporter::keepInstallationID(const std::filesystem::path& cacheDirectory,
                                       const std::string& id) {
  {
    std::lock_guard guard(candidatesMutex);
    const auto candidate = candidates.find(cacheDirectory);
    // Only the candidate this process made for this directory may be written; an identifier from
    // elsewhere, such as one set in beforeSend, is ignored.
    if (candidate == candidates.end() || candidate->second != id) return;
  }
  const auto path = cacheDirectory / installationFileName;
  if (!keptInstallationID(path).empty()) return;
  std::error_code error;
  std::filesystem::create_directories(cacheDirectory, error);
  // Written aside and linked into place, so that of two processes keeping one the first wins.
  const auto aside = cacheDirectory / fmt::format(".{}.{}", installationFileName, getpid());
  {
    std::ofstream file(aside, std::ios::binary | std::ios::trunc);
    file << id << '\n';
    // Also true when the file could not be opened. Leaving here means a partly written identifier
    // is never linked into place.
    if (!file.flush()) {
      file.close();
      std::filesystem::remove(aside, error);
      return;
    }
  }
  ::link(aside.c_str(), path.c_str());
  // link refuses a name that exists, where rename would replace it, so losing the race needs no
  // handling. The temporary name goes either way; after a successful link the contents live on
  // under the final one.
  std::filesystem::remove(aside, error);
}

std::filesystem::path CrashReporterOptions::defaultCacheDirectory() {
  // Only an absolute path counts; an unset, empty or relative value falls through to HOME. With
  // neither, the result is /tmp/.cache/vantrykey/crash-reporter.
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && cache[0] == '/') {
    return std::filesystem::path(cache) / "vantrykey" / "crash-reporter";
  }
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : "/tmp") / ".cache" / "vantrykey" /
         "crash-reporter";
}

}  // namespace vantry
