#include "VantryStore/StoreService.hpp"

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
#include <chrono>
#include <cstring>
#include <deque>
#include <span>
#include <vector>

#include "VantryStore/StoreWire.hpp"

namespace vantry {

namespace {

using Clock = std::chrono::steady_clock;

// Enough for every user's application and tools; more connections are closed at once, so that
// a flood of them cannot exhaust the service's descriptors or memory, nor one user's shut out
// the others. Root, whose `vantryctl filter off` is the way out when the phone is lost, may also
// take the last few.
constexpr std::size_t maximumClients = 256;
constexpr std::size_t keptForRoot = 16;
constexpr std::size_t maximumClientsPerUser = 32;
// A client holds at most one answer; a subscriber that stops reading is dropped before its
// notifications pile up past that.
constexpr std::size_t maximumBacklog = StoreWire::maximumAnswerBytes + 64 * 1024;
// Loads wait while the answers not yet taken hold this much: configurations that differ (an
// editor changing the state between loads) each take their own copy.
constexpr std::size_t maximumHeldAnswerBytes = 2 * StoreWire::maximumAnswerBytes;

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

using Frame = std::shared_ptr<const std::string>;

struct Client {
  Client(UniqueFd fd, StorePeer peer, Clock::time_point now)
      : fd(std::move(fd)), peer(peer), waitingSince(now) {}
  UniqueFd fd;
  StorePeer peer;
  StoreWire::FrameReader reader{StoreWire::maximumRequestBytes};
  // What is still to be sent: whole frames, of which the first has `sent` bytes gone.
  std::deque<Frame> backlog;
  std::size_t sent = 0;
  std::size_t backlogBytes = 0;
  // A load that waits for the answers of others to be taken.
  std::optional<nlohmann::json> waitingLoad;
  bool subscribed = false;
  bool closing = false;
  // Since when the service waits for a request from it, or for it to take what it was sent.
  std::optional<Clock::time_point> waitingSince;
  std::optional<Clock::time_point> unreadSince;
};

// Sends what it can of the client's backlog without waiting; a peer gone marks it closing.
void flush(Client& client) {
  while (!client.backlog.empty()) {
    const auto& front = *client.backlog.front();
    const auto sent = ::send(client.fd.get(), front.data() + client.sent,
                             front.size() - client.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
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
    client.sent += static_cast<std::size_t>(sent);
    client.backlogBytes -= static_cast<std::size_t>(sent);
    if (client.sent == front.size()) {
      client.backlog.pop_front();
      client.sent = 0;
    }
  }
}

void post(Client& client, Frame frame) {
  client.backlogBytes += frame->size();
  client.backlog.push_back(std::move(frame));
  if (client.backlogBytes > maximumBacklog) {
    client.closing = true;
    return;
  }
  flush(client);
}

void post(Client& client, const nlohmann::json& message) {
  post(client, std::make_shared<const std::string>(StoreWire::frame(message)));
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
    [[maybe_unused]] const auto written = ::write(stopFd_.get(), &one, sizeof(one));
    thread_.join();
    std::error_code ignored;
    std::filesystem::remove(settings_.socketPath, ignored);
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
  listenFd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  stopFd_.reset(::eventfd(0, EFD_CLOEXEC));
  if (!listenFd_ || !stopFd_) {
    return fmt::format("cannot make the store socket: {}", std::strerror(errno));
  }
  if (::bind(listenFd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::chmod(path.c_str(), 0666) != 0 || ::listen(listenFd_.get(), SOMAXCONN) != 0) {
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
  Clients(StoreKeeper& keeper, const StoreService::Settings& settings, const Logger& log)
      : keeper_(keeper), settings_(settings), log_(log) {}
  Clients(const Clients&) = delete;
  Clients& operator=(const Clients&) = delete;

  // What to wait for: a client with an answer still to send is not read from until it has
  // taken it, so that no client makes the service hold more than one answer for it; nor is one
  // whose load waits. Gives how long to wait at most: until the first client's time is up.
  int addPolled(std::vector<pollfd>& polled) const {
    std::optional<Clock::time_point> first;
    for (const auto& client : clients_) {
      const short events = !client.backlog.empty() ? POLLOUT : client.waitingLoad ? 0 : POLLIN;
      polled.push_back({client.fd.get(), events, 0});
      for (const auto& deadline : {deadlineOf(client.waitingSince, settings_.requestTimeout),
                                   deadlineOf(client.unreadSince, settings_.answerTimeout)}) {
        if (deadline && (!first || *deadline < *first)) {
          first = deadline;
        }
      }
    }
    if (!first) {
      return -1;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*first - Clock::now());
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 60000));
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
    }
    const auto now = Clock::now();
    for (auto& client : clients_) {
      closeIfLate(client, now);
    }
    removeClosing();
    // Served after all have sent, received or gone, so that a load waiting for others' answers
    // to be taken sees the room they made.
    for (auto& client : clients_) {
      serve(client);
    }
    for (auto& client : clients_) {
      startClocks(client, now);
    }
    removeClosing();
  }

  void accept(int listenFd) {
    while (true) {
      UniqueFd fd(::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!fd) {
        return;
      }
      const auto peer = peerOf(fd.get(), settings_.editorsGroup);
      if (!peer || !mayConnect(peer->uid)) {
        continue;
      }
      clients_.emplace_back(std::move(fd), *peer, Clock::now());
    }
  }

 private:
  static std::optional<Clock::time_point> deadlineOf(std::optional<Clock::time_point> since,
                                                     std::chrono::milliseconds timeout) {
    return since ? std::optional(*since + timeout) : std::nullopt;
  }

  bool mayConnect(uid_t uid) const {
    if (uid == 0) {
      return clients_.size() < maximumClients;
    }
    return clients_.size() < maximumClients - keptForRoot &&
           std::count_if(clients_.begin(), clients_.end(), [&](const Client& client) {
             return client.peer.uid == uid;
           }) < static_cast<std::ptrdiff_t>(maximumClientsPerUser);
  }

  static void receive(Client& client) {
    char buffer[64 * 1024];
    const auto received = ::recv(client.fd.get(), buffer, sizeof(buffer), MSG_DONTWAIT);
    if (received > 0) {
      client.reader.append(std::string_view(buffer, static_cast<std::size_t>(received)));
    } else {
      client.closing = received == 0 || (errno != EAGAIN && errno != EINTR);
    }
  }

  // The bytes of the answers not yet taken, each configuration counted once.
  std::size_t heldAnswerBytes() const {
    std::vector<const std::string*> frames;
    for (const auto& client : clients_) {
      for (const auto& frame : client.backlog) {
        frames.push_back(frame.get());
      }
    }
    std::sort(frames.begin(), frames.end());
    frames.erase(std::unique(frames.begin(), frames.end()), frames.end());
    std::size_t bytes = 0;
    for (const auto* frame : frames) {
      bytes += frame->size();
    }
    return bytes;
  }

  // A load's answer, shared with the answers not yet taken that hold the same configuration.
  Frame loadAnswer(const nlohmann::json& request, const StorePeer& peer) {
    auto frame =
        std::make_shared<const std::string>(StoreWire::frame(keeper_.handle(request, peer).reply));
    if (auto shared = lastLoad_.lock(); shared && *shared == *frame) {
      return shared;
    }
    lastLoad_ = frame;
    return frame;
  }

  // Answers the client's requests that have arrived, one at a time, while it takes the answers.
  void serve(Client& client) {
    while (!client.closing && client.backlog.empty()) {
      if (client.waitingLoad) {
        if (heldAnswerBytes() >= maximumHeldAnswerBytes) {
          return;
        }
        post(client, loadAnswer(*std::exchange(client.waitingLoad, std::nullopt), client.peer));
        continue;
      }
      auto message = client.reader.next();
      if (std::holds_alternative<std::monostate>(message)) {
        return;
      }
      client.waitingSince.reset();  // a request came: its clock starts again once answered
      if (const auto* fault = std::get_if<FilterError>(&message)) {
        post(client, {{"error", fault->localizedDescription}});
        client.closing = true;
        return;
      }
      auto& request = std::get<nlohmann::json>(message);
      const auto kind = StoreWire::text(request, "request");
      if (kind == "subscribe") {
        client.subscribed = true;
        post(client, {{"result", "subscribed"}});
        continue;
      }
      if (kind == "load") {
        client.waitingLoad = std::move(request);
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

  void removeClosing() {
    std::erase_if(clients_, [](const Client& client) { return client.closing; });
  }

  // Starts or stops the client's clocks for what the service now waits for from it. A
  // subscriber is not asked for requests, only to finish one it began.
  static void startClocks(Client& client, Clock::time_point now) {
    if (client.backlog.empty()) {
      client.unreadSince.reset();
    } else if (!client.unreadSince) {
      client.unreadSince = now;
    }
    const bool awaitsRequest = client.backlog.empty() && !client.waitingLoad &&
                               (!client.subscribed || client.reader.holdsPart());
    if (!awaitsRequest) {
      client.waitingSince.reset();
    } else if (!client.waitingSince) {
      client.waitingSince = now;
    }
  }

  void closeIfLate(Client& client, Clock::time_point now) const {
    const char* late = nullptr;
    if (client.unreadSince && now - *client.unreadSince >= settings_.answerTimeout) {
      late = "answer_not_taken";
    } else if (client.waitingSince && now - *client.waitingSince >= settings_.requestTimeout) {
      late = "no_whole_request";
    }
    if (late && !client.closing) {
      client.closing = true;
      log_.log(fmt::format("closed client uid={} pid={} reason={}", client.peer.uid,
                           client.peer.pid, late));
    }
  }

  StoreKeeper& keeper_;
  const StoreService::Settings& settings_;
  const Logger& log_;
  std::vector<Client> clients_;
  std::weak_ptr<const std::string> lastLoad_;
};

}  // namespace

void StoreService::run() {
  Clients clients(keeper_, settings_, log_);
  std::vector<pollfd> polled;
  while (true) {
    polled.assign({{stopFd_.get(), POLLIN, 0}, {listenFd_.get(), POLLIN, 0}});
    const int timeout = clients.addPolled(polled);
    if (::poll(polled.data(), polled.size(), timeout) < 0) {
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
      clients.accept(listenFd_.get());
    }
  }
}

}  // namespace vantry
