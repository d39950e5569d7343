// What this node answers an HTLC that ends here (BOLT 4's final node): claim it with the
// preimage of one of our invoices, or fail it with the failure the payer may read. Pure: the
// caller brings the invoice record, the peeled payload and the chain height.
#pragma once

#include "channel/htlc_deadlines.hpp"
#include "crypto/secp256k1.hpp"
#include "invoice/receive.hpp"
#include "lightning/secure_memory.hpp"
#include "onion/hop_payload.hpp"
#include "wire/messages.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace ln::payment {

struct ArrivingHtlc {
    crypto::Bytes32 payment_hash{};
    std::uint64_t amount_msat = 0;
    std::uint32_t cltv_expiry = 0;
};

struct FinalHopContext {
    std::uint32_t block_height = 0;
    std::uint64_t now_unix = 0;
    //! The fewest blocks to its expiry an HTLC paying us may leave (our invoices' `c` field asks
    //! a few more, for a payer whose tip lags ours).
    std::uint32_t min_final_cltv_expiry = channel::MIN_FINAL_BLOCKS_TO_EXPIRY;
    //! The invoice was paid already.
    bool already_claimed = false;
};

struct Claim {
    SecureBytes preimage;
};
struct Refusal {
    wire::FailureMessage failure;
    //! Why, for our own records (the payer only sees the failure).
    std::string reason;
};
using FinalDecision = std::variant<Claim, Refusal>;

//! Decides an HTLC for `invoice` (absent: no invoice of ours has its payment hash). Every reason
//! to refuse that concerns the payment itself answers incorrect_or_unknown_payment_details, as
//! BOLT 4 asks, so a prober learns nothing; an amount or expiry that differs from what the onion
//! promised answers final_incorrect_htlc_amount / final_incorrect_cltv_expiry.
FinalDecision decide_final_htlc(const std::optional<invoice::InboundPayment>& invoice, const ArrivingHtlc& htlc,
                                const onion::FinalPayload& payload, const crypto::PrivateKey& node_key,
                                const FinalHopContext& context);

}  // namespace ln::payment
