/*
 * Fetches the bitcoin price in US dollars over HTTP with libcurl. PriceFeed::fetch gathers the
 * answer through collect_body into a Body of limited size and hands the text to
 * parse_btc_usd_price. A failure in the transfer or the parsing ends as an empty optional, with no
 * reason given.
 */
#include "node_manager/price_feed.hpp"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <memory>
#include <mutex>

namespace korvalt {
namespace {

// A price answer is a few dozen bytes; anything far larger is not one.
constexpr std::size_t MAX_BODY_BYTES = 64 * 1024;

struct Body {
    std::string text;
    bool too_long = false;
};

// libcurl may call this many times for one answer, so the limit applies to the sum: with 60000
// bytes held, a piece of 6000 would pass 65536 and is refused whole.
std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* body = static_cast<Body*>(user);
    const std::size_t bytes = size * count;
    if (body->text.size() + bytes > MAX_BODY_BYTES) {
        body->too_long = true;
        return 0;  // makes the transfer fail
    }
    body->text.append(data, bytes);
    return bytes;
}

}  // namespace

void init_http_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Reads {"bitcoin":{"usd":64000}} as 64000.0. Malformed JSON, a missing key or a price written as
// a string gives nullopt; the type checks come first because get and find are meant for values of
// the right kind.
std::optional<double> parse_btc_usd_price(std::string_view body) {
    const auto json = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    const auto bitcoin = json.find("bitcoin");
    if (bitcoin == json.end() || !bitcoin->is_object()) return std::nullopt;
    const auto usd = bitcoin->find("usd");
    if (usd == bitcoin->end() || !usd->is_number()) return std::nullopt;
    return usd->get<double>();
}

std::optional<double> PriceFeed::fetch() const {
    init_http_once();
    // The deleter frees the handle on every return below.
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) return std::nullopt;

    Body body;
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    // The temporary string may die after this call, since libcurl copies string options.
    curl_easy_setopt(h, CURLOPT_USERAGENT, std::string(PRICE_USER_AGENT).c_str());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, PRICE_TIMEOUT_MS);
    // Keeps libcurl from using signals for timeouts, which would affect the whole process.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // we run on a worker thread
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    if (curl_easy_perform(h) != CURLE_OK || body.too_long) return std::nullopt;
    return parse_btc_usd_price(body.text);
}

}  // namespace korvalt
