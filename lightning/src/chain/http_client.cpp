/*
 * Runs batches of HTTP requests side by side on the calling thread, by driving one libcurl multi
 * handle that lives as long as the client. Each request becomes a heap-allocated Transfer that
 * libcurl points back to: collect() fills its body while data arrives, and finish() turns the
 * ended transfer into a response or an error. Results are stored by request index, so the order in
 * which transfers end does not matter. An easy handle must leave the multi handle before its
 * Transfer is destroyed. The cancel flag is checked between rounds of the loop.
 */
#include "chain/http_client.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace ln::chain {
namespace {

// Must run before any handle is created. Clients constructed at the same moment on several threads
// wait here until the single initialization has finished.
void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Without a working libcurl the node cannot reach any chain source; nothing the user
        // does can cause this.
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) std::abort();
    });
}

// Everything one request needs while it runs. libcurl keeps raw pointers to this object, its error
// buffer and its header list, so it must stay at one address until the easy handle is gone; that
// is why it is held by unique_ptr.
struct Transfer {
    std::size_t index = 0;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    std::string body;
    std::size_t limit = 0;
    bool too_large = false;
    char error_text[CURL_ERROR_SIZE] = {};

    ~Transfer() {
        // The handle goes first because it still refers to the header list.
        if (easy != nullptr) curl_easy_cleanup(easy);
        if (headers != nullptr) curl_slist_free_all(headers);
    }
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    // The limit itself is allowed: with a limit of 10 and 8 bytes stored, a chunk of 2 is kept and
    // a chunk of 3 ends the transfer. Nothing of the refused chunk is stored.
    if (transfer->body.size() + length > transfer->limit) {
        transfer->too_large = true;
        return 0;  // makes libcurl abort the transfer
    }
    transfer->body.append(data, length);
    return length;
}

std::unique_ptr<Transfer> make_transfer(const HttpRequest& request, std::size_t index,
                                        const HttpLimits& limits) {
    auto transfer = std::make_unique<Transfer>();
    transfer->index = index;
    transfer->limit = limits.max_response_bytes;
    CURL* easy = curl_easy_init();
    // The caller reads null as a failed set-up and records an error for this index alone.
    if (easy == nullptr) return nullptr;
    transfer->easy = easy;
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect is not followed; its 3xx status comes back as an ordinary response.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count()));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total_timeout.count()));
    // Stops early when the server declares too large a size. Answers that declare none are caught
    // by collect().
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_response_bytes));
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "korvalt-lightning");
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->error_text);
    // Lets perform_all() get from a finished easy handle back to its Transfer.
    curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer.get());
    if (request.is_post) {
        transfer->headers = curl_slist_append(nullptr, "Content-Type: text/plain");
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->headers);
        // The size has to be set before COPYPOSTFIELDS, which copies that many bytes; without it
        // libcurl would stop at the first NUL in the body.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, request.body.c_str());
    }
    return transfer;
}

Result<HttpResponse> finish(Transfer& transfer, CURLcode code, const HttpLimits& limits) {
    // Checked before the other codes, because a stop forced by collect() reaches here as a plain
    // write error and would hide the real cause.
    if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED) {
        return fail("the answer is larger than " + std::to_string(limits.max_response_bytes) + " bytes");
    }
    if (code == CURLE_OPERATION_TIMEDOUT) {
        return fail("no complete answer within " + std::to_string(limits.total_timeout.count() / 1000) +
                    " seconds");
    }
    if (code != CURLE_OK) {
        // libcurl does not fill the buffer for every failure, so the general text for the code
        // stands in when it is empty.
        std::string detail = transfer.error_text[0] != '\0' ? transfer.error_text : curl_easy_strerror(code);
        return fail(detail);
    }
    HttpResponse response;
    curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &response.status);
    response.body = std::move(transfer.body);
    return response;
}

}  // namespace

HttpClient::HttpClient(HttpLimits limits) : limits_(limits) {
    init_curl_once();
    multi_ = curl_multi_init();
    if (multi_ == nullptr) std::abort();  // out of memory at start-up
}

// perform_all() takes its easy handles out before it returns, so only the multi handle and its
// cached connections are left to release.
HttpClient::~HttpClient() { curl_multi_cleanup(static_cast<CURLM*>(multi_)); }

Result<HttpResponse> HttpClient::perform(const HttpRequest& request) {
    auto results = perform_all(std::span(&request, 1), 1);
    return std::move(results.front());
}

std::vector<Result<HttpResponse>> HttpClient::perform_all(std::span<const HttpRequest> requests,
                                                          std::size_t max_parallel) {
    auto* multi = static_cast<CURLM*>(multi_);
    // An empty slot means the request has no outcome yet; those still empty at the end get the
    // closing error.
    std::vector<std::optional<Result<HttpResponse>>> results(requests.size());
    std::deque<std::unique_ptr<Transfer>> running;
    std::size_t next = 0;
    // With zero, nothing would ever start and every request would be reported as interrupted.
    if (max_parallel == 0) max_parallel = 1;

    // Tops up the running set. With 5 requests and a limit of 2, requests 0 and 1 start first, and
    // request 2 starts once either has ended. A request that fails to start takes no place, so the
    // loop goes straight on to the next.
    auto start_more = [&] {
        while (next < requests.size() && running.size() < max_parallel) {
            auto transfer = make_transfer(requests[next], next, limits_);
            ++requests_made_;
            if (transfer == nullptr) {
                results[next] = fail("could not set up an HTTP request");
            } else if (curl_multi_add_handle(multi, transfer->easy) != CURLM_OK) {
                results[next] = fail("could not start an HTTP request");
            } else {
                running.push_back(std::move(transfer));
            }
            ++next;
        }
    };

    // Skipping to the end makes start_more() do nothing, so an already cancelled client opens no
    // connection.
    if (cancelled_) next = requests.size();
    start_more();
    while (!running.empty() && !cancelled_) {
        int still_running = 0;
        if (curl_multi_perform(multi, &still_running) != CURLM_OK) break;
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg != CURLMSG_DONE) continue;
            Transfer* done = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &done);
            // Copied now because the message is no longer valid once its handle is removed from
            // the multi handle.
            const CURLcode code = message->data.result;
            curl_multi_remove_handle(multi, done->easy);
            results[done->index] = finish(*done, code, limits_);
            // Destroys the Transfer, so finish() must already have moved the body out.
            std::erase_if(running, [done](const auto& t) { return t.get() == done; });
        }
        start_more();
        // Sleeps until a socket is ready, but at most 200 ms, which bounds how long a cancel can
        // go unnoticed.
        if (!running.empty()) curl_multi_poll(multi, nullptr, 0, 200, nullptr);
    }
    // Transfers left behind by a failed multi call or a cancel are abandoned with an error each.
    const char* why = cancelled_ ? "the HTTP transfer was cancelled" : "the HTTP transfer was interrupted";
    for (auto& transfer : running) {
        curl_multi_remove_handle(multi, transfer->easy);
        results[transfer->index] = fail(why);
    }

    std::vector<Result<HttpResponse>> out;
    out.reserve(results.size());
    for (auto& result : results) out.push_back(result ? std::move(*result) : fail(why));
    return out;
}

}  // namespace ln::chain
