#include "VantryFilter/StoreService.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <vector>

#include "Platform/ContentFilter/StoreWire.hpp"

namespace vantry {

namespace {

// Enough for every user's application and tools; more connections are closed at once, so that
// a flood of them cannot exhaust the service's descriptors or memory, nor one user's shut out
// the others.
constexpr std::size_t maximumClients = 256;
constexpr std::size_t maximumClientsPerUser = 32;
// A client holds at most one answer; a subscriber that stops reading is dropped before its
// notifications pile up past that.
constexpr std::size_t maximumBacklog = StoreWire::maximumAnswerBytes + 64 * 1024;

std::optional<gid_t> groupID(const std::string& name) {
  std::vector<char> buffer(16 * 1024);
  group entry{};
  group* found = nullptr;
  if (::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
    return std::nullopt;
  }
  return found->gr_gid;
}

// The groups the peer process had when it connected, its primary one among them.
std::vector<gid_t> peerGroups(int fd, gid_t primary) {
  std::vector<gid_t> groups(64);
  auto size = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) != 0) {
    if (errno != ERANGE) {
      return {primary};
    }
    groups.resize(size / sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) != 0) {
      return {primary};
    }
  }
  groups.resize(size / sizeof(gid_t));
  groups.push_back(primary);
  return groups;
}

std::optional<StorePeer> peerOf(int fd, const std::string& editorsGroup) {
  ucred credentials{};
  socklen_t size = sizeof(credentials);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
    return std::nullopt;
  }
  bool mayEdit = credentials.uid == 0;
  if (const auto editors = groupID(editorsGroup); editors && !mayEdit) {
    const auto groups = peerGroups(fd, credentials.gid);
    mayEdit = std::find(groups.begin(), groups.end(), *editors) != groups.end();
  }
  return StorePeer{credentials.uid, credentials.pid, mayEdit};
}

struct Client {
  Client(int fd, StorePeer peer) : fd(fd), peer(peer) {}
  int fd;
  StorePeer peer;
  StoreWire::FrameReader reader{StoreWire::maximumRequestBytes};
  std::string backlog;
  bool subscribed = false;
  bool closing = false;
};

// Sends what it can of the client's backlog without waiting; a peer gone marks it closing.
void flush(Client& client) {
  while (!client.backlog.empty()) {
    const auto sent = ::send(client.fd, client.backlog.data(), client.backlog.size(),
                             MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && errno == EINTR) {
      continue;
    }
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return;
    }
    if (sent <= 0) {
      client.closing = true;
      return;
    }
    client.backlog.erase(0, static_cast<std::size_t>(sent));
  }
}

void post(Client& client, const nlohmann::json& message) {
  client.backlog += StoreWire::frame(message);
  if (client.backlog.size() > maximumBacklog) {
    client.closing = true;
    return;
  }
  flush(client);
}

}  // namespace

std::variant<std::unique_ptr<StoreService>, std::string> StoreService::startFromEnvironment(
    const std::filesystem::path& storeDirectory) {
  const char* socket = std::getenv(StoreWire::socketVariable);
  if (!socket || !*socket) {
    return std::unique_ptr<StoreService>();
  }
  auto service = std::make_unique<StoreService>(Settings{storeDirectory, socket});
  if (auto error = service->start()) {
    return *error;
  }
  return service;
}

StoreService::StoreService(Settings settings, std::shared_ptr<LogSink> logSink)
    : settings_(std::move(settings)),
      log_(ConfigurationFile::subsystem, "store", logSink),
      keeper_(settings_.storeDirectory, settings_.editorsGroup, logSink) {}

StoreService::~StoreService() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(stopFd_, &one, sizeof(one));
    thread_.join();
    std::error_code ignored;
    std::filesystem::remove(settings_.socketPath, ignored);
  }
  for (const int fd : {listenFd_, stopFd_}) {
    if (fd >= 0) {
      ::close(fd);
    }
  }
}

