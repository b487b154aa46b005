/*
 * Walks a connection's bytes through a state machine to find where each request ends, counting
 * body bytes instead of storing them. feed goes from the head either to a body of known length or
 * to a loop of chunk size, data and line end; headersEnded picks the branch at the blank line, and
 * chunkSizeLine sets up each chunk. The phase and counters carry over between calls, so input may
 * be cut at any byte. After a complete verdict, next must run before the following request is fed.
 */
#include "tools/relay/RequestFramer.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

namespace vantry {
namespace {

// Longer chunk size lines (extensions included) are not what any client sends.
constexpr std::size_t largestChunkSizeLine = 256;

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool containsIgnoringCase(std::string_view text, std::string_view part) {
  for (std::size_t at = 0; at + part.size() <= text.size(); ++at) {
    if (equalsIgnoringCase(text.substr(at, part.size()), part)) {
      return true;
    }
  }
  return false;
}

std::string_view trimmed(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!text.empty() && space(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && space(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

// The value of the first header of that name in a head, if there is one.
std::optional<std::string_view> header(std::string_view head, std::string_view name) {
  std::size_t start = head.find('\n');  // past the request line
  while (start != std::string_view::npos && start + 1 < head.size()) {
    const std::size_t end = head.find('\n', start + 1);
    // On a last line without a newline, end is npos; substr then clamps to the rest of the head
    // and the loop stops.
    const std::string_view line = head.substr(start + 1, end - start - 1);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos &&
        equalsIgnoringCase(trimmed(line.substr(0, colon)), name)) {
      return trimmed(line.substr(colon + 1));
    }
    start = end;
  }
  return std::nullopt;
}

std::optional<std::size_t> number(std::string_view text, int base) {
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // The whole text must be digits: "12x" stops early and a value too big for size_t reports an
  // error, so both give nothing instead of a partial number.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

RequestFramer::Step RequestFramer::feed(std::string_view bytes) {
  std::size_t used = 0;
  // used is captured by reference, so each return reports the bytes taken up to that moment. Only
  // a complete verdict parks the framer in done.
  const auto step = [&](Verdict verdict) {
    if (verdict == Verdict::complete) {
      phase_ = Phase::done;
    }
    return Step{verdict, used};
  };
  while (used < bytes.size()) {
    const char c = bytes[used];
    switch (phase_) {
      case Phase::head:
        ++used;
        // Blank lines before a request are skipped, as after a previous one.
        if (head_.empty() && std::isspace(static_cast<unsigned char>(c))) {
          break;
        }
        head_.push_back(c);
        if (head_.size() > caps_.head) {
          return step(Verdict::headTooLarge);
        }
        if (c == '\n' && (head_.ends_with("\n\r\n") || head_.ends_with("\n\n"))) {
          if (const Verdict verdict = headersEnded(); verdict != Verdict::incomplete) {
            return step(verdict);
          }
        }
        break;
      case Phase::fixedBody:
      case Phase::chunkData: {
        // Takes no more than the body or chunk still needs, so bytes of a following request stay
        // unread in the input.
        const std::size_t taken = std::min(remaining_, bytes.size() - used);
        used += taken;
        remaining_ -= taken;
        if (remaining_ == 0) {
          if (phase_ == Phase::fixedBody) {
            return step(Verdict::complete);
          }
          phase_ = Phase::chunkDataEnd;
        }
        break;
      }
      // These three phases gather a line up to its newline. For "5\r\nhello\r\n0\r\n\r\n", the
      // size line sets 5 bytes of data, an empty line closes them, size 0 leads to lastChunkEnd,
      // and the final empty line completes the request.
      case Phase::chunkSize:
      case Phase::chunkDataEnd:
      case Phase::lastChunkEnd:
        ++used;
        if (c != '\n') {
          line_.push_back(c);
          if (line_.size() > largestChunkSizeLine) {
            return step(Verdict::malformed);
          }
          break;
        }
        if (phase_ == Phase::chunkSize) {
          if (const Verdict verdict = chunkSizeLine(); verdict != Verdict::incomplete) {
            return step(verdict);
          }
        } else if (trimmed(line_).empty()) {
          line_.clear();
          if (phase_ == Phase::lastChunkEnd) {
            return step(Verdict::complete);
          }
          phase_ = Phase::chunkSize;
        } else if (phase_ == Phase::chunkDataEnd) {
          return step(Verdict::malformed);
        } else {
          line_.clear();  // a trailer field: read past it
        }
        break;
      case Phase::done:
        // Takes nothing, so feeding again before next repeats the verdict with used at 0.
        return step(Verdict::complete);
    }
  }
  return step(Verdict::incomplete);
}

RequestFramer::Verdict RequestFramer::headersEnded() {
  const auto upgrade = header(head_, "upgrade");
  // Connection may list several options, as in "keep-alive, Upgrade", so it is searched, while
  // Upgrade must match as a whole.
  upgrade_ = upgrade && equalsIgnoringCase(*upgrade, "websocket") &&
             containsIgnoringCase(header(head_, "connection").value_or(""), "upgrade");
  // Chunked framing wins over any Content-Length, which is then not read.
  if (containsIgnoringCase(header(head_, "transfer-encoding").value_or(""), "chunked")) {
    phase_ = Phase::chunkSize;
    return Verdict::incomplete;
  }
  const auto length = header(head_, "content-length");
  if (!length) {
    return Verdict::complete;
  }
  const auto bytes = number(*length, 10);
  if (!bytes) {
    return Verdict::malformed;
  }
  if (*bytes > caps_.body) {
    return Verdict::bodyTooLarge;
  }
  // An empty body has to complete here: fixedBody is only handled when another byte arrives, and
  // none may come.
  if (*bytes == 0) {
    return Verdict::complete;
  }
  remaining_ = *bytes;
  phase_ = Phase::fixedBody;
  return Verdict::incomplete;
}

RequestFramer::Verdict RequestFramer::chunkSizeLine() {
  const std::string_view line = trimmed(line_);
  // The size is hexadecimal and an extension after ';' is dropped: "1a;x=y" gives 26.
  const auto size = number(trimmed(line.substr(0, line.find(';'))), 16);
  line_.clear();
  if (!size) {
    return Verdict::malformed;
  }
  // body_ never exceeds the cap, so the subtraction cannot wrap, whereas adding a huge size to
  // body_ could.
  if (*size > caps_.body - body_) {
    return Verdict::bodyTooLarge;
  }
  body_ += *size;
  remaining_ = *size;
  phase_ = *size == 0 ? Phase::lastChunkEnd : Phase::chunkData;
  return Verdict::incomplete;
}

void RequestFramer::next() {
  phase_ = Phase::head;
  head_.clear();
  line_.clear();
  remaining_ = 0;
  body_ = 0;
  upgrade_ = false;
}

}  // namespace vantry
