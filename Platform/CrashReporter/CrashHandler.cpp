#include "Platform/CrashReporter/CrashHandler.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace vantry {

// Everything the handler needs is prepared here beforehand: from inside a signal handler only
// async-signal-safe calls are allowed, so it formats numbers by hand into fixed buffers and
// copies memory only through write(2), which fails with EFAULT on an unmapped page instead of
// faulting again.
namespace {

constexpr int fatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};
constexpr std::size_t pathCapacity = 4096;
constexpr std::size_t stackCopyLimit = 64 * 1024;

char directoryPath[pathCapacity];
std::size_t directoryLength = 0;
std::atomic<bool> handling{false};
constexpr std::size_t altStackSize = 64 * 1024;
alignas(16) char altStack[altStackSize];

struct Buffer {
  char* data;
  std::size_t capacity;
  std::size_t length = 0;

  void append(const char* text, std::size_t count) {
    for (std::size_t i = 0; i < count && length + 1 < capacity; ++i) data[length++] = text[i];
    data[length] = '\0';
  }
  void append(const char* text) { append(text, strlen(text)); }
  void appendNumber(std::uint64_t value, unsigned base) {
    char digits[32];
    std::size_t count = 0;
    do {
      digits[count++] = "0123456789abcdef"[value % base];
      value /= base;
    } while (value != 0);
    while (count > 0) append(&digits[--count], 1);
  }
};

void writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t written = write(fd, data, size);
    if (written <= 0) return;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

void writeLine(int fd, const char* key, std::uint64_t value, unsigned base) {
  char line[128];
  Buffer buffer{line, sizeof line};
  buffer.append(key);
  buffer.append(" ");
  buffer.appendNumber(value, base);
  buffer.append("\n");
  writeAll(fd, line, buffer.length);
}

// The calling thread's name, without its line break.
void writeThreadName(int fd) {
  char name[64];
  std::size_t length = 0;
  int source = open("/proc/thread-self/comm", O_RDONLY | O_CLOEXEC);
  if (source >= 0) {
    ssize_t count = read(source, name, sizeof name);
    if (count > 0) length = static_cast<std::size_t>(count);
    close(source);
  }
  while (length > 0 && (name[length - 1] == '\n' || name[length - 1] == '\0')) --length;
  writeAll(fd, "thread_name ", 12);
  writeAll(fd, name, length);
  writeAll(fd, "\n", 1);
}

void copyFile(int fd, const char* path) {
  int source = open(path, O_RDONLY | O_CLOEXEC);
  if (source < 0) return;
  char chunk[4096];
  ssize_t count;
  while ((count = read(source, chunk, sizeof chunk)) > 0) {
    writeAll(fd, chunk, static_cast<std::size_t>(count));
  }
  close(source);
}

// Copies the stack from sp upwards, page by page, until its end or the limit.
void copyStack(int fd, std::uintptr_t sp) {
  const std::uintptr_t page = 4096;
  std::uintptr_t at = sp;
  std::size_t copied = 0;
  while (copied < stackCopyLimit) {
    std::size_t chunk = static_cast<std::size_t>(page - (at % page));
    // The system call itself, not a wrapper that a sanitizer may check: the stack holds
    // memory that instrumented code must not read, and the kernel only copies it.
    ssize_t written = syscall(SYS_write, fd, reinterpret_cast<const void*>(at), chunk);
    if (written <= 0) return;
    at += static_cast<std::uintptr_t>(written);
    copied += static_cast<std::size_t>(written);
  }
}

struct Registers {
  std::uintptr_t ip = 0;
  std::uintptr_t sp = 0;
};

Registers registersOf(void* context) {
  Registers registers;
  const auto* uc = static_cast<const ucontext_t*>(context);
  if (uc == nullptr) return registers;
#if defined(__x86_64__)
  registers.ip = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
  registers.sp = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]);
#elif defined(__aarch64__)
  registers.ip = static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
  registers.sp = static_cast<std::uintptr_t>(uc->uc_mcontext.sp);
#endif
  return registers;
}

void writeCrashFile(int signal, const siginfo_t* info, void* context) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const auto pid = static_cast<std::uint64_t>(getpid());

  char partial[pathCapacity + 64];
  Buffer path{partial, sizeof partial};
  path.append(directoryPath, directoryLength);
  path.append("/crash-");
  path.appendNumber(static_cast<std::uint64_t>(now.tv_sec), 10);
  path.append("-");
  path.appendNumber(pid, 10);
  char complete[sizeof partial];
  Buffer finalPath{complete, sizeof complete};
  finalPath.append(partial, path.length);
  finalPath.append(crashFileExtension);
  path.append(".partial");

  int fd = open(partial, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const Registers registers = registersOf(context);
  writeAll(fd, "vantry-crash 1\n", 15);
  writeLine(fd, "time", static_cast<std::uint64_t>(now.tv_sec), 10);
  writeLine(fd, "signal", static_cast<std::uint64_t>(signal), 10);
  writeLine(fd, "code", static_cast<std::uint64_t>(static_cast<std::uint32_t>(info->si_code)), 10);
  writeLine(fd, "address", reinterpret_cast<std::uintptr_t>(info->si_addr), 16);
  writeLine(fd, "ip", registers.ip, 16);
  writeLine(fd, "thread", static_cast<std::uint64_t>(syscall(SYS_gettid)), 10);
  writeThreadName(fd);
  writeAll(fd, "maps\n", 5);
  copyFile(fd, "/proc/self/maps");
  writeAll(fd, "stack\n", 6);
  if (registers.sp != 0) copyStack(fd, registers.sp);
  close(fd);
  rename(partial, complete);
}

void handleFatalSignal(int signal, siginfo_t* info, void* context) {
  // A second fault while writing, or one on another thread, only ends the process.
  if (!handling.exchange(true)) writeCrashFile(signal, info, context);
  // The handler was installed with SA_RESETHAND: the default action now ends the process.
  raise(signal);
}

}  // namespace

bool installCrashHandler(const std::filesystem::path& directory) {
  static std::once_flag once;
  static bool installed = false;
  std::call_once(once, [&] {
    const std::string text = directory.string();
    if (text.empty() || text.size() >= pathCapacity) return;
    std::memcpy(directoryPath, text.data(), text.size());
    directoryLength = text.size();

    stack_t alternate{};
    alternate.ss_sp = altStack;
    alternate.ss_size = altStackSize;
    sigaltstack(&alternate, nullptr);

    struct sigaction action {};
    action.sa_sigaction = handleFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    installed = true;
    for (int signal : fatalSignals)
      installed = sigaction(signal, &action, nullptr) == 0 && installed;
  });
  return installed;
}

}  // namespace vantry
