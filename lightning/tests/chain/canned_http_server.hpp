// A tiny HTTP server on loopback for client tests: it answers every request with whatever the
// test's handler returns for the request line, optionally after a delay.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ln::test {

// The defaults give an immediate 200 with an empty body, so a handler sets just what its test
// needs.
struct CannedAnswer {
    int status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};
};

// One thread accepts connections and hands each to a worker thread, so a delayed answer does not
// hold up other requests. The handler runs on those workers, possibly several at once, and must
// protect any state it shares with the test.
class CannedHttpServer {
public:
    //! `handler` gets the request line ("GET /path HTTP/1.1") and the body.
    explicit CannedHttpServer(std::function<CannedAnswer(const std::string&, const std::string&)> handler)
        : handler_(std::move(handler)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int yes = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        // The port stays 0, so the system picks a free one and tests can run side by side;
        // getsockname then reads back which it was.
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 16);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // Started last, once the socket is listening and the port is known, so url() works as soon
        // as the constructor returns.
        thread_ = std::thread([this] { serve(); });
    }

    // The flag is set first, then the shutdown wakes the blocked accept. The accepting thread is
    // joined before the workers, since until it ends it could still add one. Joining the workers
    // waits for answers in progress, including their delays.
    ~CannedHttpServer() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
        std::lock_guard lock(mutex_);
        for (auto& worker : workers_) worker.join();
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int requests() const { return requests_; }

private:
    void serve() {
        while (!stopping_) {
            int client = ::accept(listener_, nullptr, nullptr);
            // Ends the loop when the destructor has shut the listener down.
            if (client < 0) return;
            std::lock_guard lock(mutex_);
            workers_.emplace_back([this, client] { answer(client); });
        }
    }

    void answer(int client) {
        std::string request;
        char buffer[4096];
        // Reads headers and, when announced, the body; one request per connection.
        for (;;) {
            auto header_end = request.find("\r\n\r\n");
            if (header_end != std::string::npos) {
                std::size_t length = 0;
                auto at = request.find("Content-Length: ");
                // The 16 skipped characters are "Content-Length: ". The name is matched in this
                // exact spelling and must stand inside the headers; otherwise the body is taken as
                // empty.
                if (at != std::string::npos && at < header_end) length = std::stoul(request.substr(at + 16));
                if (request.size() >= header_end + 4 + length) break;
            }
            ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
            // The client closed or failed before its request was complete, so nothing is answered
            // or counted.
            if (got <= 0) {
                ::close(client);
                return;
            }
            request.append(buffer, static_cast<std::size_t>(got));
        }
        // Counted before the handler and the delay, so a request whose client gives up waiting
        // still counts.
        ++requests_;
        const auto line_end = request.find("\r\n");
        const auto body_start = request.find("\r\n\r\n") + 4;
        CannedAnswer canned = handler_(request.substr(0, line_end), request.substr(body_start));
        std::this_thread::sleep_for(canned.delay);
        // The reason phrase is a dummy. "Connection: close" tells the client to open a new
        // connection for its next request.
        std::string response = "HTTP/1.1 " + std::to_string(canned.status) + " X\r\nContent-Length: " +
                               std::to_string(canned.body.size()) + "\r\nConnection: close\r\n\r\n" + canned.body;
        std::size_t sent = 0;
        while (sent < response.size()) {
            // One send may take just part of the data, so the loop continues from what was sent.
            // MSG_NOSIGNAL turns a client that has hung up into an error return; without it
            // SIGPIPE would end the test program.
            ssize_t n = ::send(client, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        ::close(client);
    }

    std::function<CannedAnswer(const std::string&, const std::string&)> handler_;
    int listener_ = -1;
    int port_ = 0;
    // Atomic because the destructor sets it while the accepting thread reads it; the request
    // counter is likewise shared between workers and the test.
    std::atomic<bool> stopping_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::thread> workers_;
};

}  // namespace ln::test
