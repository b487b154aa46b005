// Holds connections to the store service open, as a hostile local program would, until it is
// killed. Usage: ConnectionHolder <socket> <count> subscribe|unread. "subscribe" follows changes
// on each connection and counts those the service answered; "unread" asks a load on each and
// never reads the answer. Prints "held N" once every connection has been tried.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "VantryStore/StoreConnection.hpp"
#include "VantryStore/StoreWire.hpp"

namespace {

// A connection that sent a whole load request, or -1.
int askedLoad(const char* socket) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket, sizeof(address.sun_path) - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  const auto request = vantry::StoreWire::frame({{"request", "load"}});
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(request.size())) {
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vantry;
  if (argc != 4) {
    std::fprintf(stderr, "usage: ConnectionHolder <socket> <count> subscribe|unread\n");
    return 2;
  }
  const std::string_view mode = argv[3];
  const int count = std::atoi(argv[2]);
  std::vector<StoreConnection> subscribed;
  std::size_t unread = 0;
  for (int at = 0; at < count; ++at) {
    if (mode == "unread") {
      unread += askedLoad(argv[1]) >= 0 ? 1 : 0;
      continue;
    }
    auto connection = StoreConnection::open(argv[1]);
    auto* open = std::get_if<StoreConnection>(&connection);
    if (open && std::holds_alternative<nlohmann::json>(open->request({{"request", "subscribe"}}))) {
      subscribed.push_back(std::move(*open));
    }
  }
  std::printf("held %zu\n", subscribed.size() + unread);
  std::fflush(stdout);
  while (true) {
    ::pause();
  }
}
