// Multi-part payments to us (basic_mpp): a part whose onion promises a total above its own
// amount is held, not settled, until the held parts of its payment hash add up to that total;
// then all are fulfilled and one received payment is recorded. Parts still short of the total
// after the wait (60 s from the first part) are failed with mpp_timeout.
//
// Each part is a stored record (store::HeldPartRecord) written with the channel state that
// commits its HTLC; the part that completes a payment marks the others Claimed in the same
// transaction as its own fulfilment and the received record; each settlement marks its part
// Settled with the state that carries it. resume() finishes what a crash left: claimed parts are
// fulfilled, timed-out ones failed, and none is settled twice.
#pragma once

#include "node/channel_manager.hpp"
#include "crypto/secp256k1.hpp"
#include "payment/final_hop.hpp"
#include "store/node_store.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ln::payment {

//! How long the parts of a payment wait for the rest, counted from the first part's arrival.
inline constexpr std::uint64_t MPP_TIMEOUT_SECS = 60;

class HeldParts {
public:
    using Log = std::function<void(const std::string&)>;
    using Clock = std::function<std::uint64_t()>;
    //! The preimage of a payment we claimed (from its received record and invoice).
    using Preimage = std::function<std::optional<crypto::Bytes32>(const crypto::Bytes32& payment_hash)>;

    HeldParts(const crypto::PrivateKey& node_key, store::NodeStore& store, channel::ChannelManager& channels,
              Preimage preimage, Log log, Clock now_unix, std::uint64_t timeout_secs = MPP_TIMEOUT_SECS);

    struct Added {
        //! The parts now add up to the total: fulfil this one; the others are in `holds`, Claimed.
        bool complete = false;
        //! What the held parts and this one pay together.
        std::uint64_t received_msat = 0;
        store::HtlcHolds holds;
    };
    //! A part that passed the final node's checks (its invoice, secret, expiry and total), with
    //! the incoming onion (its ephemeral key wraps our failure later). `unstored`: parts the same
    //! channel step decided before this one (a payer's parts in one commitment), stored only
    //! with that step's state; they count with the stored ones. A refusal when it does not match
    //! the parts already held (another total).
    std::variant<Added, Refusal> add(const channel::ChannelState& in, const channel::Htlc& htlc,
                                     std::span<const std::uint8_t> incoming_onion, std::uint64_t total_msat,
                                     std::uint32_t block_height, std::span<const store::HeldPartRecord> unstored = {});
    //! Fulfils claimed parts and fails parts whose wait is over. Gives the next time (unix) a
    //! held part's wait ends, if any part is still held.
    std::optional<std::uint64_t> resume();

private:
    void settle(store::HeldPartRecord part, channel::RemoveHtlc removal, const std::string& what);

    const crypto::PrivateKey& node_key_;
    store::NodeStore& store_;
    channel::ChannelManager& channels_;
    Preimage preimage_;
    Log log_;
    Clock now_;
    std::uint64_t timeout_secs_;
    std::set<std::string> logged_;
};

}  // namespace ln::payment
