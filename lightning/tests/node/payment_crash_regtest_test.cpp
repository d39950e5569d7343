// kill -9 of the payer and, separately, of the payee at each step of a payment where a node has
// stored a state and not yet sent what follows from it: the HTLC offered, each revocation, the
// fulfilment (and a failure). The crashed lnnode restarts from its store; after reestablish the
// payment ends succeeded or failed on both sides, never both and never lost, and the two
// balances make up the channel.
#include "driven_lnnode.hpp"

#include "../peer/eventually.hpp"

namespace ln {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::uint64_t FUNDS = 1'000'000;
constexpr std::uint64_t CAPACITY = 200'000;
constexpr std::uint64_t INVOICE_MSAT = 50'000'000;

struct CrashCase {
    const char* step;
    bool payer_crashes;
    //! The payee refuses the payment (it pays more than twice the invoice), so it must end failed.
    bool refused = false;
};

class PaymentCrashes : public ::testing::TestWithParam<CrashCase> {
protected:
    test::RegtestChain chain;
};

bool eventually(const std::function<bool()>& pred) { return test::eventually(pred, 30s); }

//! The one Lightning payment `n` lists, when it has one.
std::optional<Json> only_lightning_payment(test::DrivenLnNode& n) {
    std::optional<Json> found;
    for (const auto& p : n.must("payments").value("payments", Json::array())) {
        if (p.at("kind") != "bolt11") continue;
        if (found) ADD_FAILURE() << "two Lightning payments: " << p.dump();
        found = p;
    }
    return found;
}

TEST_P(PaymentCrashes, BothSidesEndTheSameAndNothingIsLost) {
    const CrashCase c = GetParam();
    test::DrivenLnNode payer(chain, "payer");
    test::DrivenLnNode payee(chain, "payee");
    payer.start(c.payer_crashes ? c.step : "");
    payee.start(c.payer_crashes ? "" : c.step);
    test::DrivenLnNode& crashing = c.payer_crashes ? payer : payee;

    ASSERT_NO_FATAL_FAILURE(test::open_usable_channel(chain, payer, payee, FUNDS, CAPACITY, 30s));
    const auto usable = [](test::DrivenLnNode& n) { return test::channel_usable(n); };
    const auto balance = [](test::DrivenLnNode& n) {
        return test::only_channel(n).value("balance_msat", std::uint64_t{0});
    };

    const std::string invoice =
        payee.must("invoice " + std::to_string(INVOICE_MSAT) + " crash test 3600").at("invoice");
    const std::string amount = c.refused ? " " + std::to_string(3 * INVOICE_MSAT) : "";
    (void)payer.ask_once("pay " + invoice + amount);

    // The crashed side comes back (must() restarts it), reconnects and finishes the payment: its
    // record is settled and no HTLC is left in the channel.
    std::optional<Json> sent;
    ASSERT_TRUE(eventually([&] {
        (void)crashing.must("node_id");
        sent = only_lightning_payment(payer);
        return sent && sent->at("status") != "pending" && usable(payer) && usable(payee) &&
               balance(payer) + balance(payee) == CAPACITY * 1000;
    })) << (sent ? sent->dump() : "no payment") << payer.channels().dump() << payee.channels().dump()
        << payer.log_tail() << payee.log_tail();
    EXPECT_EQ(crashing.restarts(), 1) << "the planned crash did not happen, or happened again";
    const auto received = only_lightning_payment(payee);
    const Json payee_channel = payee.channels()[0];
    if (c.refused) {
        EXPECT_EQ(sent->at("status"), "failed");
        EXPECT_EQ(sent->value("failure_reason", ""), "the payee rejected the payment: incorrect or unknown payment details");
        EXPECT_FALSE(received) << received->dump();
        EXPECT_EQ(payee_channel.at("balance_msat"), 0u);
    } else {
        EXPECT_EQ(sent->at("status"), "succeeded") << sent->dump();
        ASSERT_TRUE(received);
        EXPECT_EQ(received->at("status"), "succeeded");
        EXPECT_EQ(received->at("amount_msat"), INVOICE_MSAT);
        EXPECT_EQ(payee_channel.at("balance_msat"), INVOICE_MSAT);
    }
}

INSTANTIATE_TEST_SUITE_P(
    EveryStep, PaymentCrashes,
    ::testing::Values(CrashCase{"after-store:128", true},       // the HTLC and its record stored, unsent
                      CrashCase{"after-store:133", false},      // the payee's first revocation, unsent
                      CrashCase{"after-store:133", true},       // the payer's revocation: the HTLC is locked in
                      CrashCase{"after-store:130", false},      // the fulfilment stored, unsent
                      CrashCase{"after-store:133#2", true},     // the payer has the preimage, revocation unsent
                      CrashCase{"after-store:133#2", false},    // the payee's last revocation, unsent
                      CrashCase{"after-store:131", false, true} // the payee's refusal stored, unsent
                      ),
    [](const auto& info) {
        std::string name = info.param.step;
        for (char& ch : name)
            if (ch == ':' || ch == '-' || ch == '#') ch = '_';
        return name + (info.param.payer_crashes ? "_payer" : "_payee");
    });

}  // namespace
}  // namespace ln
