/*
 * Parses the contents of a crash file and builds a report with one exception and one thread. The
 * input is read strictly in order: a format line, "key value" header lines up to "maps", memory
 * mappings up to "stack", then raw stack bytes. The mappings serve twice, to tell which stack
 * words point into code and to list the mapped files as images. A wrong format line, a malformed
 * header line or a missing time, signal or code gives no report; other gaps get a default or are
 * left out.
 */
#include "Platform/CrashReporter/CrashFile.hpp"

#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

namespace vantry {

namespace {

constexpr std::size_t maxScannedFrames = 32;

// One mapped address range; `end` is the first address after it.
struct Mapping {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool executable = false;
  std::string path;
};

// The whole text must be digits of the given base: in base 16 "7f00" gives 32512, while "7f00 "
// and "0x7f00" give none, as does a value too large for 64 bits.
std::optional<std::uint64_t> number(std::string_view text, int base) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Cuts the line off the front of `rest`. A last line without a newline is returned whole and
// leaves `rest` empty, which ends the callers' loops.
std::string_view nextLine(std::string_view& rest) {
  auto end = rest.find('\n');
  auto line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return line;
}

// "start-end perms offset device inode   path"
std::optional<Mapping> parseMapping(std::string_view line) {
  // Skips leading spaces and takes the text up to the next one, shortening `line` as it goes. The
  // calls below therefore depend on their order, and what remains after five of them is the path,
  // which may itself contain spaces.
  auto field = [&line]() {
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    auto end = line.find(' ');
    auto value = line.substr(0, end);
    line = end == std::string_view::npos ? std::string_view() : line.substr(end);
    return value;
  };
  auto range = field();
  auto perms = field();
  field();  // offset
  field();  // device
  field();  // inode
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  auto dash = range.find('-');
  // The length check also covers the read of `perms[2]` below: in "r-xp" that is the execute flag.
  if (dash == std::string_view::npos || perms.size() < 3) return std::nullopt;
  auto start = number(range.substr(0, dash), 16);
  auto end = number(range.substr(dash + 1), 16);
  if (!start || !end || *end <= *start) return std::nullopt;
  return Mapping{*start, *end, perms[2] == 'x', std::string(line)};
}

const char* signalName(int signal) {
  switch (signal) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    case SIGABRT:
      return "SIGABRT";
    case SIGTRAP:
      return "SIGTRAP";
  }
  return "SIGNAL";
}

// Keyed by signal and code together because the numbers overlap: on Linux, `SEGV_MAPERR` and
// `BUS_ADRALN` are both 1.
std::optional<std::string> codeName(int signal, int code) {
  static const std::map<std::pair<int, int>, const char*> names{
      {{SIGSEGV, SEGV_MAPERR}, "SEGV_MAPERR"}, {{SIGSEGV, SEGV_ACCERR}, "SEGV_ACCERR"},
      {{SIGBUS, BUS_ADRALN}, "BUS_ADRALN"},    {{SIGBUS, BUS_ADRERR}, "BUS_ADRERR"},
      {{SIGBUS, BUS_OBJERR}, "BUS_OBJERR"},    {{SIGFPE, FPE_INTDIV}, "FPE_INTDIV"},
      {{SIGFPE, FPE_FLTDIV}, "FPE_FLTDIV"},    {{SIGILL, ILL_ILLOPC}, "ILL_ILLOPC"},
      {{SIGILL, ILL_ILLOPN}, "ILL_ILLOPN"},    {{SIGTRAP, TRAP_BRKPT}, "TRAP_BRKPT"},
  };
  // These three say how a signal was sent, whatever the signal is, so they are tested before the
  // table for particular signals.
  if (code == SI_USER) return "SI_USER";
  if (code == SI_TKILL) return "SI_TKILL";
  if (code == SI_QUEUE) return "SI_QUEUE";
  auto found = names.find({signal, code});
  if (found == names.end()) return std::nullopt;
  return found->second;
}

const Mapping* executableMappingOf(const std::vector<Mapping>& mappings, std::uint64_t address) {
  for (const auto& mapping : mappings) {
    if (mapping.executable && address >= mapping.start && address < mapping.end) return &mapping;
  }
  return nullptr;
}

// An address outside executable mappings, or in one without a path, still gives a frame, only
// without a package.
StackFrame frameAt(const std::vector<Mapping>& mappings, std::uint64_t address) {
  StackFrame frame;
  frame.instructionAddress = address;
  if (const auto* mapping = executableMappingOf(mappings, address);
      mapping != nullptr && !mapping->path.empty()) {
    frame.package = mapping->path;
  }
  return frame;
}

// One image per mapped file, from its lowest to its highest address.
std::vector<DebugImage> imagesOf(const std::vector<Mapping>& mappings) {
  std::vector<DebugImage> images;
  for (const auto& mapping : mappings) {
    // Skips anonymous memory and names such as "[stack]", which are not files.
    if (mapping.path.empty() || mapping.path.front() != '/') continue;
    auto same = std::find_if(images.begin(), images.end(), [&](const DebugImage& image) {
      return image.codeFile == mapping.path;
    });
    if (same == images.end()) {
      images.push_back({"elf", mapping.path, mapping.start, mapping.end - mapping.start});
      continue;
    }
    // The old end is worked out before the start moves, as it depends on both. With 0x1000-0x2000
    // held and 0x4000-0x5000 added, the image starts at 0x1000 with size 0x4000, the gap included.
    std::uint64_t end = std::max(same->imageAddress + same->imageSize, mapping.end);
    same->imageAddress = std::min(same->imageAddress, mapping.start);
    same->imageSize = end - same->imageAddress;
  }
  return images;
}

}  // namespace

