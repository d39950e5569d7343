// What the channels ask of the payment layer: what to do with each HTLC the peer has
// irrevocably offered, and which payment records an HTLC's end changes. The records are stored
// in the same transaction as the channel state that holds the change, so a payment's record and
// its channel never disagree after a crash.
#pragma once

#include "channel/channel_machine.hpp"
#include "channel/channel_state.hpp"
#include "store/node_store.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ln::channel {

class HtlcHooks {
public:
    virtual ~HtlcHooks() = default;

    struct Decision {
        //! Unset: the HTLC is held (a forward waiting for the next hop, a part of a multi-part
        //! payment waiting for the rest); the forward or part in `holds` says what comes next,
        //! and ChannelManager::settle_incoming ends it later.
        std::optional<RemoveHtlc> removal;
        std::vector<store::LightningPaymentRecord> records;
        store::HtlcHolds holds;
    };
    //! Claim, fail or hold an HTLC the peer offered, now irrevocably committed. `unstored`: what
    //! the same step decided before this HTLC (held parts and forwards of its siblings in one
    //! commitment), stored only with the step's state.
    virtual Decision decide_incoming(const ChannelState& state, const Htlc& htlc, std::span<const std::uint8_t> onion,
                                     std::uint32_t block_height, const store::HtlcHolds& unstored) = 0;
    //! An HTLC the peer offered that the channel cannot keep (HtlcReceived::refusal says why):
    //! the failure to answer it with, whatever its onion asks.
    virtual RemoveHtlc refuse_incoming(const ChannelState& state, const Htlc& htlc, std::span<const std::uint8_t> onion,
                                       const std::string& why) = 0;
    //! The records an HtlcFulfilled or HtlcFailed of one of our HTLCs changes.
    virtual std::vector<store::LightningPaymentRecord> outgoing_settled(const ChannelState& state,
                                                                        const Event& event) = 0;
    //! The preimage of an HTLC the peer offered us, if we decided to claim it (a payment to one of
    //! our invoices): what taking the HTLC on the chain needs.
    virtual std::optional<crypto::Bytes32> preimage_for(const crypto::Bytes32& payment_hash) = 0;
    //! An HTLC the peer offered us and we claimed went back to the peer on the chain (the channel
    //! closed and the peer timed it out first): the records that change (that HTLC's amount was
    //! not received after all; the other parts of its payment still were).
    virtual std::vector<store::LightningPaymentRecord> incoming_lost(const ChannelState& state,
                                                                     const ClaimHtlc& htlc) = 0;
    //! The forwards an HtlcFulfilled or HtlcFailed of one of our HTLCs changes (a payment passing
    //! through us whose next hop answered): stored with the state, or at once for a fulfilment.
    virtual store::HtlcHolds forward_settled(const ChannelState& state, const Event& event) = 0;
    //! The step whose records came from the calls above stands (stored, or with nothing to
    //! store): what it asked for next may go.
    virtual void step_kept() = 0;
    //! The store refused that step and the channel went back to its stored state: what the calls
    //! above changed in memory for it goes back too (the step comes again).
    virtual void step_refused() = 0;
    //! These records were stored.
    virtual void payments_stored(const std::vector<store::LightningPaymentRecord>& records) = 0;
    virtual void holds_stored(const store::HtlcHolds& holds) = 0;
    //! A channel's change was carried out (stored, sent, acted on): held HTLCs may move on now
    //! (forwards offered, answers taken upstream, parts claimed or timed out).
    virtual void after_change() = 0;
    //! Our signed channel_update for a channel (encoded, type first), for its peer.
    virtual std::vector<std::uint8_t> own_channel_update(const ChannelState& state, bool disabled) = 0;
};

}  // namespace ln::channel
