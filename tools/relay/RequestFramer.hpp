#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vantry {

// Finds where each HTTP/1.1 request on a connection ends, from the bytes as they arrive, and
// stops at the first that would cost more than its caps: a head (request line and headers) that
// does not end within its cap, a Content-Length above the body cap (told before any of the body
// is read), or a chunked body that grows past it. It keeps no more than one header line or chunk
// size line besides the head.
class RequestFramer {
 public:
  struct Caps {
    std::size_t head;
    std::size_t body;
  };
  enum class Verdict { incomplete, complete, headTooLarge, bodyTooLarge, malformed };
  struct Step {
    Verdict verdict;
    std::size_t used;  // bytes of the input that belong to this request
  };

  explicit RequestFramer(Caps caps) : caps_(caps) {}

  // Takes bytes of the current request; stops at its end, leaving the rest for the next one.
  [[nodiscard]] Step feed(std::string_view bytes);
  // Starts on the next request after a complete one.
  void next();

  bool isStarted() const { return phase_ != Phase::head || !head_.empty(); }
  // A complete request that hands the connection over to a WebSocket.
  bool isWebSocketUpgrade() const { return upgrade_; }

 private:
  enum class Phase { head, fixedBody, chunkSize, chunkData, chunkDataEnd, lastChunkEnd, done };

  Verdict headersEnded();
  Verdict chunkSizeLine();

  Caps caps_;
  Phase phase_ = Phase::head;
  std::string head_;
  std::string line_;
  std::size_t remaining_ = 0;  // of the fixed body or the current chunk
  std::size_t body_ = 0;       // chunk bytes so far
  bool upgrade_ = false;
};

}  // namespace vantry
