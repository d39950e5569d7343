// The Esplora client against a canned server: paging, error statuses, limits, a dead server.
#include "chain/esplora_client.hpp"

#include "canned_http_server.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ln::chain {
namespace {

using test::CannedAnswer;
using test::CannedHttpServer;

// Left-pads the decimal digits of `n` with zeros to the 64 characters of a txid: 24 becomes 62
// zeros followed by "24". Decimal digits are also valid hex, so the client's readers accept the
// result. `n` must not be negative, since a minus sign is not a hex digit.
std::string hex_id(int n) {
    std::string id = std::to_string(n);
    return std::string(64 - id.size(), '0') + id;
}

// Confirmed heights fall as ids rise (id 0 sits at 1000, id 59 at 941), so serving ids in
// ascending order gives a newest-first history. An unconfirmed transaction carries no height at
// all.
std::string tx_json(int n, bool confirmed) {
    const std::string status = confirmed ? R"({"confirmed":true,"block_height":)" + std::to_string(1000 - n) + "}"
                                         : R"({"confirmed":false})";
    return R"({"txid":")" + hex_id(n) + R"(","version":2,"locktime":0,"vin":[{"txid":")" + hex_id(999) +
           R"(","vout":1,"sequence":1,"prevout":{"scriptpubkey":"00","value":5}}],)" +
           R"("vout":[{"scriptpubkey":"00","value":1}],"status":)" + status + "}";
}

// A history of 2 mempool and 60 confirmed transactions (ids 100.. are unconfirmed), served in
// Esplora's pages: mempool plus 25 confirmed first, then 25 confirmed after the last seen.
CannedAnswer serve_history(const std::string& line) {
    // Builds the half-open range [from, to), so page(25, 50, false) ends with id 49. The comma
    // check after the loop matters when the range is empty: the mempool entries would otherwise
    // leave a trailing comma and invalid JSON.
    auto page = [](int from, int to, bool with_mempool) {
        std::string body = "[";
        if (with_mempool) body += tx_json(100, false) + "," + tx_json(101, false) + ",";
        for (int n = from; n < to; ++n) body += tx_json(n, true) + (n + 1 < to ? "," : "");
        if (body.back() == ',') body.pop_back();
        return body + "]";
    };
    // Request lines are matched whole, so the client must page by the last confirmed id it
    // received: 24, then 49. Any other cursor, such as a mempool id, falls through to the 404 and
    // fails the history.
    if (line == "GET /address/bcrt1qaddr/txs HTTP/1.1") return {200, page(0, 25, true)};
    if (line == "GET /address/bcrt1qaddr/txs/chain/" + hex_id(24) + " HTTP/1.1") return {200, page(25, 50, false)};
    if (line == "GET /address/bcrt1qaddr/txs/chain/" + hex_id(49) + " HTTP/1.1") return {200, page(50, 60, false)};
    if (line == "GET /address/bcrt1qempty/txs HTTP/1.1") return {200, "[]"};
    return {404, "Not found"};
}

TEST(EsploraClient, FollowsHistoryPagesToTheEnd) {
    CannedHttpServer server([](const std::string& line, const std::string&) { return serve_history(line); });
    // The extra slash has to be dropped by the client: with it kept, the request line would start
    // with "//address" and match none of the canned answers.
    auto client = EsploraClient::create(server.url() + "/");
    ASSERT_TRUE(client);
    auto history = client->address_history("bcrt1qaddr");
    ASSERT_TRUE(history) << history.error().message;
    // 2 mempool entries plus confirmed pages of 25, 25 and 10 make 62.
    ASSERT_EQ(history->size(), 62u);
    EXPECT_EQ((*history)[0].txid, hex_id(100));
    EXPECT_EQ(history->back().txid, hex_id(59));
    // The third page holds only 10 confirmed entries, fewer than a full 25, so the client must
    // stop there without asking for a fourth.
    EXPECT_EQ(server.requests(), 3);

    // Results come back in the order of the addresses, each with its own success or error. An
    // address without history is an empty list, while a 404 is an error, and neither spoils its
    // neighbours.
    const std::vector<std::string> addresses = {"bcrt1qaddr", "bcrt1qempty", "bcrt1qmissing", "bad/../path"};
    auto many = client->address_histories(addresses, 3);
    ASSERT_EQ(many.size(), 4u);
    EXPECT_EQ(many[0].value().size(), 62u);
    EXPECT_TRUE(many[1].value().empty());
    ASSERT_FALSE(many[2]);
    EXPECT_NE(many[2].error().message.find("HTTP status 404: Not found"), std::string::npos);
    EXPECT_FALSE(many[3]);
}

