/*
 * Opens a loopback connection in each address family and checks that socketUser gives this
 * process's user for both of its ends.
 */
#include "Platform/ProxyFlowSource/SocketUser.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

namespace vantry {
namespace {

using asio::ip::tcp;

TEST(SocketUser, IsTheOwnerOfTheSocketWithTheseEndsInEitherFamily) {
  for (const char* address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    asio::io_context io;
    tcp::acceptor listener(io, {asio::ip::make_address(address), 0});
    tcp::socket client(io);
    client.connect(listener.local_endpoint());
    const auto server = listener.accept();
    // Linux marks a new socket with the filesystem user id, which follows the effective one, hence
    // geteuid.
    EXPECT_EQ(socketUser(client.local_endpoint(), client.remote_endpoint()), ::geteuid());
    EXPECT_EQ(socketUser(server.local_endpoint(), server.remote_endpoint()), ::geteuid());
    // Ends that no socket has give nothing.
    const tcp::endpoint nowhere(asio::ip::make_address(address), 1);
    // The local end is real, so this shows that the peer has to match too.
    EXPECT_EQ(socketUser(client.local_endpoint(), nowhere), std::nullopt);
  }
}

}  // namespace
}  // namespace vantry
