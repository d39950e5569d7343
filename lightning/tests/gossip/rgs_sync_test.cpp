// Fetching RGS snapshots: the request URL for a first and a later sync, a snapshot served over
// HTTP read whole, the server's errors and garbage refused, and stale snapshots refused.
#include "node/rgs_sync.hpp"

#include "../chain/canned_http_server.hpp"
#include "encoding/hex.hpp"
#include "mainnet_fixture.hpp"

#include <gtest/gtest.h>

namespace ln::gossip {
namespace {

// These tests check how a snapshot gets from a server into a graph. The first pins the URL built
// from a configured address and a timestamp. The second runs a source against a local server with
// scripted answers, so URL building, HTTP status and parsing are exercised together. The last
// skips the network and passes the current time as an argument, which lets it probe the age limits
// to the second.
const crypto::Bytes32 MAINNET = bitcoin::genesis_hash(Network::Mainnet);

// Only a last path segment that is exactly 0 is replaced by the timestamp. Otherwise the timestamp
// is appended with a single slash, so /rgs and /rgs/ both give /rgs/7, while /rgs/10 keeps its 10
// and becomes /rgs/10/7.
TEST(RgsSync, RequestUrls) {
    struct Case {
        const char* configured;
        std::uint32_t timestamp;
        const char* expected;
    };
    for (const auto& c : std::vector<Case>{
             {"https://rapidsync.lightningdevkit.org/snapshot/0", 0,
              "https://rapidsync.lightningdevkit.org/snapshot/0"},
             {"https://rapidsync.lightningdevkit.org/snapshot/0", 1697749200,
              "https://rapidsync.lightningdevkit.org/snapshot/1697749200"},
             {"https://rapidsync.lightningdevkit.org/snapshot/v2/0", 5,
              "https://rapidsync.lightningdevkit.org/snapshot/v2/5"},
             {"https://example.org/rgs/", 7, "https://example.org/rgs/7"},
             {"https://example.org/rgs", 7, "https://example.org/rgs/7"},
             {"https://example.org/rgs/10", 7, "https://example.org/rgs/10/7"},
         }) {
        EXPECT_EQ(rgs_request_url(c.configured, c.timestamp), c.expected)
            << c.configured << " " << c.timestamp;
    }
}

TEST(RgsSync, FetchesASnapshotAndRefusesWhatIsNotOne) {
    const auto& real = test::mainnet_snapshot_bytes();
    test::CannedHttpServer server([&](const std::string& line, const std::string&) {
        if (line == "GET /snapshot/0 HTTP/1.1")
            return test::CannedAnswer{200, std::string(real.begin(), real.end())};
        if (line == "GET /snapshot/1697749200 HTTP/1.1") return test::CannedAnswer{200, "not a snapshot"};
        return test::CannedAnswer{404, "no such snapshot"};
    });
    RgsSource source(server.url() + "/snapshot/0", MAINNET);

    auto full = source.fetch(0);
    ASSERT_TRUE(full) << full.error().message;
    EXPECT_EQ(full->channels.size(), 69'455u);

    // The answer is a 200 whose body does not parse, so the refusal comes from the parser and not
    // from the HTTP status.
    auto garbage = source.fetch(1697749200);
    ASSERT_FALSE(garbage);
    EXPECT_NE(garbage.error().message.find("RGS snapshot:"), std::string::npos) << garbage.error().message;

    // No scripted line matches 42, so the server falls through to 404. The message names the URL
    // with the timestamp filled in, not the configured one.
    auto missing = source.fetch(42);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message,
              "the RGS server answered HTTP 404 for " + server.url() + "/snapshot/42");

    // These are the same bytes that were accepted above. Only the expected chain differs, so the
    // chain alone causes the refusal.
    RgsSource wrong_chain(server.url() + "/snapshot/0", bitcoin::genesis_hash(Network::Regtest));
    EXPECT_FALSE(wrong_chain.fetch(0));
}

TEST(RgsSync, AppliesAFreshSnapshotAndRefusesAStaleOne) {
    const auto snapshot = parse_rgs_snapshot(test::mainnet_snapshot_bytes(), MAINNET).value();
    const NetworkGraph empty;
    const std::uint32_t latest = snapshot.latest_seen;

    auto fresh = graph_with_snapshot(empty, snapshot, latest + 3600);
    ASSERT_TRUE(fresh) << fresh.error().message;
    EXPECT_EQ(fresh->channels().size(), 69'455u);
    EXPECT_EQ(fresh->rgs_timestamp(), latest);

    // Dated a week back, its data is all stale a week after latest-seen: refused from then on.
    const std::uint32_t all_stale = latest - RGS_BACKDATE_SECONDS + STALE_AFTER_SECONDS + 1;
    // The data counts as dated RGS_BACKDATE_SECONDS before latest-seen and stays usable for
    // STALE_AFTER_SECONDS. The +1 makes all_stale the first refused second, and one second earlier
    // all channels are still kept.
    auto last_moment = graph_with_snapshot(empty, snapshot, all_stale - 1);
    ASSERT_TRUE(last_moment);
    EXPECT_EQ(last_moment->channels().size(), 69'455u);
    auto stale = graph_with_snapshot(empty, snapshot, all_stale);
    ASSERT_FALSE(stale);
    EXPECT_NE(stale.error().message.find("stale"), std::string::npos);

    // Dated more than a day ahead of our clock, its latest-seen would freeze the next requests.
    auto last_ahead = graph_with_snapshot(empty, snapshot, latest - MAX_RGS_CLOCK_AHEAD_SECONDS);
    ASSERT_TRUE(last_ahead) << last_ahead.error().message;
    // The limit itself is accepted just above, and a clock one second further behind is refused.
    auto ahead = graph_with_snapshot(empty, snapshot, latest - MAX_RGS_CLOCK_AHEAD_SECONDS - 1);
    ASSERT_FALSE(ahead);
    EXPECT_NE(ahead.error().message.find("dated ahead of our clock"), std::string::npos);
}

}  // namespace
}  // namespace ln::gossip
