// Our outgoing payments at work: a route from the graph, our channels and the invoice's hints;
// the HTLC with its onion, stored with the channel state before it leaves; on a failure, the
// error read, what failed avoided, and another attempt, within a limit of attempts and time; the
// payment sent in parts when no single route carries it. Runs on the node's loop.
#pragma once

#include "node/channel_manager.hpp"
#include "crypto/secp256k1.hpp"
#include "gossip/network_graph.hpp"
#include "invoice/invoice.hpp"
#include "lightning/fee_limit.hpp"
#include "lightning/node.hpp"
#include "payment/failure_lesson.hpp"
#include "payment/payment_failure.hpp"
#include "payment/payment_attempts.hpp"
#include "routing/routing_scores.hpp"
#include "store/node_store.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ln::payment {

//! A stored payment's status as the node reports it.
inline PaymentStatus status_of(store::PaymentStatusCode code) {
    switch (code) {
    case store::PaymentStatusCode::Pending: return PaymentStatus::Pending;
    case store::PaymentStatusCode::Succeeded: return PaymentStatus::Succeeded;
    case store::PaymentStatusCode::Failed: return PaymentStatus::Failed;
    }
    return PaymentStatus::Failed;
}

struct RetryLimits {
    //! HTLCs sent for one payment, parts included.
    std::size_t max_attempts = 10;
    //! No new attempt starts once this long has passed since the payment began.
    std::uint64_t time_limit_secs = 60;
    //! A payment is not split into parts smaller than this.
    std::uint64_t min_part_msat = 10'000'000;
    //! What all the routes of one payment may pay in fees together.
    RoutingFeeLimit fee_limit;
};

class OutboundPayments {
public:
    using Log = std::function<void(std::string_view)>;
    using Clock = std::function<std::uint64_t()>;
    using GraphSource = std::function<std::shared_ptr<const gossip::NetworkGraph>()>;
    //! Runs a task on the node's loop after the current one.
    using Post = std::function<void(std::function<void()>)>;
    //! Called with every record changed outside a channel's own store write.
    using Stored = std::function<void(const std::vector<store::LightningPaymentRecord>&)>;

    OutboundPayments(Network network, const crypto::PrivateKey& node_key, store::NodeStore& store,
                     channel::ChannelManager& channels, GraphSource graph, Post post, Log log, Clock now_unix,
                     RetryLimits limits = {});
    void set_stored(Stored stored) { stored_ = std::move(stored); }

    //! Takes up the payments still pending in `records` (read at start): those with HTLCs on their
    //! way go on; those with none, which the node stopped between two attempts, fail (nothing was
    //! paid). Gives the records it changed, already stored.
    std::vector<store::LightningPaymentRecord> resume(const std::vector<store::LightningPaymentRecord>& records);

    //! Starts paying `invoice`. Fails at once, storing nothing, when no first attempt can leave
    //! (a bad invoice, no route and why); otherwise the payment is pending and settles later.
    std::expected<crypto::Bytes32, PaymentFailure> send(std::string_view invoice, std::optional<std::uint64_t> amount_msat,
                                 std::uint32_t block_height);

    //! The records an HtlcFulfilled or HtlcFailed of one of our attempts changes; nullopt when
    //! the HTLC is no attempt of a payment this class sent.
    std::optional<std::vector<store::LightningPaymentRecord>> settled(const channel::ChannelState& state,
                                                                      const channel::Event& event);

    //! The channel step whose records settled() gave was stored: the payments it failed an
    //! attempt of go on. / It was refused: the payments are as before it (the step comes again).
    void step_kept();
    void step_refused();

private:
    struct Session {
        invoice::Invoice invoice;
        store::LightningPaymentRecord record;
        std::vector<Attempt> attempts;
        std::vector<routing::ChannelDirection> excluded_channels;
        std::vector<routing::NodeId> excluded_nodes;
        std::vector<routing::ExtraEdge> updated_policies;
        PaymentFailure last_failure;
        bool payee_refused = false;
        //! The payee does not take parts: one route must carry the whole amount.
        bool single_part = false;
        std::uint64_t started_at = 0;
    };

    //! Sends attempts until what is on its way covers the amount, or no more can go. Gives the
    //! reason none could go when nothing is on its way.
    std::expected<void, PaymentFailure> send_more(Session& session, std::uint32_t block_height);
    Result<void> send_part(Session& session, const routing::Route& route);
    routing::RouteRequest route_request(const Session& session, std::uint64_t amount_msat,
                                        std::uint32_t block_height) const;
    std::expected<routing::Route, routing::NoRoute> route_for(const Session& session, std::uint64_t amount_msat,
                                                              std::uint32_t block_height) const;
    //! After a failure was stored: another attempt, or the payment's end.
    void carry_on(const crypto::Bytes32& payment_hash);
    void fail_payment(Session& session, const PaymentFailure& failure);
    void learn(Session& session, const Lesson& lesson);
    std::uint64_t in_flight_msat(const Session& session) const;
    std::uint64_t delivered_msat(const Session& session) const;
    //! What a route carrying `amount_msat` of the payment may pay in fees: the payment's fee
    //! limit less the fees of the attempts still standing, shared out by amount among what is
    //! still to be delivered.
    std::uint64_t fee_budget_msat(const Session& session, std::uint64_t amount_msat) const;
    //! The attempt limit or the time limit is reached: no new attempt may start.
    bool out_of_tries(const Session& session) const;
    PaymentFailure exhausted_reason(const Session& session, const std::optional<PaymentFailure>& no_route) const;
    void log(const std::string& line) const;

    Network network_;
    const crypto::PrivateKey& node_key_;
    routing::NodeId node_id_{};
    store::NodeStore& store_;
    channel::ChannelManager& channels_;
    GraphSource graph_;
    Post post_;
    Log log_;
    Clock now_;
    RetryLimits limits_;
    routing::RoutingScores scores_;
    Stored stored_;
    //! Payments with attempts on their way or to come, by payment hash.
    std::map<crypto::Bytes32, Session> sessions_;
    //! The sessions the current channel step changed, as they were before it.
    std::map<crypto::Bytes32, Session> before_step_;
    //! The payments to carry on once the current channel step is stored.
    std::vector<crypto::Bytes32> carry_on_after_step_;
};

}  // namespace ln::payment
