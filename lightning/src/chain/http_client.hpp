// HTTP over libcurl for the chain client. Every request has a time limit and a response-size
// limit, runs over plain HTTP or HTTPS only, and every failure comes back as a value.
#pragma once

#include "lightning/result.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace ln::chain {

struct HttpLimits {
    std::chrono::milliseconds connect_timeout{5'000};
    //! The whole exchange, from connecting to the last byte of the answer.
    std::chrono::milliseconds total_timeout{30'000};
    //! Answers longer than this (after decompression) are cut off and reported as an error.
    std::size_t max_response_bytes = 16 * 1024 * 1024;
};

struct HttpRequest {
    std::string url;
    //! Sent as a text/plain POST body when set; otherwise the request is a GET.
    bool is_post = false;
    std::string body;

    static HttpRequest get(std::string url) {
        HttpRequest request;
        request.url = std::move(url);
        return request;
    }
    static HttpRequest post(std::string url, std::string body) {
        HttpRequest request;
        request.url = std::move(url);
        request.is_post = true;
        request.body = std::move(body);
        return request;
    }
};

struct HttpResponse {
    long status = 0;
    std::string body;
};

class HttpClient {
public:
    explicit HttpClient(HttpLimits limits = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    //! One request. Any answer from the server, whatever its status code, is a response; the
    //! errors are the transport's: "could not connect", a timeout, an oversized answer, ...
    Result<HttpResponse> perform(const HttpRequest& request);

    //! Runs the requests with at most `max_parallel` in flight at once (connections are reused)
    //! and returns one result per request, in the order of `requests`.
    std::vector<Result<HttpResponse>> perform_all(std::span<const HttpRequest> requests,
                                                  std::size_t max_parallel);

    //! Requests started since construction (for diagnostics and benchmarks).
    std::uint64_t requests_made() const { return requests_made_; }

    //! From any thread: the transfers in progress end within a fifth of a second, and later
    //! ones at once, with "the HTTP transfer was cancelled", until resume().
    void cancel() { cancelled_ = true; }
    void resume() { cancelled_ = false; }

private:
    HttpLimits limits_;
    void* multi_ = nullptr;  // CURLM*, kept across calls so connections are reused
    std::uint64_t requests_made_ = 0;
    std::atomic<bool> cancelled_{false};
};

}  // namespace ln::chain
