// lnnodes on the regtest chain whose disk refuses every write of their channels and payments.
// A payee refusing a payment's steps undoes each and drops the connection, so what it sends after
// the peer reconnects comes from its stored state only (never a revocation it did not keep); it
// is killed at such a refusal (as kill -9 would), its disk works again and it restarts: the two
// must agree and the payment completes. A fundee that cannot store a new channel forgets it and
// signs nothing: the funding never reaches the chain and the funder has its coins back.
#include "driven_lnnode.hpp"

#include "../peer/eventually.hpp"
#include "../store/refuse_writes.hpp"

namespace ln {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::uint64_t FUNDS = 1'000'000;
constexpr std::uint64_t CAPACITY = 200'000;
constexpr std::uint64_t INVOICE_MSAT = 50'000'000;

bool eventually(const std::function<bool()>& pred) { return test::eventually(pred, 60s); }

//! How often the node's log says a channel step could not be stored.
int refusals(test::DrivenLnNode& n) {
    std::ifstream in(n.store_dir() / "node.log");
    int count = 0;
    for (std::string line; std::getline(in, line);)
        if (line.find("could not store channel") != std::string::npos) ++count;
    return count;
}

TEST(StoreRefusalOnRegtest, APayeeKilledAfterRefusedStoresComesBackInStepWithThePayer) {
    test::RegtestChain chain;
    test::DrivenLnNode payer(chain, "payer");
    test::DrivenLnNode payee(chain, "payee");
    payer.start();
    // The second refusal: the first was followed by a reconnection and a channel_reestablish.
    payee.start("store-refused#2");

    ASSERT_NO_FATAL_FAILURE(test::open_usable_channel(chain, payer, payee, FUNDS, CAPACITY, 60s));
    const auto usable = [](test::DrivenLnNode& n) { return test::channel_usable(n); };
    const auto channel = [](test::DrivenLnNode& n) { return test::only_channel(n); };
    const std::string invoice =
        payee.must("invoice " + std::to_string(INVOICE_MSAT) + " refused stores 3600").at("invoice");

    test::refuse_writes(payee.store_dir(), true);
    (void)payer.ask_once("pay " + invoice);
    ASSERT_TRUE(eventually([&] { return !payee.alive(); })) << payee.log_tail();
    test::refuse_writes(payee.store_dir(), false);
    EXPECT_GE(refusals(payee), 2) << payee.log_tail();
    payee.restart();

    std::optional<Json> sent;
    ASSERT_TRUE(eventually([&] {
        sent = test::lightning_payment(payer);
        return sent && sent->at("status") != "pending" && usable(payer) && usable(payee);
    })) << (sent ? sent->dump() : "no payment") << payer.channels().dump() << payee.channels().dump()
        << payer.log_tail() << payee.log_tail();
    EXPECT_EQ(sent->at("status"), "succeeded") << sent->dump();
    const auto received = test::lightning_payment(payee);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->at("status"), "succeeded");
    EXPECT_EQ(received->at("amount_msat"), INVOICE_MSAT);
    // The payer hears of the preimage before the payee's last commitment is signed: wait for it.
    EXPECT_TRUE(eventually([&] { return channel(payee).value("balance_msat", std::uint64_t{0}) == INVOICE_MSAT; }))
        << channel(payee).dump();
    EXPECT_EQ(channel(payer).at("balance_msat").get<std::uint64_t>() + INVOICE_MSAT, CAPACITY * 1000);
    EXPECT_EQ(payee.restarts(), 1);
}

TEST(StoreRefusalOnRegtest, AnOpenTheFundeeCannotStoreNeverReachesTheChain) {
    test::RegtestChain chain;
    test::DrivenLnNode funder(chain, "funder");
    test::DrivenLnNode fundee(chain, "fundee");
    funder.start();
    fundee.start();
    chain.send(funder.must("new_address").at("address"), FUNDS);
    chain.mine(1);
    funder.must("sync");

    test::refuse_writes(fundee.store_dir(), true);
    (void)funder.ask_once("open_channel " + fundee.uri() + " " + std::to_string(CAPACITY));
    EXPECT_TRUE(eventually([&] { return funder.channels().empty() && refusals(fundee) >= 1; }))
        << funder.channels().dump() << funder.log_tail() << fundee.log_tail();
    EXPECT_TRUE(fundee.channels().empty()) << fundee.channels().dump();
    chain.mine(1);
    EXPECT_EQ(funder.onchain(), FUNDS) << "the funding went out though the fundee never signed it";

    // With a working disk the same two open a channel.
    test::refuse_writes(fundee.store_dir(), false);
    ASSERT_FALSE(funder.must("open_channel " + fundee.uri() + " " + std::to_string(CAPACITY)).contains("error"));
    EXPECT_TRUE(eventually([&] {
        auto list = fundee.channels();
        return list.size() == 1 && list[0].at("state") == "awaiting_confirmation";
    })) << fundee.log_tail();
}

}  // namespace
}  // namespace ln
