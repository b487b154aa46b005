/*
 * Speaks the client's half of the store service's protocol over a Unix stream socket. Opening
 * gives a connected descriptor; a request is framed, written whole, and answered by the next
 * message to arrive. The frame reader lives as long as the connection, because one receive may
 * bring part of a message or more than one. The free functions at the end open a connection for a
 * single request and drop it on return.
 */
#include "VantryStore/StoreConnection.hpp"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace vantry {

namespace {

// Reads errno when called, so it has to follow the failed call directly, before anything else can
// overwrite the value.
FilterError systemError(std::string_view what) {
  return FilterError{
      fmt::format("The store service cannot be reached: {} ({}).", what, std::strerror(errno))};
}

}  // namespace

std::variant<StoreConnection, FilterError> StoreConnection::open(
    const std::filesystem::path& socket) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socket.string();
  // Equal length is refused too, since the copy below takes size + 1 bytes to bring the
  // terminating null along.
  if (path.size() >= sizeof(address.sun_path)) {
    return FilterError{"The store service's socket path is too long."};
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    return systemError("socket");
  }
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    return systemError(path);
  }
  return StoreConnection(std::move(fd));
}

void StoreConnection::interrupt() { ::shutdown(fd_.get(), SHUT_RDWR); }

std::variant<nlohmann::json, FilterError> StoreConnection::request(const nlohmann::json& message) {
  const std::string framed = StoreWire::frame(message);
  std::size_t sent = 0;
  while (sent < framed.size()) {
    // A stream socket may take only part of the bytes, hence the loop. Without MSG_NOSIGNAL,
    // writing to a connection the service has closed would raise SIGPIPE, which ends the process
    // by default, instead of giving an error.
    const auto written =
        ::send(fd_.get(), framed.data() + sent, framed.size() - sent, MSG_NOSIGNAL);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return systemError("send");
    }
    sent += static_cast<std::size_t>(written);
  }
  auto answer = next();
  if (const auto* value = std::get_if<nlohmann::json>(&answer)) {
    if (const auto error = StoreWire::text(*value, "error")) {
      return FilterError{*error};
    }
  }
  return answer;
}

std::variant<nlohmann::json, FilterError> StoreConnection::next() {
  char buffer[64 * 1024];
  while (true) {
    // The reader is asked before the socket: a message already received whole would otherwise wait
    // behind a blocking recv for bytes that may not come.
    auto message = reader_.next();
    if (auto* value = std::get_if<nlohmann::json>(&message)) {
      return std::move(*value);
    }
    if (auto* error = std::get_if<FilterError>(&message)) {
      return *error;
    }
    const auto received = ::recv(fd_.get(), buffer, sizeof(buffer), 0);
    if (received < 0 && errno == EINTR) {
      continue;
    }
    if (received < 0) {
      return systemError("receive");
    }
    // Zero means the end of the stream: the service closed its side, or `interrupt` shut the
    // socket down.
    if (received == 0) {
      return FilterError{"The store service closed the connection."};
    }
    reader_.append(std::string_view(buffer, static_cast<std::size_t>(received)));
  }
}

std::variant<nlohmann::json, FilterError> askStoreService(const std::filesystem::path& socket,
                                                          const nlohmann::json& request) {
  auto connection = StoreConnection::open(socket);
  if (auto* error = std::get_if<FilterError>(&connection)) {
    return *error;
  }
  return std::get<StoreConnection>(connection).request(request);
}

std::variant<StoredFilterConfiguration, FilterError> loadFromStoreService(
    const std::filesystem::path& socket) {
  auto answer = askStoreService(socket, {{"request", "load"}});
  if (auto* error = std::get_if<FilterError>(&answer)) {
    return *error;
  }
  return StoreWire::configurationFromText(
      StoreWire::text(std::get<nlohmann::json>(answer), "configuration").value_or(""));
}

}  // namespace vantry
