/*
 * Tests how node data becomes the rows and totals that the window shows. The first tests call
 * channel_row and payment_row directly on hand-made input. The fixture test scripts a whole fake
 * node, starts it through the command queue and moves the manual clock to a refresh, then reads
 * the worker's snapshot. The last test covers the hex text form of channel ids, which the rows use
 * as their channel_id.
 */
#include "encoding/hex.hpp"
#include "node_manager/snapshot_refresh.hpp"
#include "node_manager/user_channel_id.hpp"
#include "storage/seed_vault.hpp"
#include "worker_fixture.hpp"

namespace korvalt::testing {
namespace {

using namespace std::chrono_literals;

TEST(SnapshotRows, ChannelAmountsAndMissingConfirmationData) {
    const ChannelRow row = channel_row(NodeChannel{
        .user_channel_id = {0x1, 0xabc},
        .counterparty = fake_key(3),
        .value_sats = 100000,
        .outbound_capacity_msat = 1999,
        .inbound_capacity_msat = 98'000'999,
        .confirmations = std::nullopt,
        .confirmations_required = std::nullopt,
        .is_usable = false,
        .is_announced = true,
    });
    // The id is two 64-bit halves printed high half first, each padded to 16 digits: 0x1 and 0xabc
    // give 32 digits in all.
    EXPECT_EQ(row.channel_id, "00000000000000010000000000000abc");
    EXPECT_EQ(row.counterparty_node_id, ln::hex::encode(fake_key(3).bytes()));
    EXPECT_EQ(row.capacity_sats, 100000u);
    // Millisatoshis are cut down to whole satoshis, not rounded to nearest: 1999 / 1000 gives 1,
    // and 98,000,999 / 1000 gives 98,000.
    EXPECT_EQ(row.local_balance_sats, 1u);
    EXPECT_EQ(row.remote_balance_sats, 98000u);
    EXPECT_EQ(row.confirmations, 0u);
    // The two missing values fall back differently: no confirmation count reads as 0, while no
    // required count reads as 6. A new channel therefore shows as 0 of 6, not as already
    // confirmed.
    EXPECT_EQ(row.confirmations_required, 6u);
    EXPECT_FALSE(row.is_usable);
    EXPECT_TRUE(row.is_public);
}

TEST(SnapshotRows, PaymentKindsAmountsAndFees) {
    struct Case {
        PaymentKind kind;
        PaymentDirection direction;
        PaymentRowKind expected;
    };
    // Direction matters as much as kind: on-chain payments keep their own pair of row kinds, and
    // the Lightning kinds listed collapse into sent or received.
    const Case cases[] = {
        {PaymentKind::Onchain, PaymentDirection::Inbound, PaymentRowKind::OnchainReceived},
        {PaymentKind::Onchain, PaymentDirection::Outbound, PaymentRowKind::OnchainSent},
        {PaymentKind::Spontaneous, PaymentDirection::Outbound, PaymentRowKind::LightningSent},
        {PaymentKind::Bolt11, PaymentDirection::Inbound, PaymentRowKind::LightningReceived},
        {PaymentKind::Bolt11JitChannel, PaymentDirection::Inbound, PaymentRowKind::LightningReceived},
        {PaymentKind::Bolt12Offer, PaymentDirection::Outbound, PaymentRowKind::LightningSent},
        {PaymentKind::Bolt12Refund, PaymentDirection::Inbound, PaymentRowKind::LightningReceived},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(payment_row(NodePayment{.kind = c.kind, .direction = c.direction}).kind, c.expected);
    }

    const PaymentRow bare = payment_row(NodePayment{.id = {0xff}, .state = PaymentState::Failed});
    // The initialiser sets the first byte and leaves the other 31 at zero, hence "ff" and 62
    // zeros.
    EXPECT_EQ(bare.payment_id, "ff" + std::string(62, '0'));
    EXPECT_EQ(bare.amount_sats, 0u);
    // An unknown fee stays empty, unlike the missing amount above, which becomes 0. The window can
    // thus tell "no fee known" from "no fee paid".
    EXPECT_EQ(bare.fee_sats, std::nullopt);
    EXPECT_EQ(bare.description, std::nullopt);
    EXPECT_EQ(bare.status, PaymentRowStatus::Failed);

    const UtcTime paid_at(std::chrono::seconds(1'650'000'000));
    const PaymentRow full = payment_row(NodePayment{.state = PaymentState::Succeeded, .amount_msat = 12'345'678,
                                                    .fee_paid_msat = 1999, .description = "кофе", .created_at = paid_at});
    // The same cutting down applies to payments: 12,345,678 msat becomes 12,345 sats, and a fee of
    // 1999 msat becomes 1.
    EXPECT_EQ(full.amount_sats, 12345u);
    EXPECT_EQ(full.fee_sats, 1u);
    EXPECT_EQ(full.description, "кофе");
    EXPECT_EQ(full.timestamp, paid_at);
    EXPECT_EQ(full.status, PaymentRowStatus::Succeeded);
}

class SnapshotRefresh : public WorkerFixture {};

TEST_F(SnapshotRefresh, FillsEveryNodeFieldAndKeepsTheReceiveAddress) {
    // Uses up the work due at time zero, so that the 30 s step further down is what brings the
    // refresh under test.
    settle();
    ASSERT_TRUE(SeedVault::seal(dir.path(), "abandon abandon abandon abandon abandon abandon abandon abandon "
                                            "abandon abandon abandon about",
                                "pw"));
    script->balances = {.onchain_total_sats = std::nullopt,
                        .onchain_unconfirmed_sats = 2500,
                        .lightning_total_sats = 9000,
                        .claimable_on_close_sats = 700};
    // The mix is deliberate: two usable channels, one that is not usable, and one that is closing
    // with 700 sats still to come back.
    script->channels = {
        NodeChannel{.counterparty = fake_key(2), .outbound_capacity_msat = 1999, .is_usable = true},
        NodeChannel{.counterparty = fake_key(3), .outbound_capacity_msat = 5'000'000, .is_usable = false},
        NodeChannel{.counterparty = fake_key(4), .outbound_capacity_msat = 3'000'999, .is_usable = true},
        NodeChannel{.counterparty = fake_key(6),
                    .closing = ClosingWait{ClosingWait::Kind::TimeLock, 700, 143},
                    .claimable_on_close_sats = 700},
    };
    const UtcTime t(std::chrono::seconds(1'600'000'000));
    // Given out of time order, with ids numbered by age, so that the sorted result can be
    // recognised by its first byte.
    script->payments = {
        NodePayment{.id = {3}, .created_at = t + 20s},
        NodePayment{.id = {1}, .created_at = t},
        NodePayment{.id = {2}, .created_at = t + 10s},
    };
    script->peers = {NodePeer{.node_id = fake_key(2), .is_connected = true},
                     NodePeer{.node_id = fake_key(5), .is_connected = false}};
    script->long_absence = LongAbsence{1'100, 2'016};
    commands.send(NodeCommand::Start{ln::SecureString("pw")});
    settle();
    // Asked for before the refresh, because the test must show that rebuilding the snapshot does
    // not wipe an address that came from a command.
    commands.send(NodeCommand::NewAddress{});
    settle();
    // Thirty seconds brings the next refresh tick, and settle then runs it.
    clock->advance(30s);
    settle();

    const NodeSnapshot s = worker->snapshot();
    EXPECT_EQ(s.status, NodeStatus::running());
    EXPECT_EQ(s.node_id, ln::hex::encode(fake_key(1).bytes()));
    // 1999 msat gives 1 and 3,000,999 msat gives 3000, so 3001. Adding first and rounding once
    // would give 3002, which would disagree with the rows shown. The 5000 sats of the unusable
    // channel are left out.
    EXPECT_EQ(s.lightning_spendable_sats, 1u + 3000u);  // usable channels only, each rounded down
    // A closed channel's money on its way back stays Lightning money until the wallet holds it.
    EXPECT_EQ(s.lightning_total_sats, 9000u + 700u);
    EXPECT_EQ(s.onchain_total_sats, 0u);  // the wallet could not say
    EXPECT_EQ(s.onchain_unconfirmed_sats, 2500u);
    ASSERT_EQ(s.channels.size(), 4u);
    EXPECT_EQ(s.channels[1].local_balance_sats, 5000u);  // listed with its capacity all the same
    EXPECT_FALSE(s.channels[0].closing);
    // The closing details and the amount to come back pass through unchanged, so the window can
    // show what the wait is for.
    EXPECT_EQ(s.channels[3].closing, (ClosingWait{ClosingWait::Kind::TimeLock, 700, 143}));
    EXPECT_EQ(s.channels[3].claimable_on_close_sats, 700u);
    ASSERT_EQ(s.payments.size(), 3u);
    EXPECT_EQ(s.payments[0].payment_id.substr(0, 2), "01");  // oldest first
    EXPECT_EQ(s.payments[2].payment_id.substr(0, 2), "03");
    EXPECT_EQ(s.peers, (std::vector<PeerRow>{{true}, {false}}));
    EXPECT_EQ(s.onchain_address, "bcrt1qfakeaddress");
    // The clock has not moved since the refresh, so this shows that the refresh itself stamped the
    // time.
    EXPECT_EQ(s.last_sync, clock->utc_now());
    EXPECT_EQ(s.long_absence, (LongAbsence{1'100, 2'016}));
}

TEST(UserChannelIdText, ReadsAndWritesHex) {
    struct Case {
        std::string text;
        std::optional<UserChannelId> id;
        std::string error;
    };
    // Empty text reads as zero, upper case is accepted, and values up to 128 bits fit. Signs and
    // spaces are refused, so a caller that wants to allow surrounding blanks has to trim first.
    const Case cases[] = {
        {"000", UserChannelId{0, 0}, ""},
        {"", UserChannelId{0, 0}, ""},
        {"2A", UserChannelId{0, 42}, ""},
        {"ffffffffffffffffffffffffffffffff", UserChannelId{~0ull, ~0ull}, ""},
        {"0001ffffffffffffffffffffffffffffffff", std::nullopt, "number too large to fit in target type"},
        {"10000000000000000000000000000000" "0", std::nullopt, "number too large to fit in target type"},
        {"ggg", std::nullopt, "invalid digit found in string"},
        {"+1", std::nullopt, "invalid digit found in string"},
        {" 1", std::nullopt, "invalid digit found in string"},
    };
    for (const auto& c : cases) {
        const auto parsed = UserChannelId::parse_hex(c.text);
        if (c.id) {
            ASSERT_TRUE(parsed) << c.text;
            EXPECT_EQ(*parsed, *c.id) << c.text;
            // A round trip compares ids and not text, since "2A" is written back in lower case and
            // padded to full width.
            EXPECT_EQ(UserChannelId::parse_hex(parsed->to_hex()), *c.id);
        } else {
            ASSERT_FALSE(parsed) << c.text;
            EXPECT_EQ(parsed.error().message, c.error) << c.text;
        }
    }
    EXPECT_EQ((UserChannelId{0x0123456789abcdef, 0xfedcba9876543210}).to_hex(), "0123456789abcdeffedcba9876543210");
}

}  // namespace
}  // namespace korvalt::testing
