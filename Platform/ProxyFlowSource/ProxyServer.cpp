#include "Platform/ProxyFlowSource/ProxyServer.hpp"

#include <fmt/format.h>
#include <linux/filter.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <asio/executor_work_guard.hpp>
#include <asio/steady_timer.hpp>

#include "Platform/ProxyFlowSource/ProxyConnection.hpp"
#include "Platform/ProxyFlowSource/SocketUser.hpp"

namespace vantry {

namespace {

// Each connection holds two sockets and two pipes: more descriptors than a default soft limit
// allows for the connections the proxy admits, so it takes what the hard limit grants.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

// The kernel hands a new connection to the listening socket of the thread numbered like the
// processor that took the client's connect, rather than to one picked by its addresses: one
// client's successive connections then find the same thread awake and warm, instead of waking
// a cold one each time, while many clients on many processors still spread over all threads.
void shareConnectionsByProcessor(asio::ip::tcp::acceptor& first, std::size_t threads) {
  sock_filter program[] = {
      {BPF_LD | BPF_W | BPF_ABS, 0, 0, static_cast<std::uint32_t>(SKF_AD_OFF + SKF_AD_CPU)},
      {BPF_ALU | BPF_MOD | BPF_K, 0, 0, static_cast<std::uint32_t>(threads)},
      {BPF_RET | BPF_A, 0, 0, 0},
  };
  const sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
  // Without it the kernel picks by the addresses, which works too.
  ::setsockopt(first.native_handle(), SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &filter,
               sizeof(filter));
}

// Splicing into a socket whose peer has gone raises SIGPIPE in the thread that splices; blocked
// there, it leaves the error to be handled as such.
void blockBrokenPipeSignal() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

}  // namespace

ProxyServer::ProxyServer(ProxySettings settings, LiveFlows& flows)
    : settings_(std::move(settings)),
      flows_(flows),
      quota_(settings_.maximumConnections, settings_.maximumConnectionsPerUser) {}

ProxyServer::~ProxyServer() { stop(); }

std::optional<std::string> ProxyServer::start() {
  asio::error_code error;
  const auto address = asio::ip::make_address(settings_.listenAddress, error);
  if (error) {
    return fmt::format("not an IP address: {}", settings_.listenAddress);
  }
  if (!address.is_loopback()) {
    return fmt::format("the proxy listens only on a loopback address, not {}",
                       settings_.listenAddress);
  }
  if (!contexts_.empty()) {
    return "the proxy is already started";
  }
  asio::ip::tcp::endpoint endpoint(address, settings_.listenPort);
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::ip::tcp::acceptor> acceptors;
  for (unsigned i = 0; i < std::max(1u, settings_.threads) && !error; ++i) {
    // Told it has one thread, a context never wakes another to run a handler.
    contexts.push_back(std::make_unique<asio::io_context>(1));
    auto& acceptor = acceptors.emplace_back(*contexts.back());
    acceptor.open(endpoint.protocol(), error);
    if (!error) {
      acceptor.set_option(asio::socket_base::reuse_address(true), error);
    }
    if (!error) {
      acceptor.set_option(ReusePort(true), error);
    }
    if (!error) {
      acceptor.bind(endpoint, error);
    }
    if (!error) {
      acceptor.listen(asio::socket_base::max_listen_connections, error);
    }
    if (!error) {
      // The others share the port that the first was given.
      endpoint = acceptor.local_endpoint();
    }
  }
  if (error) {
    return fmt::format("cannot listen on {}:{}: {}", settings_.listenAddress, settings_.listenPort,
                       error.message());
  }
  shareConnectionsByProcessor(acceptors.front(), acceptors.size());
  raiseDescriptorLimit();
  port_ = endpoint.port();
  contexts_ = std::move(contexts);
  acceptors_ = std::move(acceptors);
  for (auto& acceptor : acceptors_) {
    accept(acceptor);
  }
  for (auto& context : contexts_) {
    threads_.emplace_back([&context = *context] {
      // Named for the tools that show threads: top, perf.
      ::pthread_setname_np(::pthread_self(), "proxy");
      blockBrokenPipeSignal();
      // A context waiting for its first connection has no work yet, but must not return.
      const auto work = asio::make_work_guard(context);
      context.run();
    });
  }
  return std::nullopt;
}

void ProxyServer::stop() {
  if (contexts_.empty()) {
    return;
  }
  for (auto& context : contexts_) {
    context->stop();
  }
  for (auto& thread : threads_) {
    thread.join();
  }
  threads_.clear();
  acceptors_.clear();
  contexts_.clear();
}

void ProxyServer::accept(asio::ip::tcp::acceptor& acceptor) {
  acceptor.async_accept([this, &acceptor](asio::error_code error, asio::ip::tcp::socket client) {
    if (error == asio::error::operation_aborted) {
      return;
    }
    if (error) {
      // Out of descriptors or memory, most likely: try again shortly rather than spin.
      auto pause = std::make_shared<asio::steady_timer>(acceptor.get_executor(),
                                                        std::chrono::milliseconds(100));
      pause->async_wait([this, &acceptor, pause](asio::error_code) { accept(acceptor); });
      return;
    }
    {
      asio::error_code peerError;
      const auto peer = client.remote_endpoint(peerError);
      const auto own = client.local_endpoint(peerError);
      // Only programs on this machine; beyond the connection limits, unless one of the user's
      // connections that has not sent its request yet makes room, a client is turned away
      // before it costs anything.
      if (!peerError && peer.address().is_loopback()) {
        if (auto ticket = quota_.admit(socketUser(peer, own))) {
          ProxyConnection::serve(std::make_shared<ProxyConnection>(std::move(client), settings_,
                                                                   flows_, std::move(ticket)));
        }
      }
    }
    accept(acceptor);
  });
}

}  // namespace vantry
