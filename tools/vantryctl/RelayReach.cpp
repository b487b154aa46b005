/*
 * Tests whether the configured relay accepts a TCP connection, without sending it any data.
 * relayCheck first rules out an empty or unusable URL, then passes host and port to
 * tcpConnectError and words its answer as a check. tcpConnectError blocks its caller: it queues a
 * timer and a name lookup, whose handler starts the connection, and runs them all on its own
 * io_context until none is left.
 */
#include "tools/vantryctl/RelayReach.hpp"

#include <fmt/format.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "VantryCore/RelayURLs.hpp"

namespace vantry {

std::string tcpConnectError(const std::string& host, std::uint16_t port,
                            std::chrono::milliseconds timeout) {
  // Declared before the objects built on it, so it is destroyed after them. The handlers capture
  // these locals by reference, which holds because they run inside io.run() below, on this thread.
  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  asio::ip::tcp::socket socket(io);
  asio::steady_timer deadline(io, timeout);
  std::string error = "timed out";
  bool finished = false;
  deadline.async_wait([&](const asio::error_code& waited) {
    // A cancelled wait arrives with an error. `finished` covers the other order, where the timer
    // had already expired and its handler was queued when the attempt ended, so that cancel() came
    // too late.
    if (!waited && !finished) {
      // The timer does not know which step is under way, so it stops both; the interrupted one
      // ends with operation_aborted, which is reported as "timed out".
      resolver.cancel();
      socket.close();
    }
  });
  resolver.async_resolve(
      host, std::to_string(port),
      [&](const asio::error_code& resolving, const asio::ip::tcp::resolver::results_type& found) {
        if (resolving) {
          finished = true;
          error = resolving == asio::error::operation_aborted ? "timed out" : resolving.message();
          // Without this io.run() would wait out the rest of the timeout after a failed lookup.
          deadline.cancel();
          return;
        }
        // Tries the found addresses in turn until one connects. The one deadline covers the lookup
        // and all attempts together.
        asio::async_connect(
            socket, found, [&](const asio::error_code& connecting, const asio::ip::tcp::endpoint&) {
              finished = true;
              deadline.cancel();
              error = !connecting                                    ? ""
                      : connecting == asio::error::operation_aborted ? "timed out"
                                                                     : connecting.message();
            });
      });
  io.run();
  return error;
}

Check relayCheck(const std::string& relayBaseURL, std::chrono::milliseconds timeout) {
  const std::string name = "relay";
  if (relayBaseURL.empty()) {
    return {name, CheckLevel::warn, "no relay set: the phone cannot reach this computer",
            "set VANTRY_RELAY_URL to the relay's https URL"};
  }
  const auto relay = Relay::fromBaseURL(relayBaseURL);
  if (!relay) {
    return {name, CheckLevel::fail,
            fmt::format("\"{}\" is not an https URL: the phone cannot reach this computer",
                        relayBaseURL),
            "set VANTRY_RELAY_URL to the relay's https URL"};
  }
  // Brackets an IPv6 host for the messages only; the connection is given the bare host.
  const auto endpoint = relay->host().find(':') == std::string::npos
                            ? fmt::format("{}:{}", relay->host(), relay->port())
                            : fmt::format("[{}]:{}", relay->host(), relay->port());
  const auto error = tcpConnectError(relay->host(), relay->port(), timeout);
  if (!error.empty()) {
    return {name, CheckLevel::fail,
            fmt::format("{} not reachable ({}): the phone can neither lock nor unlock this "
                        "computer",
                        endpoint, error),
            "check the network and the relay setting"};
  }
  return {name, CheckLevel::ok, fmt::format("{} accepts connections", endpoint), ""};
}

}  // namespace vantry
