// A node's gossip answers on a real connection: a channel peer's gossip (its channel_update
// right after channel_ready, say) is taken and keeps the link up, and queries get their replies.
#include "lightning/node.hpp"
#include "wire/features.hpp"
#include "wire/messages.hpp"

#include "../peer/free_port.hpp"
#include "../peer/raw_peer.hpp"
#include "../store/temp_folder.hpp"

#include <gtest/gtest.h>

namespace ln {
namespace {

crypto::Bytes32 chain(std::uint8_t fill) {
    crypto::Bytes32 hash;
    hash.fill(fill);
    return hash;
}

// A real node and a raw peer: gossip the peer sends is taken, and its queries come back answered
// on the same connection, which stays up (a ping still gets its pong).
TEST(NodeGossipAnswers, ANodeAnswersQueriesAndKeepsGossipingPeers) {
    test::TempFolder dir;
    const auto port = test::free_port();
    Builder builder;
    builder.set_network(Network::Regtest)
        .set_storage_dir(dir.path())
        .set_listening_addresses({"127.0.0.1:" + std::to_string(port)})
        .set_entropy_bip39_mnemonic(SecureString(std::string_view(
            "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about")))
        .set_chain_source_esplora("http://127.0.0.1:9");
    auto node = builder.build().value();
    ASSERT_TRUE(node->start());

    test::RawPeer peer({asio::ip::make_address("127.0.0.1"), port});
    wire::Init init;
    init.features = wire::our_init_features().to_bytes();
    ASSERT_TRUE(peer.connect_with_init(crypto::PrivateKey::generate(), node->node_id(), init));

    wire::ChannelUpdate update;  // a private channel's update, as sent after channel_ready
    update.chain_hash = chain(1);
    update.htlc_maximum_msat = 1000;
    update.message_flags = 1;
    peer.send(update);
    wire::GossipTimestampFilter filter;
    filter.chain_hash = chain(1);
    filter.timestamp_range = 0xFFFFFFFF;
    peer.send(filter);
    wire::QueryChannelRange range;
    range.chain_hash = chain(1);
    range.first_blocknum = 100;
    range.number_of_blocks = 50;
    peer.send(range);
    const auto reply = peer.receive_until<wire::ReplyChannelRange>();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->first_blocknum, 100u);
    EXPECT_EQ(reply->sync_complete, 1);

    wire::QueryShortChannelIds ids;
    ids.chain_hash = chain(1);
    ids.encoded_short_ids = {0};
    peer.send(ids);
    const auto end = peer.receive_until<wire::ReplyShortChannelIdsEnd>();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->full_information, 0);

    peer.send(wire::Ping{.num_pong_bytes = 4});
    EXPECT_TRUE(peer.receive_until<wire::Pong>());
    node->stop();
}

}  // namespace
}  // namespace ln
