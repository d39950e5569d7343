// Node::bolt11_receive: a real invoice from the node's own key, kept in its store across a restart.
#include "../store/temp_folder.hpp"
#include "bitcoin/bip39.hpp"
#include "invoice/invoice.hpp"
#include "lightning/node.hpp"
#include "store/node_store.hpp"

#include <gtest/gtest.h>

namespace {

using namespace ln;

// Runs one node through issuing invoices and then checks the results without it. The inner scope
// builds the node on a temporary folder, calls it before and after start, and lets only the
// invoice text and node id out. Afterwards the text is decoded on its own and the store is opened
// directly from the same folder, so the two can be compared by payment hash.
std::unique_ptr<Node> build_node(const std::filesystem::path& dir, const SecureString& mnemonic) {
    Builder builder;
    // Nothing listens on port 9 of loopback: the background sync fails quietly, which is all
    // creating invoices needs.
    builder.set_network(Network::Regtest)
        .set_storage_dir(dir)
        .set_entropy_bip39_mnemonic(SecureString(mnemonic.view()))
        .set_chain_source_esplora("http://127.0.0.1:9");
    return builder.build().value();
}

TEST(NodeReceive, SignsWithTheNodeKeyAndKeepsThePaymentInTheStore) {
    test::TempFolder dir;
    const SecureString mnemonic = bip39::generate_mnemonic(12).value();
    std::string text;
    crypto::PublicKey node_id;
    {
        auto node = build_node(dir.path(), mnemonic);
        // The arguments are valid, so only the missing start can cause this refusal.
        EXPECT_EQ(node->bolt11_receive(1000, "coffee", 600).error().message, "the node is not running");
        ASSERT_TRUE(node->start());
        node_id = node->node_id();
        auto created = node->bolt11_receive(2'500'000, "Кофе", 600);
        ASSERT_TRUE(created) << created.error().message;
        text = *created;
        auto any = node->bolt11_receive(std::nullopt, "tips", 3600);
        ASSERT_TRUE(any) << any.error().message;
        EXPECT_FALSE(invoice::decode(*any).value().amount_msat);
        EXPECT_EQ(node->bolt11_receive(1, std::string(640, 'a'), 60).error().message,
                  "the description is longer than 639 bytes");
        // The node is stopped and destroyed before the store is opened below, so the checks there
        // read what was saved, not the node's memory.
        node->stop();
    }

    const auto decoded = invoice::decode(text);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(decoded->network, Network::Regtest);
    EXPECT_EQ(decoded->amount_msat, 2'500'000u);
    EXPECT_EQ(decoded->description, "Кофе");
    EXPECT_EQ(decoded->expiry, 600u);
    EXPECT_EQ(decoded->payee, node_id);

    auto store = store::NodeStore::open(dir.path());
    ASSERT_TRUE(store) << store.error().message;
    const auto kept = store->find_inbound_payment(decoded->payment_hash);
    // Two layers: the outer result says whether the lookup worked, the inner optional whether a
    // payment was found.
    ASSERT_TRUE(kept && kept->has_value());
    EXPECT_EQ((*kept)->bolt11, text);
    EXPECT_EQ((*kept)->payment_secret, decoded->payment_secret);
    EXPECT_EQ((*kept)->amount_msat, 2'500'000u);
    EXPECT_EQ((*kept)->expiry_secs, 600u);
    // An unknown hash is a successful lookup with an empty optional, not an error.
    EXPECT_FALSE(store->find_inbound_payment(crypto::Bytes32{}).value().has_value());
}

}  // namespace
