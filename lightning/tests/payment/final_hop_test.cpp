// The final node's answer to an HTLC for one of our invoices: claimed with the preimage that
// hashes to the payment hash, or refused with the failure BOLT 4 names for each reason.
#include "payment/final_hop.hpp"

#include "crypto/hash.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace ln::payment {
namespace {

// Holds a payment that is valid in all respects, so a test can change one thing and know what
// caused the answer. `node_key` is set by its initialiser before the constructor body needs it to
// derive the payment hash.
struct Fixture {
    crypto::PrivateKey node_key = crypto::PrivateKey::from_bytes(std::vector<std::uint8_t>(32, 7)).value();
    invoice::InboundPayment invoice;
    ArrivingHtlc htlc;
    onion::FinalPayload payload;
    FinalHopContext context;

    Fixture() {
        invoice.payment_secret.fill(0x33);
        invoice.preimage_nonce.fill(0x44);
        invoice.amount_msat = 50'000;
        invoice.created_at = 1'000;
        invoice.expiry_secs = 3'600;
        // The preimage is derived from the node key and the nonce, so the nonce must be filled in
        // before this line. Changing either one later would break the link to the hash.
        invoice.payment_hash = crypto::sha256(invoice::inbound_preimage(node_key, invoice.preimage_nonce));
        // Amount and expiry equal the payload's values below, since the final node compares what
        // arrived with what the onion announced.
        htlc = {invoice.payment_hash, 50'000, 600};
        payload.amt_to_forward = 50'000;
        payload.outgoing_cltv_value = 600;
        payload.payment_data = onion::PaymentData{invoice.payment_secret, 50'000};
        // Leaves 600 - 500 = 100 blocks before the HTLC expires.
        context.block_height = 500;
        // Well before the invoice runs out at 1,000 + 3,600 = 4,600.
        context.now_unix = 2'000;
    }
};

// Reuses one fixture and changes it step by step, so each later check builds on the values set
// before it.
TEST(FinalHop, ClaimsAnHtlcThatPaysOurInvoice) {
    Fixture f;
    auto decision = decide_final_htlc(f.invoice, f.htlc, f.payload, f.node_key, f.context);
    const auto* claim = std::get_if<Claim>(&decision);
    // The text after `<<` is evaluated just when the assertion fails, and then the variant does
    // hold a `Refusal`.
    ASSERT_NE(claim, nullptr) << std::get<Refusal>(decision).reason;
    EXPECT_EQ(crypto::sha256(claim->preimage), f.invoice.payment_hash);
    // Paying up to twice the amount is fine, and an invoice without amount takes any.
    f.htlc.amount_msat = f.payload.amt_to_forward = 100'000;
    // Exactly 2 * 50,000, the highest total still accepted; the refusal test uses 100,001.
    f.payload.payment_data->total_msat = 100'000;
    EXPECT_TRUE(std::holds_alternative<Claim>(decide_final_htlc(f.invoice, f.htlc, f.payload, f.node_key, f.context)));
    // A part of a multi-part payment is judged by the total it promises (the caller holds it).
    f.htlc.amount_msat = f.payload.amt_to_forward = 20'000;
    // The part brings 20,000, less than the invoice asks, but the total of 50,000 meets it.
    f.payload.payment_data->total_msat = 50'000;
    EXPECT_TRUE(std::holds_alternative<Claim>(decide_final_htlc(f.invoice, f.htlc, f.payload, f.node_key, f.context)));
    f.invoice.amount_msat.reset();
    // All three amounts move together, so the HTLC still agrees with the onion and the missing
    // invoice amount is what gets tested.
    f.htlc.amount_msat = f.payload.amt_to_forward = f.payload.payment_data->total_msat = 1;
    EXPECT_TRUE(std::holds_alternative<Claim>(decide_final_htlc(f.invoice, f.htlc, f.payload, f.node_key, f.context)));
}

// Applies one change per case to a fresh fixture and checks both the failure code and the wording
// of the reason.
TEST(FinalHop, RefusesWithTheFailureEachReasonCallsFor) {
    // Many cases share one code, so `says`, a fragment of the reason, shows that the intended
    // check refused and not another one.
    struct Case {
        const char* name;
        std::function<void(Fixture&)> change;
        std::uint16_t code;
        const char* says;
    };
    constexpr auto UNKNOWN = wire::failure::IncorrectOrUnknownPaymentDetails::CODE;
    const Case cases[] = {
        {"a hop took from the amount", [](Fixture& f) { f.htlc.amount_msat = 49'000; },
         wire::failure::FinalIncorrectHtlcAmount::CODE, "the onion said 50000"},
        {"a hop shortened the expiry", [](Fixture& f) { f.htlc.cltv_expiry = 590; },
         wire::failure::FinalIncorrectCltvExpiry::CODE, "the onion said 600"},
        {"no invoice", [](Fixture& f) { f.invoice.payment_hash[0] ^= 1; }, UNKNOWN, "does not derive"},
        {"wrong secret", [](Fixture& f) { f.payload.payment_data->payment_secret[0] ^= 1; }, UNKNOWN,
         "secret"},
        {"no secret", [](Fixture& f) { f.payload.payment_data.reset(); }, UNKNOWN, "secret"},
        {"paid already", [](Fixture& f) { f.context.already_claimed = true; }, UNKNOWN, "paid already"},
        {"expired", [](Fixture& f) { f.context.now_unix = 4'601; }, UNKNOWN, "expired"},
        {"expires too soon",
         [](Fixture& f) {
             // Both expiries are set to the same value, so the comparison with the onion passes
             // and the refusal comes from being one block short of the minimum at height 500.
             f.htlc.cltv_expiry = f.payload.outgoing_cltv_value =
                 500 + channel::MIN_FINAL_BLOCKS_TO_EXPIRY - 1;
         },
         UNKNOWN, "blocks from now"},
        {"too little",
         [](Fixture& f) {
             // One msat under the invoice, with HTLC and onion in agreement so that the amount
             // mismatch is not what triggers.
             f.htlc.amount_msat = f.payload.amt_to_forward = f.payload.payment_data->total_msat = 49'999;
         },
         UNKNOWN, "49999 msat of the invoice's 50000"},
        {"more than twice",
         [](Fixture& f) {
             f.htlc.amount_msat = f.payload.amt_to_forward = f.payload.payment_data->total_msat = 100'001;
         },
         UNKNOWN, "twice"},
        {"parts promising too little",
         [](Fixture& f) {
             // The part itself matches its onion; the promised total, one msat short, is what must
             // be refused.
             f.htlc.amount_msat = f.payload.amt_to_forward = 20'000;
             f.payload.payment_data->total_msat = 49'999;
         },
         UNKNOWN, "49999 msat of the invoice's 50000"},
        {"parts promising more than twice",
         [](Fixture& f) {
             // The same part with a total one msat above 2 * 50,000.
             f.htlc.amount_msat = f.payload.amt_to_forward = 20'000;
             f.payload.payment_data->total_msat = 100'001;
         },
         UNKNOWN, "twice"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        c.change(f);
        std::optional<invoice::InboundPayment> invoice = f.invoice;
        // Selected by the case's name, so renaming that case means changing this string too.
        if (std::string(c.name) == "no invoice") {
            // The hash belongs to no invoice at all: the lookup found nothing.
            auto decision = decide_final_htlc(std::nullopt, f.htlc, f.payload, f.node_key, f.context);
            const auto* refusal = std::get_if<Refusal>(&decision);
            ASSERT_NE(refusal, nullptr);
            EXPECT_EQ(wire::failure_code(refusal->failure),
                      UNKNOWN);
            // This case has had its own call and code check, so the general path below is skipped.
            continue;
        }
        auto decision = decide_final_htlc(invoice, f.htlc, f.payload, f.node_key, f.context);
        const auto* refusal = std::get_if<Refusal>(&decision);
        ASSERT_NE(refusal, nullptr);
        EXPECT_EQ(wire::failure_code(refusal->failure), c.code);
        EXPECT_NE(refusal->reason.find(c.says), std::string::npos) << refusal->reason;
        // This failure reports the amount that arrived and the current height. The amount is
        // compared with the changed HTLC, for example 49,999 in the case that pays too little, and
        // not with the invoice's 50,000.
        if (c.code == UNKNOWN) {
            const auto& details = std::get<wire::failure::IncorrectOrUnknownPaymentDetails>(refusal->failure);
            EXPECT_EQ(details.htlc_msat, f.htlc.amount_msat);
            EXPECT_EQ(details.height, 500u);
        }
    }
}

}  // namespace
}  // namespace ln::payment
