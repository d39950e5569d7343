// A loopback port nobody listens on right now, for a node under test to bind.
#pragma once

#include <asio.hpp>

#include <cstdint>

namespace ln::test {

inline std::uint16_t free_port() {
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    return probe.local_endpoint().port();
}

}  // namespace ln::test