TEST(EsploraClient, AServerThatRepeatsAPageIsAnError) {
    // The same full page answers every history request, whatever cursor it carries. Page length
    // alone would never end the paging, because 25 entries always suggest that more follow, so the
    // client has to notice that ids 0 to 24 came back a second time.
    CannedHttpServer server([](const std::string& line, const std::string&) {
        std::string page = "[";
        for (int n = 0; n < 25; ++n) page += tx_json(n, true) + (n < 24 ? "," : "]");
        return line.find("/txs") != std::string::npos ? CannedAnswer{200, page} : CannedAnswer{404, ""};
    });
    auto client = EsploraClient::create(server.url()).value();
    auto history = client.address_history("bcrt1qloop");
    ASSERT_FALSE(history);
    EXPECT_NE(history.error().message.find("repeated"), std::string::npos);
}

TEST(EsploraClient, ReportsRejectionsAndGarbageClearly) {
    CannedHttpServer server([](const std::string& line, const std::string& body) -> CannedAnswer {
        // The space after the path pins it to exactly /tx. The body is compared as text because
        // the client posts transactions in hex: the bytes {2, 0} arrive as "0200".
        if (line.starts_with("POST /tx ")) {
            if (body == "0200") return {400, "transaction rejected: bad-txns-inputs-missingorspent\x01\n"};
            return {200, hex_id(7)};
        }
        // Starts with valid digits on purpose: a parser that stops at the first bad character
        // would report height 12.
        if (line.starts_with("GET /blocks/tip/height")) return {200, "12x"};
        if (line.starts_with("GET /fee-estimates")) return {200, R"({"2":3.5})"};
        return {404, ""};
    });
    auto client = EsploraClient::create(server.url()).value();

    auto rejected = client.broadcast(std::vector<std::uint8_t>{2, 0});
    ASSERT_FALSE(rejected);
    // Compares the whole message, not a part of it. The canned body ends in a control character
    // and a newline, and both must be gone from the text the caller sees.
    EXPECT_EQ(rejected.error().message, "Esplora request POST /tx to " + server.url() +
                                            " failed with HTTP status 400: transaction rejected: "
                                            "bad-txns-inputs-missingorspent");
    EXPECT_EQ(client.broadcast(std::vector<std::uint8_t>{1}).value(), hex_id(7));

    auto height = client.tip_height();
    ASSERT_FALSE(height);
    EXPECT_NE(height.error().message.find("invalid block height"), std::string::npos);
    EXPECT_DOUBLE_EQ(client.fee_estimates().value().at(2), 3.5);
    EXPECT_FALSE(client.tx("not-a-txid"));
}

TEST(EsploraClient, EnforcesSizeAndTimeLimits) {
    CannedHttpServer server([](const std::string& line, const std::string&) -> CannedAnswer {
        // 5000 bytes against the limit of 1000 set below. The other answer, "5", would be a valid
        // height, so a failure there can only come from its 1500 ms delay exceeding the 300 ms
        // total timeout.
        if (line.starts_with("GET /blocks/tip/hash")) return {200, std::string(5000, 'a')};
        return {200, "5", std::chrono::milliseconds(1500)};
    });
    HttpLimits limits;
    limits.max_response_bytes = 1000;
    limits.total_timeout = std::chrono::milliseconds(300);
    auto client = EsploraClient::create(server.url(), limits).value();

    auto big = client.tip_hash();
    ASSERT_FALSE(big);
    EXPECT_NE(big.error().message.find("larger than 1000 bytes"), std::string::npos) << big.error().message;
    auto slow = client.tip_height();
    ASSERT_FALSE(slow);
    EXPECT_NE(slow.error().message.find("no complete answer within"), std::string::npos) << slow.error().message;
}

TEST(EsploraClient, ADeadServerIsAnErrorNotAHang) {
    // Creating the client succeeds because only the URL is judged at that point; the unreachable
    // server shows up at the first request. Port 1 on loopback normally has no listener, so the
    // connection is refused at once.
    auto client = EsploraClient::create("http://127.0.0.1:1").value();
    auto height = client.tip_height();
    ASSERT_FALSE(height);
    EXPECT_NE(height.error().message.find("GET /blocks/tip/height to http://127.0.0.1:1 failed"), std::string::npos)
        << height.error().message;
}

TEST(EsploraClient, AcceptsOnlyHttpUrls) {
    // Covers an empty text, other schemes, a scheme without a host, a host without a scheme and a
    // space inside the host.
    for (const char* bad : {"", "ftp://x", "file:///etc/passwd", "http://", "127.0.0.1:3000", "http://a b"}) {
        EXPECT_FALSE(EsploraClient::create(bad)) << bad;
    }
    // Both trailing slashes go, not just one, so that a path beginning with "/" can be appended
    // directly.
    EXPECT_EQ(EsploraClient::create("https://blockstream.info/api//").value().base_url(),
              "https://blockstream.info/api");
}

}  // namespace
}  // namespace ln::chain
