// Fees that keep up with a busy chain, between two lnnodes on the regtest chain. The payee dies
// holding the preimage of the payer's HTLC; past the HTLC's expiry the payer force-closes. Then
// the chain gets busy: blocks take only transactions paying 30 sat/vB or more, and the estimates
// rise, twofold and then twentyfold. Our commitment (signed at the quiet rate) and each
// transaction after it must get into a block before the HTLC's deadline, through our anchor's
// child replaced at each block and HTLC transactions and sweeps paying what their deadline asks,
// never more than what they save. A node that dies between storing a replacement and sending it
// sends it after its restart, and every output still comes back once.
#include "driven_lnnode.hpp"

#include "channel/htlc_deadlines.hpp"
#include "force_closed_pair.hpp"

#include "../peer/eventually.hpp"

#include <cstdio>
#include <regex>

namespace ln {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::uint64_t COIN_SATS = 100'000;  // the payer's wallet: ten coins, for the replacements
constexpr int COINS = 10;
constexpr std::uint64_t CAPACITY = 200'000;
constexpr std::uint64_t HTLC_SATS = 50'000;
constexpr std::uint32_t INVOICE_CLTV_DELTA = channel::INVOICE_MIN_FINAL_CLTV_EXPIRY;
constexpr std::uint32_t SENDER_SLACK = 3;
constexpr std::uint32_t TO_SELF_DELAY = 144;
// Blocks after our HTLC's expiry its timeout may still confirm in (OFFERED_HTLC_WINDOW_BLOCKS).
constexpr std::uint32_t HTLC_WINDOW = 12;
constexpr double BUSY_SAT_PER_VB = 30;

bool eventually(const std::function<bool()>& pred) { return test::eventually(pred, 40s); }

//! A transaction as the chain shows it: fee, weight, the block it is in (0 while unconfirmed).
struct SeenTx {
    std::string txid;
    std::uint64_t fee = 0;
    std::uint64_t weight = 0;
    std::uint32_t height = 0;
    Json outputs;
};

class FeeBumping : public ::testing::Test {
protected:
    void TearDown() override {
        // The chain is shared with the tests after this one.
        chain.set_min_mine_rate(0);
        chain.scale_fees(1);
    }

    std::optional<SeenTx> seen(const std::string& txid) {
        const Json tx = Json::parse(chain.get("/tx/" + txid));
        SeenTx out{txid, tx.at("fee"), tx.at("weight"), 0, tx.at("vout")};
        if (tx.at("status").value("confirmed", false)) out.height = tx.at("status").at("block_height");
        return out;
    }
    //! The transaction spending `txid`:`vout`, if any.
    std::optional<SeenTx> spender(const std::string& txid, std::size_t vout) {
        const Json spend = Json::parse(chain.get("/tx/" + txid + "/outspend/" + std::to_string(vout)));
        if (!spend.value("spent", false)) return std::nullopt;
        return seen(spend.at("txid"));
    }
    std::optional<SeenTx> commitment() { return spender(funding_txid, funding_vout); }
    //! The spender of the commitment's output paying `value`.
    std::optional<SeenTx> spender_of_output(const SeenTx& parent, std::uint64_t value) {
        for (std::size_t i = 0; i < parent.outputs.size(); ++i)
            if (parent.outputs[i].at("value") == value)
                if (auto s = spender(parent.txid, i); s && s->height > 0) return s;
        return std::nullopt;
    }

