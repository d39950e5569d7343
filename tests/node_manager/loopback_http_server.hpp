// A tiny HTTP server on 127.0.0.1 for tests: answers every request with one canned response
// and remembers the request heads it saw.
#pragma once

#include <asio.hpp>

#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace korvalt::testing {

// The length is counted in bytes, as HTTP requires, and "Connection: close" tells the client not
// to reuse the connection, which serve() closes after one answer.
inline std::string http_response(int status, std::string_view body) {
    const std::string reason = status == 200 ? "OK" : "Error";
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + std::string(body);
}

// One thread runs the accept loop and serves one connection at a time. The mutex guards the
// response and the request list, which the test's thread also uses.
class LoopbackHttpServer {
public:
    // Port 0 lets the system choose a free port, so servers in parallel tests do not collide;
    // url() reports the one chosen.
    explicit LoopbackHttpServer(std::string response = http_response(200, "{}"))
        : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)),
          response_(std::move(response)) {
        // An accept has to be pending before the thread starts, since run() returns at once when
        // there is no work.
        accept_next();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~LoopbackHttpServer() {
        // Stopping makes run() return so that the join can finish, and the join must come before
        // the members used by the thread are destroyed.
        io_.stop();
        thread_.join();
    }
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    std::string url(std::string_view path_and_query) const {
        return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + std::string(path_and_query);
    }
    void set_response(std::string response) {
        std::lock_guard lock(mutex_);
        response_ = std::move(response);
    }
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void accept_next() {
        acceptor_.async_accept([this](std::error_code ec, asio::ip::tcp::socket socket) {
            if (ec) return;
            serve(socket);
            // Asked for only after the current connection is done, which keeps requests in order.
            accept_next();
        });
    }

    void serve(asio::ip::tcp::socket& socket) {
        std::error_code ec;
        std::string head;
        asio::read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n", ec);
        std::string response;
        {
            std::lock_guard lock(mutex_);
            // Recorded before the answer goes out, so a client that has its response can count on
            // finding its request in requests().
            requests_.push_back(head);
            // Copied under the lock, so the network write does not hold up set_response().
            response = response_;
        }
        if (!ec) asio::write(socket, asio::buffer(response), ec);
        socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
        socket.close(ec);
    }

    // Declared before the acceptor, which is built on it and has to be destroyed first.
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::string response_;
    std::vector<std::string> requests_;
};

}  // namespace korvalt::testing
