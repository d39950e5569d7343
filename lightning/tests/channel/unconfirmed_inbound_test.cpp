// Our channel manager facing peers that open channels they never mean to fund: each peer is the
// channel machine driven as an opener would drive it, and the chain is one the test writes.
// What must hold: opens past the limits are refused with nothing kept, a funding that pays
// something else or never confirms is forgotten with nothing of ours broadcast, and refused or
// abandoned opens take no wallet scripts nor key indexes.
#include "../store/temp_folder.hpp"
#include "channel_pair.hpp"

#include "bitcoin/network.hpp"
#include "node/channel_manager.hpp"
#include "channel/open_limits.hpp"
#include "store/node_store.hpp"

#include <gtest/gtest.h>
#include <asio/io_context.hpp>

#include <map>

namespace {

using namespace ln;
using namespace ln::channel;
using channel::test::key_of;

//! A chain the test writes: which transactions are in which block, the tip; it keeps what we
//! broadcast and counts the close scripts the wallet hands out.
class WrittenChain final : public ChainAccess {
public:
    std::uint32_t tip = 500;
    //! Transactions in blocks, by the txid the chain knows them under, with their height.
    std::map<bitcoin::Hash256, std::pair<bitcoin::Transaction, std::uint32_t>> blocks;
    std::vector<bitcoin::Transaction> broadcasts;
    std::uint32_t close_scripts_handed_out = 0;

    Result<FundingTx> fund(const bitcoin::Script&, std::uint64_t) override { return fail("no funds"); }
    void release_funding(const bitcoin::Hash256&) override {}
    std::vector<bitcoin::Hash256> reserved_fundings() override { return {}; }
    Result<void> broadcast(const bitcoin::Transaction& tx, bool) override {
        broadcasts.push_back(tx);
        return {};
    }
    Result<bitcoin::Script> new_close_script() override {
        ++close_scripts_handed_out;
        return bitcoin::p2wpkh_script(key_of(static_cast<std::uint8_t>(100 + close_scripts_handed_out)));
    }
    Result<std::uint32_t> feerate_per_kw() override { return 2500; }
    Result<std::uint32_t> tip_height() override { return tip; }
    Result<TxDepth> output_depth(const bitcoin::Hash256& txid, std::uint32_t vout,
                                 const bitcoin::Script& script, std::uint64_t amount_sat) override {
        auto depth = tx_depth(txid);
        auto it = blocks.find(txid);
        if (it == blocks.end()) return depth;
        const auto& outputs = it->second.first.outputs;
        if (vout >= outputs.size() || outputs[vout].value != amount_sat ||
            outputs[vout].script_pubkey != script)
            depth->wrong_output = "output " + std::to_string(vout) + " pays another script or amount";
        depth->short_channel_id = (std::uint64_t{it->second.second} << 40) | vout;
        return depth;
    }
    Result<TxDepth> tx_depth(const bitcoin::Hash256& txid) override {
        TxDepth depth;
        if (auto it = blocks.find(txid); it != blocks.end())
            depth.confirmations = tip - it->second.second + 1;
        return depth;
    }
    Result<std::optional<OutputSpend>> spend_of(const bitcoin::OutPoint&) override {
        return std::optional<OutputSpend>{};
    }
    Result<bitcoin::Transaction> transaction(const bitcoin::Hash256&) override { return fail("not kept"); }
    Result<bitcoin::Script> new_sweep_script() override { return bitcoin::p2wpkh_script(key_of(99)); }
    Result<bitcoin::Transaction> add_fee_inputs(bitcoin::Transaction, std::uint64_t, std::size_t,
                                                std::uint32_t, std::uint64_t) override {
        return fail("no funds");
    }
    void wallet_changed() override {}
};

//! Our node: its store, its channel manager, and what it sent to each peer.
struct OurNode {
    ln::test::TempFolder folder;
    store::NodeStore store = store::NodeStore::open(folder.path()).value();
    WrittenChain chain;
    peer::PeerDirectory directory;
    asio::io_context io;
    std::unique_ptr<ChannelManager> manager;
    std::map<crypto::PublicKey, std::vector<std::vector<std::uint8_t>>> sent;

