// The gossip loop's funding lookups through Esplora: channels of one block cost its txid list
// (a whole block's) once, not once each.
#include "node/node_gossip.hpp"

#include "chain/esplora_client.hpp"

#include "../chain/canned_http_server.hpp"

#include <gtest/gtest.h>

#include <mutex>

namespace ln {
namespace {

TEST(NodeFundingLookup, ABlocksTxidsAreFetchedOncePerBlock) {
    const std::string hash(64, 'a');
    const std::string txid(64, 'b');
    std::vector<std::string> asked;
    std::mutex asked_mutex;
    test::CannedHttpServer server([&](const std::string& line, const std::string&) {
        std::lock_guard lock(asked_mutex);
        asked.push_back(line);
        if (line == "GET /block-height/400 HTTP/1.1") return test::CannedAnswer{200, hash};
        if (line == "GET /block/" + hash + "/txids HTTP/1.1")
            return test::CannedAnswer{200, "[\"" + txid + "\"]"};
        return test::CannedAnswer{404, "not found"};
    });
    auto lookup = esplora_funding_lookup(
        std::make_shared<chain::EsploraClient>(chain::EsploraClient::create(server.url()).value()));
    // Each names a transaction the block does not have: the lookup ends at the txid list.
    for (const std::uint32_t tx : {5u, 6u, 7u}) {
        auto found = lookup((std::uint64_t{400} << 40) | (std::uint64_t{tx} << 16));
        ASSERT_FALSE(found);
        EXPECT_NE(found.error().message.find("the block has no such transaction"), std::string::npos);
    }
    std::lock_guard lock(asked_mutex);
    EXPECT_EQ(asked, (std::vector<std::string>{"GET /block-height/400 HTTP/1.1",
                                               "GET /block/" + hash + "/txids HTTP/1.1"}));
}

}  // namespace
}  // namespace ln
