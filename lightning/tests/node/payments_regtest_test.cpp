// Two of our nodes pay each other over a channel on the regtest chain: fixed and any-amount
// invoices both ways, many at once, and every refusal a user can meet, from the sender's checks
// and from the payee.
#include "regtest_nodes.hpp"

#include "encoding/hex.hpp"

#include <thread>

namespace ln {
namespace {

using namespace std::chrono_literals;

// A BOLT 11 example invoice: valid, for mainnet.
constexpr const char* MAINNET_INVOICE =
    "lnbc1pvjluezsp5zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zygspp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsyqcyq"
    "5rqwzqfqypqdpl2pkx2ctnv5sxxmmwwd5kgetjypeh2ursdae8g6twvus8g6rfwvs8qun0dfjkxaq9qrsgq357wnc5r2ueh7ck6q93dj32dlqn"
    "ls087fxdwk8qakdyafkq3yap9us6v52vjjsrvywa6rt52cm9r9zqt8r2t7mlcwspyetp5h2tztugp9lfyql";

constexpr std::uint64_t CHANNEL_SATS = 500'000;

class PaymentsOnRegtest : public test::NodesOnRegtest {
protected:
    //! Alice opens a channel to Bob with `push_msat` on Bob's side and both see it usable.
    void open_channel(std::uint64_t push_msat) { open_usable_channel(CHANNEL_SATS, push_msat); }

    static std::string invoice(test::TestNode& n, std::optional<std::uint64_t> msat, const std::string& what,
                               std::uint32_t expiry = 3600) {
        auto text = n->bolt11_receive(msat, what, expiry);
        EXPECT_TRUE(text) << text.error().message;
        return text.value_or("");
    }

    static std::optional<PaymentDetails> settled(test::TestNode& n, const std::array<std::uint8_t, 32>& id,
                                                 PaymentDirection direction) {
        return test::settled_payment(*n.node, id, direction);
    }

    static std::string refusal(test::TestNode& n, const std::string& text, std::optional<std::uint64_t> msat = {}) {
        auto paid = n->bolt11_send(text, msat);
        return paid ? "(paid)" : paid.error().message;
    }

    //! Both sides' balances make up the channel once nothing is in flight.
    void expect_channel_adds_up() {
        EXPECT_TRUE(test::eventually(
            [&] {
                auto a = channel_when(alice, [](const auto&) { return true; });
                auto b = channel_when(bob, [](const auto&) { return true; });
                return a && b && a->balance_msat + b->balance_msat == CHANNEL_SATS * 1000;
            },
            10s));
    }
};

TEST_F(PaymentsOnRegtest, PayBothWaysManyTimes) {
    open_channel(100'000'000);

    // A fixed invoice of Bob's, paid by Alice: both records say so, with Bob's description.
    const auto coffee = invoice(bob, 12'345'000, "Кофе и круассан");
    auto id = alice->bolt11_send(coffee);
    ASSERT_TRUE(id) << id.error().message;
    auto paid = settled(alice, *id, PaymentDirection::Outbound);
    ASSERT_TRUE(paid);
    EXPECT_EQ(paid->status, PaymentStatus::Succeeded) << paid->failure_reason.value_or("");
    EXPECT_EQ(paid->amount_msat, 12'345'000u);
    EXPECT_EQ(paid->fee_paid_msat, 0u);
    ASSERT_TRUE(paid->preimage);
    EXPECT_EQ(paid->description, "Кофе и круассан");
    auto received = settled(bob, *id, PaymentDirection::Inbound);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->status, PaymentStatus::Succeeded);
    EXPECT_EQ(received->amount_msat, 12'345'000u);
    EXPECT_EQ(received->description, "Кофе и круассан");
    EXPECT_EQ(refusal(alice, coffee), "the invoice is already paid");

    // Any-amount invoices both ways, ten each, all sent before any settles.
    std::vector<std::array<std::uint8_t, 32>> to_bob, to_alice;
    for (int i = 0; i < 10; ++i) {
        auto a = alice->bolt11_send(invoice(bob, std::nullopt, std::to_string(1000 + i)), 1'000'000 + i);
        auto b = bob->bolt11_send(invoice(alice, std::nullopt, std::to_string(2000 + i)), 2'000'000 + i);
        ASSERT_TRUE(a) << a.error().message;
        ASSERT_TRUE(b) << b.error().message;
        to_bob.push_back(*a);
        to_alice.push_back(*b);
    }
    for (int i = 0; i < 10; ++i) {
        auto a = settled(alice, to_bob[i], PaymentDirection::Outbound);
        auto b = settled(bob, to_alice[i], PaymentDirection::Outbound);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a->status, PaymentStatus::Succeeded) << a->failure_reason.value_or("");
        EXPECT_EQ(b->status, PaymentStatus::Succeeded) << b->failure_reason.value_or("");
        EXPECT_EQ(settled(alice, to_alice[i], PaymentDirection::Inbound)->amount_msat, 2'000'000u + i);
    }
    expect_channel_adds_up();
    auto bob_channel = channel_when(bob, [](const auto&) { return true; });
    EXPECT_EQ(bob_channel->balance_msat, 100'000'000u + 12'345'000u + 10 * 1'000'000u + 45 - 10 * 2'000'000u - 45);
}

TEST_F(PaymentsOnRegtest, RefusalsSayWhy) {
    open_channel(0);
    test::TestNode carol;
    start(carol);

    EXPECT_EQ(refusal(alice, MAINNET_INVOICE), "the invoice is for mainnet, this node is on regtest");
    EXPECT_EQ(refusal(alice, "lnbcrt1garbage").substr(0, 16), "invalid invoice:");
    const auto soon_gone = invoice(bob, 1'000, "short-lived", 1);
    std::this_thread::sleep_for(2100ms);
    EXPECT_EQ(refusal(alice, soon_gone), "the invoice has expired");
    const auto open_amount = invoice(bob, std::nullopt, "any");
    EXPECT_EQ(refusal(alice, open_amount), "the invoice has no amount: say how much to pay");
    EXPECT_EQ(refusal(alice, invoice(bob, 5'000, "five"), 4'999), "the amount of 4999 msat is below the invoice's 5000 msat");
    const auto too_much = refusal(alice, invoice(bob, 600'000'000, "too much"));
    EXPECT_EQ(too_much.find("no route: the amount is above what our channels can send ("), 0u) << too_much;
    // Nobody told Alice of any channel beyond her own.
    EXPECT_EQ(refusal(alice, invoice(carol, 1'000, "elsewhere")), "the network graph is not synced yet");
    EXPECT_EQ(refusal(alice, invoice(alice, 1'000, "mine")), "the invoice is this node's own");
    // Bob has nothing on his side of the channel yet.
    EXPECT_EQ(refusal(bob, invoice(alice, 1'000, "back")),
              "no route: the amount is above what our channels can send (0 sat spendable)");

    // More than twice the invoice's amount is refused by the payee, and the sender hears why.
    const auto twice = invoice(bob, 1'000'000, "twice");
    auto id = alice->bolt11_send(twice, 2'000'001);
    ASSERT_TRUE(id) << id.error().message;
    auto failed = settled(alice, *id, PaymentDirection::Outbound);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, PaymentStatus::Failed);
    EXPECT_EQ(failed->failure_reason.value_or(""),
              "the payee rejected the payment: incorrect or unknown payment details");
    // A failed payment may be tried again, and now it goes through.
    auto again = alice->bolt11_send(twice);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(settled(alice, *again, PaymentDirection::Outbound)->status, PaymentStatus::Succeeded);
    expect_channel_adds_up();
}

}  // namespace
}  // namespace ln