    OurNode() { restart(); }

    //! A new manager from what the store holds (the connections stay).
    void restart() {
        manager = std::make_unique<ChannelManager>(
            ChannelKeyRoot::from_master(channel::test::master_of(0x0c), Network::Regtest).value(),
            bitcoin::genesis_hash(Network::Regtest), store, chain, directory, nullptr);
        EXPECT_TRUE(manager->load());
        manager->set_block_height(chain.tip);
    }

    void connect(const crypto::PublicKey& peer) {
        peer::PeerConnected c;
        c.node_id = peer;
        c.connection = directory.next_connection_id();
        c.negotiated = wire::our_init_features();
        directory.add(
            c, io.get_executor(),
            [this, peer](std::vector<std::uint8_t> bytes) { sent[peer].push_back(std::move(bytes)); },
            [](std::string) {});
        manager->on_connected(c);
    }

    void disconnect(const crypto::PublicKey& peer) {
        auto connection = directory.find(peer);
        ASSERT_TRUE(connection);
        directory.remove(peer, connection->connection);
        manager->on_disconnected(peer::PeerDisconnected{peer, connection->connection, "gone", false});
    }

    //! The messages we sent to `peer` since the last call.
    std::vector<wire::Message> take_sent(const crypto::PublicKey& peer) {
        io.restart();
        io.poll();
        std::vector<wire::Message> out;
        for (auto& bytes : std::exchange(sent[peer], {}))
            if (auto m = wire::decode_message(bytes)) out.push_back(std::move(*m));
        return out;
    }

    void poll_at(std::uint32_t height) {
        chain.tip = height;
        manager->poll_chain();
    }

    std::size_t stored_channels() { return store.load_channels().value().size(); }
};

template <class T>
const T* find_message(const std::vector<wire::Message>& messages) {
    for (const auto& m : messages)
        if (const auto* wanted = std::get_if<T>(&m)) return wanted;
    return nullptr;
}

//! A peer opening channels to us: each open is the channel machine as an opener drives it, with
//! keys of its own.
class Opener {
public:
    Opener(OurNode& node, std::uint8_t fill)
        : node_(node),
          key_(crypto::PrivateKey::from_bytes(std::vector<std::uint8_t>(32, fill)).value()),
          fill_(fill) {
        node_.connect(id());
    }

    crypto::PublicKey id() const { return key_.public_key(); }

    struct Open {
        channel::test::Peer side;
        bool accepted = false;
        std::string refusal;
    };

    //! Sends open_channel; the open is accepted when we answer with accept_channel.
    Open& open(std::uint64_t funding_sat = 100'000, std::uint64_t push_msat = 0,
               Network chain = Network::Regtest) {
        const auto index = static_cast<std::uint32_t>(opens_.size());
        opens_.push_back({channel::test::make_side("opener", fill_, index), false, {}});
        Open& o = opens_.back();
        OpenRequest request;
        request.temporary_channel_id.fill(static_cast<std::uint8_t>(index + 1));
        request.temporary_channel_id[0] = fill_;
        request.peer = key_of(1);
        request.chain_hash = bitcoin::genesis_hash(chain);
        request.funding_sat = funding_sat;
        request.push_msat = push_msat;
        request.close_script = bitcoin::p2wpkh_script(key_of(7));
        auto opened = open_channel(request, o.side.ctx());
        EXPECT_TRUE(opened) << (opened ? "" : opened.error().message);
        if (!opened) return o;
        o.side.state = std::move(opened->first);
        o.side.apply(std::move(opened->second));
        deliver(o);
        for (const auto& reply : node_.take_sent(id())) {
            if (std::holds_alternative<wire::AcceptChannel>(reply)) o.accepted = true;
            if (const auto* error = std::get_if<wire::ErrorMessage>(&reply))
                o.refusal.assign(error->data.begin(), error->data.end());
            o.side.apply(on_message(o.side.state, o.side.ctx(), reply));
        }
        return o;
    }