std::optional<CrashReport> readCrashFile(std::string_view contents) {
  std::string_view rest = contents;
  if (nextLine(rest) != "vantry-crash 1") return std::nullopt;

  std::map<std::string, std::string, std::less<>> header;
  while (!rest.empty()) {
    auto line = nextLine(rest);
    if (line == "maps") break;
    auto space = line.find(' ');
    // A header line without a space rejects the file, whereas a mapping line that does not parse
    // is merely skipped further down.
    if (space == std::string_view::npos) return std::nullopt;
    // Splits at the first space, so a value such as a thread name may contain more of them. If a
    // key appears twice, the first value stays.
    header.emplace(line.substr(0, space), line.substr(space + 1));
  }
  auto field = [&](std::string_view key, int base) -> std::optional<std::uint64_t> {
    auto found = header.find(key);
    return found == header.end() ? std::nullopt : number(found->second, base);
  };
  auto time = field("time", 10);
  auto signal = field("signal", 10);
  auto code = field("code", 10);
  if (!time || !signal || !code) return std::nullopt;

  std::vector<Mapping> mappings;
  while (!rest.empty()) {
    auto line = nextLine(rest);
    if (line == "stack") break;
    if (auto mapping = parseMapping(line)) mappings.push_back(std::move(*mapping));
  }

  // Innermost first while collecting: the faulting address, then return addresses on the stack.
  std::vector<StackFrame> frames;
  // Kept even when it lies in no executable mapping, as after a jump to a bad address.
  if (auto ip = field("ip", 16); ip && *ip != 0) frames.push_back(frameAt(mappings, *ip));
  // Steps through whole 8-byte words and ignores a shorter tail: 20 bytes give two words.
  for (std::size_t at = 0; at + sizeof(std::uint64_t) <= rest.size(); at += sizeof(std::uint64_t)) {
    // Checked before each word, so the list can grow to 33 frames, the faulting address included.
    if (frames.size() > maxScannedFrames) break;
    std::uint64_t word;
    // Copied because the text gives no guarantee of 8-byte alignment. The word is read in the byte
    // order of the machine running this.
    std::memcpy(&word, rest.data() + at, sizeof word);
    // Any word that points into code is taken for a return address, so a leftover code pointer on
    // the stack can also show up as a frame.
    if (executableMappingOf(mappings, word) != nullptr) frames.push_back(frameAt(mappings, word));
  }
  // The report lists the outermost frame first, so the faulting address ends up last.
  std::reverse(frames.begin(), frames.end());

  const int signalNumber = static_cast<int>(*signal);
  // `number` accepts no minus sign, so a negative code has to come as its unsigned 32-bit form:
  // 4294967290 turns back into -6, which is `SI_TKILL` on Linux.
  const int signalCode = static_cast<int>(static_cast<std::int32_t>(*code));
  const char* name = signalName(signalNumber);
  // The exception and the thread record below share this id, which ties them together; it is 0
  // when the header has none.
  const auto thread = field("thread", 10).value_or(0);

  CrashReport report;
  report.timestamp = static_cast<double>(*time);
  report.level = "fatal";

  Mechanism mechanism;
  mechanism.type = "signalhandler";
  mechanism.handled = false;
  mechanism.signal = {{"number", signalNumber}, {"code", signalCode}, {"name", name}};
  if (auto text = codeName(signalNumber, signalCode)) mechanism.signal["code_name"] = *text;

  ExceptionRecord exception;
  exception.type = name;
  exception.value =
      fmt::format("Fatal signal {} at 0x{:x}", name, field("address", 16).value_or(0));
  exception.mechanism = std::move(mechanism);
  exception.stacktrace = Stacktrace{std::move(frames)};
  exception.threadID = thread;
  report.exceptions.push_back(std::move(exception));

  ThreadRecord crashed;
  crashed.id = thread;
  crashed.crashed = true;
  crashed.current = true;
  if (auto found = header.find("thread_name"); found != header.end() && !found->second.empty()) {
    crashed.name = found->second;
  }
  report.threads.push_back(std::move(crashed));
  report.debugImages = imagesOf(mappings);
  return report;
}

}  // namespace vantry
