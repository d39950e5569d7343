/*
 * Checks the bitcoin price reader over real HTTP against a server on the loopback interface. The
 * main test keeps one server and one feed and swaps the canned response between fetches, another
 * reads back the raw request, and the last uses the address of a server that has already been
 * destroyed. In these cases a failed fetch comes back as an empty optional, so a caller can tell
 * it from a real price of any value, even a negative one.
 */
#include "loopback_http_server.hpp"
#include "node_manager/price_feed.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace korvalt {
namespace {

using testing::http_response;
using testing::LoopbackHttpServer;

constexpr std::string_view PRICE_PATH = "/api/v3/simple/price?ids=bitcoin&vs_currencies=usd";

TEST(PriceFeed, AnswersAgainstALoopbackServer) {
    struct Case {
        const char* name;
        std::string response;
        std::optional<double> price;
    };
    const Case cases[] = {
        {"integer", http_response(200, R"({"bitcoin":{"usd":64000}})"), 64000.0},
        {"fraction", http_response(200, R"({"bitcoin":{"usd":64123.5}})"), 64123.5},
        {"zero and negatives are taken as they are", http_response(200, R"({"bitcoin":{"usd":-1}})"), -1.0},
        {"string", http_response(200, R"({"bitcoin":{"usd":"64000"}})"), std::nullopt},
        {"missing usd", http_response(200, R"({"bitcoin":{"eur":60000}})"), std::nullopt},
        {"bitcoin not an object", http_response(200, R"({"bitcoin":64000})"), std::nullopt},
        {"not JSON", http_response(200, "<html>rate limited</html>"), std::nullopt},
        {"top level not an object", http_response(200, "[64000]"), std::nullopt},
        {"empty body", http_response(200, ""), std::nullopt},
        {"HTTP error body", http_response(429, R"({"status":{"error_code":429}})"), std::nullopt},
        {"a price in an error status still counts", http_response(500, R"({"bitcoin":{"usd":1.5}})"), 1.5},
    };
    LoopbackHttpServer server;
    const PriceFeed feed(server.url(PRICE_PATH));
    for (const auto& c : cases) {
        server.set_response(c.response);
        // Comparing optionals covers both outcomes at once: nullopt matches an empty result and
        // nothing else. The prices with fractions, 64123.5 and 1.5, are exact in binary, so no
        // tolerance is needed.
        EXPECT_EQ(feed.fetch(), c.price) << c.name;
    }
}

TEST(PriceFeed, SendsOnePlainGetWithOurUserAgent) {
    LoopbackHttpServer server(http_response(200, R"({"bitcoin":{"usd":1}})"));
    ASSERT_EQ(PriceFeed(server.url(PRICE_PATH)).fetch(), 1.0);
    const auto requests = server.requests();
    // Exactly one request per fetch, so a retry or a preliminary request would fail here. The
    // check also guards the indexing below.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].starts_with("GET /api/v3/simple/price?ids=bitcoin&vs_currencies=usd HTTP/1.1\r\n"))
        << requests[0];
    EXPECT_NE(requests[0].find("User-Agent: KorvaltWallet/0.0.1\r\n"), std::string::npos) << requests[0];
    EXPECT_NE(requests[0].find("Accept: */*\r\n"), std::string::npos) << requests[0];
}

TEST(PriceFeed, NoServerGivesNothing) {
    // Declared outside the block so that the address outlives the server it came from.
    std::string url;
    {
        LoopbackHttpServer gone;
        url = gone.url(PRICE_PATH);
    }
    EXPECT_EQ(PriceFeed(url).fetch(), std::nullopt);
}

}  // namespace
}  // namespace korvalt
