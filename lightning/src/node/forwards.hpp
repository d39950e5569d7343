// Payments passing through this node: an HTLC a peer offered whose onion names one of our
// channels is checked against our policy (forward_check), then offered on that channel with the
// peeled onion, and the next hop's answer is taken back upstream: its preimage at once, its
// failure wrapped with our shared secret.
//
// Every step is a stored forward record (store::ForwardRecord) written with the channel state it
// belongs to: decided with the incoming state that commits the HTLC, offered with the outgoing
// state that holds the new HTLC, answered with the outgoing state (or at once, for a preimage),
// settled with the incoming state that carries the answer. resume() moves every open record one
// step on; it runs after each change of a channel and at start, so a crash anywhere leaves a
// record the next run finishes, and an offered forward is never offered again.
//
// A decided forward reserves its amount on the outgoing channel until it is offered there (the
// channel then counts it itself) or failed back: forwards decided before any is offered never
// count the same outbound money twice. Reservations are kept in memory and taken up again from
// the stored decided forwards after a restart.
#pragma once

#include "node/channel_manager.hpp"
#include "node/htlc_hooks.hpp"
#include "crypto/secp256k1.hpp"
#include "onion/hop_payload.hpp"
#include "onion/sphinx.hpp"
#include "payment/final_hop.hpp"
#include "payment/forward_policy.hpp"
#include "store/node_store.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace ln::payment {

class Forwards {
public:
    using Log = std::function<void(const std::string&)>;
    using Clock = std::function<std::uint64_t()>;

    Forwards(crypto::Bytes32 chain_hash, const crypto::PrivateKey& node_key, store::NodeStore& store,
             channel::ChannelManager& channels, ForwardPolicy policy, Log log, Clock now_unix);

    //! An HTLC to pass on: the forward to store with the incoming state (the decision holds the
    //! HTLC), or the refusal to answer it with.
    std::variant<channel::HtlcHooks::Decision, Refusal> decide(const channel::ChannelState& in,
                                                               const channel::Htlc& htlc,
                                                               std::span<const std::uint8_t> incoming_onion,
                                                               const onion::PeeledOnion& peeled,
                                                               const onion::ForwardPayload& payload,
                                                               std::uint32_t block_height);
    //! Our HTLC on `out` ended (HtlcFulfilled / HtlcFailed): the forward it carried, answered.
    store::HtlcHolds settled(const channel::ChannelState& out, const channel::Event& event);
    //! Offers decided forwards whose channel can take them (failing back those that can no longer
    //! go), and takes answered ones upstream. False while some forward waits for a channel.
    bool resume(std::uint32_t block_height);
    //! The preimage a forward learnt for `payment_hash`: what taking the incoming HTLC on the
    //! chain needs.
    std::optional<crypto::Bytes32> preimage_for(const crypto::Bytes32& payment_hash);
    //! Our channel_update for `channel`, encoded with its type: for its peer, and in failures.
    std::vector<std::uint8_t> channel_update(const channel::ChannelState& channel, bool disabled) const;

    const ForwardPolicy& policy() const { return policy_; }

private:
    //! The secret our answers going back are wrapped with (from the stored onion key).
    std::optional<onion::SharedSecret> secret_of(const store::ForwardRecord& f) const;
    bool offer(store::ForwardRecord f, std::uint32_t block_height);
    //! Fails the incoming HTLC of an unoffered forward with our own `failure`.
    void fail_back(store::ForwardRecord f, const wire::FailureMessage& failure, const std::string& why);
    void settle_upstream(store::ForwardRecord f);
    void log_once(const std::string& key, const std::string& line);
    //! What decided forwards hold on the outgoing channel `out`, in msat.
    std::uint64_t reserved_on(const channel::UserChannelId& out) const;
    void reserve(const store::ForwardRecord& f);
    void release(const store::ForwardRecord& f);
    //! After a restart: the reservations of the forwards stored as decided.
    void take_up_reservations();

    crypto::Bytes32 chain_hash_;
    const crypto::PrivateKey& node_key_;
    crypto::PublicKey node_id_;
    store::NodeStore& store_;
    channel::ChannelManager& channels_;
    ForwardPolicy policy_;
    Log log_;
    Clock now_;
    std::set<std::string> logged_;
    //! By incoming channel and HTLC id: the outgoing channel and the amount held on it.
    std::map<std::pair<channel::UserChannelId, std::uint64_t>, std::pair<channel::UserChannelId, std::uint64_t>>
        reserved_;
    bool reservations_loaded_ = false;
};

}  // namespace ln::payment