    //! Funds an accepted open with a transaction paying the channel (never broadcast) and sends
    //! funding_created; true once our funding_signed came back.
    bool fund(Open& o) {
        const auto script = funding_output_script(o.side.state, o.side.keys);
        o.side.apply(funding_ready(o.side.state, o.side.ctx(),
                                   channel::test::funding_tx_for(script, o.side.state.funding_sat), 1));
        deliver(o);
        bool signed_back = false;
        for (const auto& reply : node_.take_sent(id())) {
            signed_back = signed_back || std::holds_alternative<wire::FundingSigned>(reply);
            o.side.apply(on_message(o.side.state, o.side.ctx(), reply));
        }
        return signed_back;
    }

    //! An open accepted and funded: our side waits for the funding.
    Open& funded_open(std::uint64_t push_msat = 0) {
        Open& o = open(100'000, push_msat);
        EXPECT_TRUE(o.accepted) << o.refusal;
        EXPECT_TRUE(fund(o));
        return o;
    }

    //! The peer fails the channel with an `error`.
    void send_error(Open& o) {
        wire::ErrorMessage error;
        error.channel_id = o.side.state.channel_id;
        const std::string why = "never mind";
        error.data.assign(why.begin(), why.end());
        node_.manager->on_message(peer::PeerMessage{id(), directory_connection(), wire::ErrorMessage::TYPE,
                                                    error.encode().value()});
    }

private:
    peer::ConnectionId directory_connection() const { return node_.directory.find(id())->connection; }

    void deliver(Open& o) {
        for (auto& bytes : std::exchange(o.side.outbox, {})) {
            const auto type = static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
            node_.manager->on_message(
                peer::PeerMessage{id(), directory_connection(), type, std::move(bytes)});
        }
    }

    OurNode& node_;
    crypto::PrivateKey key_;
    std::uint8_t fill_;
    std::deque<Open> opens_;
};

//! Our copy of the channel the peer opened as `o`.
const ChannelState* our_side_of(const OurNode& node, const Opener::Open& o) {
    for (const auto& c : node.manager->list())
        if (c.channel_id == o.side.state.channel_id) return node.manager->channel_state(c.user_channel_id);
    return nullptr;
}

bitcoin::Transaction funding_of(const Opener::Open& o) {
    return bitcoin::Transaction::parse(o.side.state.funding_tx).value();
}

TEST(UnconfirmedInbound, OpensPastThePerPeerAndTotalLimitsAreRefused) {
    OurNode node;
    Opener mallory(node, 0x31);
    auto& first = mallory.funded_open();
    mallory.funded_open();
    const auto stored = node.stored_channels();
    EXPECT_EQ(stored, 2u);

    // The first two wait for their funding (stored, and counted): the third is refused.
    auto& third = mallory.open();
    EXPECT_FALSE(third.accepted);
    EXPECT_NE(third.refusal.find("not confirmed"), std::string::npos) << third.refusal;
    EXPECT_EQ(node.manager->list().size(), 2u);
    EXPECT_EQ(node.stored_channels(), stored);

    // Once the first funding confirms, four more peers with two each and a fifth with one fill
    // the limit of all peers together: a newcomer is refused.
    const auto tx = funding_of(first);
    node.chain.blocks[tx.txid()] = {tx, 501};
    node.poll_at(501);
    std::vector<std::unique_ptr<Opener>> others;
    for (std::uint8_t fill = 0x41; fill <= 0x45; ++fill) {
        others.push_back(std::make_unique<Opener>(node, fill));
        others.back()->funded_open();
        if (fill != 0x45) others.back()->funded_open();
    }
    const auto list = node.manager->list();
    ASSERT_EQ(std::count_if(list.begin(), list.end(),
                            [](const auto& c) { return c.confirmations.value_or(0) == 0; }),
              static_cast<long>(MAX_UNCONFIRMED_INBOUND_TOTAL));
    Opener late(node, 0x51);
    auto& refused = late.open();
    EXPECT_FALSE(refused.accepted);
    EXPECT_NE(refused.refusal.find("too many"), std::string::npos) << refused.refusal;

    // A peer whose channel confirmed is held to its own limit only: its confirmed channel no
    // longer counts, its unconfirmed ones do.
    EXPECT_TRUE(mallory.open().accepted);
    EXPECT_FALSE(mallory.open().accepted);
}

TEST(UnconfirmedInbound, AFundingPayingSomethingElseIsForgottenWithNothingBroadcast) {
    for (const bool failed_first : {false, true}) {
        SCOPED_TRACE(failed_first ? "the peer failed the channel first" : "waiting for the funding");
        OurNode node;
        Opener mallory(node, 0x31);
        auto& o = mallory.funded_open();
        if (failed_first) mallory.send_error(o);
        (void)node.take_sent(mallory.id());
        // The outpoint the peer named is in a block, paying someone else.
        const auto funding = funding_of(o);
        auto elsewhere = funding;
        elsewhere.outputs[1].script_pubkey = bitcoin::p2wpkh_script(key_of(5));
        node.chain.blocks[funding.txid()] = {elsewhere, 501};
        for (std::uint32_t height = 501; height <= 510; ++height) node.poll_at(height);

        EXPECT_TRUE(node.chain.broadcasts.empty());
        EXPECT_TRUE(node.manager->list().empty());
        EXPECT_EQ(node.stored_channels(), 0u);
        if (!failed_first) {
            EXPECT_TRUE(find_message<wire::ErrorMessage>(node.take_sent(mallory.id())));
        }
    }
}

TEST(UnconfirmedInbound, ACommitmentStoredForAnUnconfirmedFundingIsNotSentAgain) {
    OurNode node;
    Opener mallory(node, 0x31);
    auto& o = mallory.funded_open();
    // What an earlier version stored when it took such a channel to the chain: our commitment,
    // waiting to be seen.
    ChannelState stored = *our_side_of(node, o);
    stored.phase = Phase::OnChain;
    stored.failure = "the peer sent an error";
    stored.onchain = OnchainClose{};
    stored.onchain->spending_tx = funding_of(o).serialize();
    stored.onchain->spending_txid = funding_of(o).txid();
    store::ChannelRecord record;
    record.user_channel_id.assign(stored.user_channel_id.begin(), stored.user_channel_id.end());
    record.channel_id.assign(stored.channel_id.begin(), stored.channel_id.end());
    record.peer.assign(stored.peer.bytes().begin(), stored.peer.bytes().end());
    record.key_index = stored.key_index;
    const auto bytes = serialize_state(stored);
    record.state.assign(bytes.begin(), bytes.end());
    ASSERT_TRUE(node.store.save_channel(record));
    node.restart();

    node.poll_at(501);
    EXPECT_TRUE(node.chain.broadcasts.empty()) << "sent again while the funding is nowhere";
    const auto funding = funding_of(o);
    auto elsewhere = funding;
    elsewhere.outputs[1].value -= 1;
    node.chain.blocks[funding.txid()] = {elsewhere, 502};
    node.poll_at(502);
    EXPECT_TRUE(node.chain.broadcasts.empty());
    EXPECT_TRUE(node.manager->list().empty());
    EXPECT_EQ(node.stored_channels(), 0u);
}

TEST(UnconfirmedInbound, AFundingThatNeverConfirmsIsForgottenAtTheTimeoutWithNothingBroadcast) {
    OurNode node;
    Opener mallory(node, 0x31);
    mallory.funded_open();
    auto& failed = mallory.funded_open();
    mallory.send_error(failed);

    node.poll_at(500 + FUNDING_TIMEOUT_BLOCKS - 1);
    EXPECT_EQ(node.manager->list().size(), 2u);
    node.poll_at(500 + FUNDING_TIMEOUT_BLOCKS);
    EXPECT_TRUE(node.manager->list().empty());
    EXPECT_EQ(node.stored_channels(), 0u);
    EXPECT_TRUE(node.chain.broadcasts.empty());
    // Their places are free again, and after a restart the next channels take the close
    // scripts the forgotten ones never used.
    node.restart();
    mallory.funded_open();
    mallory.funded_open();
    EXPECT_EQ(node.chain.close_scripts_handed_out, 2u);
}

TEST(UnconfirmedInbound, OpensWaitForTheChainTipTheFundingTimeoutCountsFrom) {
    OurNode node;
    node.manager->set_block_height(0);  // a wallet never synced, before the first poll
    Opener mallory(node, 0x31);
    auto& early = mallory.open();
    EXPECT_FALSE(early.accepted);
    EXPECT_TRUE(node.manager->list().empty());

    // Once the tip is known an open counts its timeout from there.
    node.poll_at(800'000);
    mallory.funded_open();
    node.poll_at(800'000 + FUNDING_TIMEOUT_BLOCKS - 1);
    EXPECT_EQ(node.manager->list().size(), 1u);
}

TEST(UnconfirmedInbound, AChannelFailedBeforeItsFundingConfirmedGoesToTheChainOnlyForWhatIsOurs) {
    struct Case {
        const char* name;
        std::uint64_t push_msat;
        bool goes_onchain;
    };
    for (const auto& c :
         {Case{"nothing of ours", 0, false}, Case{"the peer pushed us 20 000 sat", 20'000'000, true}}) {
        SCOPED_TRACE(c.name);
        OurNode node;
        Opener mallory(node, 0x31);
        auto& o = mallory.funded_open(c.push_msat);
        mallory.send_error(o);
        node.poll_at(501);
        EXPECT_TRUE(node.chain.broadcasts.empty()) << "a commitment spending a funding not on the chain";

        const auto funding = funding_of(o);
        node.chain.blocks[funding.txid()] = {funding, 502};
        node.poll_at(502);
        node.poll_at(503);
        if (c.goes_onchain) {
            ASSERT_FALSE(node.chain.broadcasts.empty());
            EXPECT_EQ(node.chain.broadcasts[0].inputs.at(0).prevout.txid, funding.txid());
        } else {
            EXPECT_TRUE(node.chain.broadcasts.empty());
            EXPECT_TRUE(node.manager->list().empty());
        }
    }
}

TEST(UnconfirmedInbound, RefusedAndAbandonedOpensTakeNoWalletScriptNorKeyIndex) {
    OurNode node;
    Opener mallory(node, 0x31);
    mallory.funded_open();
    mallory.funded_open();
    const auto handed_out = node.chain.close_scripts_handed_out;
    EXPECT_EQ(handed_out, 2u);

    // Refused past the limit, and refused for its own terms (another chain).
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(mallory.open().accepted);
    Opener other(node, 0x32);
    EXPECT_FALSE(other.open(100'000, 0, Network::Testnet).accepted);
    EXPECT_EQ(node.chain.close_scripts_handed_out, handed_out);

    // The next accepted open takes the key index right after the two in use.
    auto& accepted = other.open();
    ASSERT_TRUE(accepted.accepted) << accepted.refusal;
    const auto* ours = our_side_of(node, accepted);
    ASSERT_TRUE(ours);
    EXPECT_EQ(ours->key_index, 2u);

    // Opens abandoned before their funding leave their script to the next one.
    for (int i = 0; i < 3; ++i) {
        node.disconnect(other.id());
        node.connect(other.id());
        EXPECT_TRUE(other.open().accepted);
    }
    EXPECT_EQ(node.chain.close_scripts_handed_out, handed_out + 1);
}

}  // namespace