std::optional<std::string> StoreService::start() {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = settings_.socketPath.string();
  if (path.size() >= sizeof(address.sun_path)) {
    return fmt::format("the store socket path {} is too long", path);
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // A socket left by a service that died is replaced; anything else at the path is not.
  struct stat status {};
  if (::lstat(path.c_str(), &status) == 0) {
    if (!S_ISSOCK(status.st_mode)) {
      return fmt::format("{} exists and is not a socket", path);
    }
    ::unlink(path.c_str());
  }
  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (listenFd_ < 0 || stopFd_ < 0) {
    return fmt::format("cannot make the store socket: {}", std::strerror(errno));
  }
  if (::bind(listenFd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::chmod(path.c_str(), 0666) != 0 || ::listen(listenFd_, SOMAXCONN) != 0) {
    return fmt::format("cannot serve the store on {}: {}", path, std::strerror(errno));
  }
  // The service's threads take no signals: the process stops on those its main thread waits for,
  // which a thread of its own would otherwise take, and die of.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  thread_ = std::thread([this] { run(); });
  fileWatch_ = std::make_unique<ConfigurationFileWatcher>(
      settings_.storeDirectory, [this] { keeper_.restoreVanishedFile(); });
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  log_.log(
      fmt::format("store service listening socket={} editors={}", path, settings_.editorsGroup));
  return std::nullopt;
}

namespace {

// The connected clients, and what the service does with their requests.
class Clients {
 public:
  Clients(StoreKeeper& keeper, const std::string& editorsGroup)
      : keeper_(keeper), editorsGroup_(editorsGroup) {}
  Clients(const Clients&) = delete;
  Clients& operator=(const Clients&) = delete;
  ~Clients() {
    for (const auto& client : clients_) {
      ::close(client.fd);
    }
  }

  // What to wait for: a client with an answer still to send is not read from until it has
  // taken it, so that no client makes the service hold more than one answer for it.
  void addPolled(std::vector<pollfd>& polled) const {
    for (const auto& client : clients_) {
      polled.push_back(
          {client.fd, static_cast<short>(client.backlog.empty() ? POLLIN : POLLOUT), 0});
    }
  }

  // Handles what poll reported for the clients, in the order of `addPolled`.
  void handle(std::span<const pollfd> polled) {
    for (std::size_t at = 0; at < clients_.size(); ++at) {
      auto& client = clients_[at];
      const auto events = polled[at].revents;
      if (events & POLLOUT) {
        flush(client);
      } else if (events & (POLLIN | POLLHUP | POLLERR)) {
        receive(client);
      }
      serve(client);
    }
    std::erase_if(clients_, [](const Client& client) {
      if (client.closing) {
        ::close(client.fd);
      }
      return client.closing;
    });
  }

  void accept(int listenFd) {
    while (true) {
      const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        return;
      }
      const auto peer = peerOf(fd, editorsGroup_);
      if (!peer || clients_.size() >= maximumClients ||
          std::count_if(clients_.begin(), clients_.end(), [&](const Client& client) {
            return client.peer.uid == peer->uid;
          }) >= static_cast<std::ptrdiff_t>(maximumClientsPerUser)) {
        ::close(fd);
        continue;
      }
      clients_.emplace_back(fd, *peer);
    }
  }

 private:
  static void receive(Client& client) {
    char buffer[64 * 1024];
    const auto received = ::recv(client.fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (received > 0) {
      client.reader.append(std::string_view(buffer, static_cast<std::size_t>(received)));
    } else {
      client.closing = received == 0 || (errno != EAGAIN && errno != EINTR);
    }
  }

  // Answers the client's requests that have arrived, one at a time, while it takes the answers.
  void serve(Client& client) {
    while (!client.closing && client.backlog.empty()) {
      auto message = client.reader.next();
      if (std::holds_alternative<std::monostate>(message)) {
        return;
      }
      if (const auto* fault = std::get_if<FilterError>(&message)) {
        post(client, {{"error", fault->localizedDescription}});
        client.closing = true;
        return;
      }
      const auto& request = std::get<nlohmann::json>(message);
      if (StoreWire::text(request, "request") == "subscribe") {
        client.subscribed = true;
        post(client, {{"result", "subscribed"}});
        continue;
      }
      const auto answer = keeper_.handle(request, client.peer);
      post(client, answer.reply);
      if (answer.changed) {
        for (auto& other : clients_) {
          if (other.subscribed) {
            post(other, {{"event", "changed"}});
          }
        }
      }
    }
  }

  StoreKeeper& keeper_;
  const std::string& editorsGroup_;
  std::vector<Client> clients_;
};

}  // namespace

void StoreService::run() {
  Clients clients(keeper_, settings_.editorsGroup);
  std::vector<pollfd> polled;
  while (true) {
    polled.assign({{stopFd_, POLLIN, 0}, {listenFd_, POLLIN, 0}});
    clients.addPolled(polled);
    if (::poll(polled.data(), polled.size(), -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      log_.error(fmt::format("store service stopped: {}", std::strerror(errno)));
      return;
    }
    if (polled[0].revents != 0) {
      return;
    }
    clients.handle(std::span(polled).subspan(2));
    if (polled[1].revents & POLLIN) {
      clients.accept(listenFd_);
    }
  }
}

}  // namespace vantry
