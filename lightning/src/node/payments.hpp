// The node's Lightning payments: pays invoices over our channels, decides the HTLCs that reach
// us, and keeps the records list_payments shows. Runs on the node's loop, beside the channels it
// drives; list() reads a snapshot from any thread.
#pragma once

#include "node/channel_manager.hpp"
#include "node/htlc_hooks.hpp"
#include "crypto/secp256k1.hpp"
#include "node/outbound_payments.hpp"
#include "lightning/node.hpp"
#include "payment/forward_policy.hpp"
#include "node/forwards.hpp"
#include "node/held_parts.hpp"
#include "store/node_store.hpp"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ln::payment {

class Payments final : public channel::HtlcHooks {
public:
    using Log = std::function<void(std::string_view)>;
    using Clock = std::function<std::uint64_t()>;

    //! `policy`: what we ask for forwarding; `mpp_timeout_secs`: how long the parts of a
    //! multi-part payment to us wait for the rest.
    Payments(Network network, crypto::PrivateKey node_key, store::NodeStore& store, channel::ChannelManager& channels,
             OutboundPayments::GraphSource graph, OutboundPayments::Post post, Log log, Clock now_unix,
             RetryLimits limits = {}, ForwardPolicy policy = {}, std::uint64_t mpp_timeout_secs = MPP_TIMEOUT_SECS);

    //! Reads the records from the store and takes up the payments still on their way. At build.
    Result<void> load();

    //! Pays `invoice` (BOLT 11 text; `amount_msat` for one without an amount) and gives the
    //! payment id, its payment hash. The payment is pending when this returns; it settles as its
    //! attempts do (see OutboundPayments).
    std::expected<crypto::Bytes32, PaymentFailure> send(std::string_view invoice,
                                                        std::optional<std::uint64_t> amount_msat,
                                                        std::uint32_t block_height);

    //! Lightning payments, oldest first.
    std::vector<PaymentDetails> list() const;

    Decision decide_incoming(const channel::ChannelState& state, const channel::Htlc& htlc,
                             std::span<const std::uint8_t> onion, std::uint32_t block_height,
                             const store::HtlcHolds& unstored) override;
    channel::RemoveHtlc refuse_incoming(const channel::ChannelState& state, const channel::Htlc& htlc,
                                        std::span<const std::uint8_t> onion, const std::string& why) override;
    std::vector<store::LightningPaymentRecord> outgoing_settled(const channel::ChannelState& state,
                                                                const channel::Event& event) override;
    std::optional<crypto::Bytes32> preimage_for(const crypto::Bytes32& payment_hash) override;
    std::vector<store::LightningPaymentRecord> incoming_lost(const channel::ChannelState& state,
                                                             const channel::ClaimHtlc& htlc) override;
    void step_kept() override { outbound_.step_kept(); }
    void step_refused() override { outbound_.step_refused(); }
    void payments_stored(const std::vector<store::LightningPaymentRecord>& records) override;
    store::HtlcHolds forward_settled(const channel::ChannelState& state, const channel::Event& event) override;
    void holds_stored(const store::HtlcHolds& holds) override;
    void after_change() override;
    std::vector<std::uint8_t> own_channel_update(const channel::ChannelState& state, bool disabled) override;

private:
    PaymentFailure failure_of(const store::LightningPaymentRecord& record, const channel::RemoveHtlc& removal) const;
    //! The preimage of a payment to one of our invoices we claimed.
    std::optional<crypto::Bytes32> received_preimage(const crypto::Bytes32& payment_hash);
    void log(const std::string& line) const;

    Network network_;
    crypto::PrivateKey node_key_;
    crypto::PublicKey node_id_;
    store::NodeStore& store_;
    channel::ChannelManager& channels_;
    Log log_;
    Clock now_;
    OutboundPayments outbound_;

    Forwards forwards_;
    HeldParts parts_;
    //! Held HTLCs may have moved: forwards and parts are looked at after the next change.
    bool holds_changed_ = true;
    //! Some forward waits for its outgoing channel's peer.
    bool forwards_waiting_ = false;
    //! When the next held part's wait ends.
    std::optional<std::uint64_t> parts_deadline_;
    bool resuming_ = false;

    mutable std::mutex snapshot_mutex_;
    std::vector<PaymentDetails> snapshot_;
};

}  // namespace ln::payment