    test::RegtestChain chain;
    test::DrivenLnNode payer{chain, "payer"};
    test::DrivenLnNode payee{chain, "payee"};
    std::string funding_txid;
    std::size_t funding_vout = 0;
};

TEST_F(FeeBumping, ASuddenlyBusyChainStillTakesOurCommitmentAndHtlcTimeoutBeforeTheDeadline) {
    payer.start();
    // The payee stores its fulfilment and dies before sending it; it stays away.
    payee.start("after-store:130");
    for (int i = 0; i < COINS; ++i) chain.send(payer.must("new_address").at("address"), COIN_SATS);
    chain.send(payee.must("new_address").at("address"), COIN_SATS);
    chain.mine(1);
    payer.must("sync");
    payee.must("sync");
    ASSERT_FALSE(payer.must("open_channel " + payee.uri() + " " + std::to_string(CAPACITY)).contains("error"));
    ASSERT_TRUE(eventually([&] { return payer.channels().size() == 1; }));
    chain.mine(3);
    ASSERT_TRUE(eventually([&] { return test::channel_usable(payer) && test::channel_usable(payee); }));
    funding_txid = payer.channels()[0].at("funding_txid");
    funding_vout = payer.channels()[0].at("funding_vout");
    const std::string invoice =
        payee.must("invoice " + std::to_string(HTLC_SATS * 1000) + " busy 3600").at("invoice");
    (void)payer.ask_once("pay " + invoice);
    ASSERT_TRUE(eventually([&] { return !payer.channels()[0].value("is_usable", true); }));

    // From now on a block takes only what pays 30 sat/vB: the quiet table's rates do not.
    chain.set_min_mine_rate(BUSY_SAT_PER_VB);
    chain.mine(INVOICE_CLTV_DELTA + SENDER_SLACK + channel::OFFERED_GRACE_BLOCKS + 1);
    ASSERT_TRUE(eventually([&] { return test::closing_says(payer, "broadcast") || test::closing_says(payer, "mempool"); }))
        << payer.channels().dump() << payer.log_tail();
    const std::string reason = payer.channels()[0].at("must_close_reason");
    std::smatch expiry_match;
    ASSERT_TRUE(std::regex_search(reason, expiry_match, std::regex("expired at block ([0-9]+)"))) << reason;
    const std::uint32_t expiry = static_cast<std::uint32_t>(std::stoul(expiry_match[1]));
    const std::uint32_t deadline = expiry + HTLC_WINDOW;

    // The estimates double: a child of our anchor goes out (at most once a block) and waits.
    chain.scale_fees(2);
    chain.mine(1);
    ASSERT_TRUE(eventually([&] { return payer.log_tail().find("anchor's child") != std::string::npos; }))
        << payer.log_tail();
    // Then twentyfold.
    chain.scale_fees(20);
    std::optional<SeenTx> htlc_timeout;
    std::optional<SeenTx> confirmed_commitment;
    for (std::uint32_t height = chain.mine(1); height <= deadline + 2; height = chain.mine(1)) {
        if (test::eventually([&] {
                confirmed_commitment = commitment();
                if (!confirmed_commitment || confirmed_commitment->height == 0) return false;
                htlc_timeout = spender_of_output(*confirmed_commitment, HTLC_SATS);
                return htlc_timeout.has_value();
            }, 4s))
            break;
    }
    ASSERT_TRUE(confirmed_commitment && confirmed_commitment->height > 0)
        << "our commitment never confirmed\n" << payer.log_tail();
    ASSERT_TRUE(htlc_timeout) << "the HTLC-timeout never confirmed\n" << payer.log_tail();
    const auto child = spender_of_output(*confirmed_commitment, 330);
    ASSERT_TRUE(child) << "the commitment confirmed without our anchor's child\n" << payer.log_tail();

    const auto sat_per_vb = [](std::uint64_t fee, std::uint64_t weight) { return 4.0 * fee / weight; };
    std::printf("HTLC of %llu sat expiring at block %u, its timeout due by block %u\n",
                static_cast<unsigned long long>(HTLC_SATS), expiry, deadline);
    std::printf("  commitment + anchor child: confirmed at block %u (due by %u), the pair paid %llu sat "
                "(%.1f sat/vB; the commitment alone %.1f sat/vB)\n",
                confirmed_commitment->height, deadline - 1,
                static_cast<unsigned long long>(confirmed_commitment->fee + child->fee),
                sat_per_vb(confirmed_commitment->fee + child->fee, confirmed_commitment->weight + child->weight),
                sat_per_vb(confirmed_commitment->fee, confirmed_commitment->weight));
    std::printf("  HTLC-timeout: confirmed at block %u (due by %u), paid %llu sat (%.1f sat/vB)\n",
                htlc_timeout->height, deadline, static_cast<unsigned long long>(htlc_timeout->fee),
                sat_per_vb(htlc_timeout->fee, htlc_timeout->weight));
    EXPECT_LT(confirmed_commitment->height, deadline);
    EXPECT_LE(htlc_timeout->height, deadline);
    // Never more than what each saves: the child half the HTLC, its timeout the HTLC.
    EXPECT_LE(child->fee, HTLC_SATS / 2);
    EXPECT_LE(htlc_timeout->fee, HTLC_SATS);

    // Six blocks deep, the timeout fails the payment.
    chain.mine(6);
    std::optional<Json> failed;
    ASSERT_TRUE(eventually([&] {
        failed = test::lightning_payment(payer);
        return failed && failed->at("status") == "failed";
    })) << payer.log_tail();

    // Our to_local and the HTLC-timeout's output wait out the delay; their sweeps have no deadline
    // and pay the busy chain's slow rate, which blocks still take.
    chain.mine(TO_SELF_DELAY);
    bool done = false;
    for (int i = 0; i < 12 && !done; ++i) {
        chain.mine(1);
        done = test::eventually([&] { return payer.channels().empty(); }, 4s);
    }
    ASSERT_TRUE(done) << payer.channels().dump() << payer.log_tail();
    for (std::size_t i = 0; i < confirmed_commitment->outputs.size(); ++i) {
        const std::uint64_t value = confirmed_commitment->outputs[i].at("value");
        if (value == 330 || value == HTLC_SATS) continue;
        if (auto sweep = spender(confirmed_commitment->txid, i))
            std::printf("  sweep of our %llu sat (no deadline): paid %llu sat (%.1f sat/vB)\n",
                        static_cast<unsigned long long>(value), static_cast<unsigned long long>(sweep->fee),
                        sat_per_vb(sweep->fee, sweep->weight));
    }
}

class RebumpCrash : public test::ForceClosedPair {
protected:
    void TearDown() override {
        chain.set_min_mine_rate(0);
        chain.scale_fees(1);
    }
};

TEST_F(RebumpCrash, ASweepReplacedAndNotSentGoesOutAfterTheRestart) {
    ASSERT_NO_FATAL_FAILURE(open_channel("", "before-broadcast:rebump"));
    // Blocks take 5 sat/vB and up: the commitment (at the quiet 6-block rate) gets in, Bob's sweep
    // of his output (no deadline: the 144-block rate, 2.5 sat/vB) does not.
    chain.set_min_mine_rate(5);
    force_close();
    ASSERT_TRUE(eventually_alive([&] { return !commitment_txid().empty(); })) << alice.log_tail();
    chain.mine(1);
    ASSERT_TRUE(eventually_alive([&] { return outputs_taken() >= 1; })) << bob.log_tail();
    const std::string commitment = commitment_txid();
    const std::string first_sweep = spender_of(commitment, output_of_bob().vout);
    // The slow rate quadruples: at the next block Bob replaces his sweep, stores it and dies
    // before sending it; restarted, he sends the one he stored.
    chain.scale_fees(4);
    for (int i = 0; i < 4 && !confirmed(spender_of(commitment, output_of_bob().vout)); ++i) {
        chain.mine(1);
        (void)eventually_alive([&] {
            const std::string now = spender_of(commitment, output_of_bob().vout);
            return bob.restarts() == 1 && now != first_sweep;
        });
    }
    EXPECT_EQ(bob.restarts(), 1) << "Bob never replaced his sweep" << bob.log_tail();
    const std::string sweep = spender_of(commitment, output_of_bob().vout);
    EXPECT_NE(sweep, first_sweep);
    EXPECT_TRUE(confirmed(sweep)) << bob.log_tail();
    chain.mine(TO_SELF_DELAY);
    ASSERT_TRUE(eventually_alive([&] { return outputs_taken() == 2; })) << alice.log_tail();
    ASSERT_NO_FATAL_FAILURE(finish());
    expect_each_output_back_once("bob_rebump_unsent");
}

}  // namespace
}  // namespace ln
