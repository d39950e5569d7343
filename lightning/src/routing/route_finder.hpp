// Route finding: the cheapest path from us to a payee over the public graph, our own channels
// (with what they can really send now) and the invoice's route hints. The search runs backwards
// from the payee, so each hop's amount already includes the fees of the hops after it, as BOLT 7
// computes them. Cost is fees plus penalties for unlikely success: an amount large against the
// channel's capacity, or one a recent failure says the channel cannot carry.
#pragma once

#include "gossip/network_graph.hpp"
#include "invoice/invoice.hpp"
#include "routing/routing_scores.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace ln::routing {

using gossip::NodeId;

//! A channel of ours a route may start with.
struct FirstHop {
    NodeId peer{};
    std::uint64_t short_channel_id = 0;
    //! What the channel can send now (after reserves and fees of our commitment).
    std::uint64_t spendable_msat = 0;
    //! The peer's htlc_minimum_msat.
    std::uint64_t htlc_minimum_msat = 0;
};

//! A channel the graph does not have (a route hint's hop): `from` forwards to `to` under this policy.
struct ExtraEdge {
    NodeId from{};
    NodeId to{};
    std::uint64_t short_channel_id = 0;
    std::uint32_t fee_base_msat = 0;
    std::uint32_t fee_proportional_millionths = 0;
    std::uint16_t cltv_expiry_delta = 0;
    std::uint64_t htlc_minimum_msat = 0;
    std::uint64_t htlc_maximum_msat = UINT64_MAX;
};

//! The edges of one invoice route hint (`r`): each hop's node forwards to the next, the last to the payee.
std::vector<ExtraEdge> edges_of_route_hint(const invoice::RouteHint& hint, const NodeId& payee);

//! One way over one channel: direction 0 runs from the node with the lower id.
struct ChannelDirection {
    std::uint64_t short_channel_id = 0;
    std::uint8_t direction = 0;
    bool operator==(const ChannelDirection&) const = default;
};

//! The direction of the channel from `from` to `to`.
inline std::uint8_t direction_between(const NodeId& from, const NodeId& to) { return from < to ? 0 : 1; }

struct RouteRequest {
    NodeId payer{};
    NodeId payee{};
    std::uint64_t amount_msat = 0;
    //! The invoice's min_final_cltv_expiry_delta.
    std::uint32_t final_cltv_expiry_delta = 18;
    std::uint32_t current_height = 0;
    std::vector<FirstHop> first_hops;
    std::vector<ExtraEdge> extra_edges;
    //! Channel directions this search must not use (they failed for this payment).
    std::vector<ChannelDirection> excluded_channels;
    //! Nodes this search must not pass through (the payer and payee are never excluded).
    std::vector<NodeId> excluded_nodes;
    //! Newer policies than the graph's or the hints' (from failures' channel_update): each
    //! replaces every other edge of its channel direction.
    std::vector<ExtraEdge> updated_edges;
    //! Unix time, for what the scores remember.
    std::uint64_t now = 0;
};

struct RouteLimits {
    std::size_t max_hops = 20;
    //! The most blocks the first HTLC may be locked for, the payee's final delta included.
    std::uint32_t max_total_cltv_expiry_delta = 2016;
    //! The most the route may pay in fees, every hop together.
    std::uint64_t max_fee_msat = UINT64_MAX;
};

struct RouteHop {
    //! The node this hop reaches, over `short_channel_id`.
    NodeId node_id{};
    std::uint64_t short_channel_id = 0;
    //! The HTLC on that channel: its amount and its absolute expiry height.
    std::uint64_t amount_msat = 0;
    std::uint32_t cltv_expiry = 0;
    //! What `node_id` keeps for forwarding (0 at the payee).
    std::uint64_t fee_msat = 0;
    bool operator==(const RouteHop&) const = default;
};

struct Route {
    std::vector<RouteHop> hops;
    std::uint64_t sent_msat() const { return hops.empty() ? 0 : hops.front().amount_msat; }
    std::uint64_t fee_msat() const {
        return hops.empty() ? 0 : hops.front().amount_msat - hops.back().amount_msat;
    }
    bool operator==(const Route&) const = default;
};

enum class NoRouteReason {
    GraphNotSynced,
    //! Neither the graph nor the invoice's route hints know the payee.
    PayeeUnknown,
    //! No channel of ours can send the amount.
    AmountAboveSpendable,
    //! The payee is known but no path carries the amount within the limits.
    NoPathWithCapacity,
    //! A route exists, but its fees are above the payment's fee limit.
    FeeAboveLimit,
};

struct NoRoute {
    NoRouteReason reason = NoRouteReason::NoPathWithCapacity;
    //! For AmountAboveSpendable: the most one channel of ours can send.
    std::uint64_t spendable_msat = 0;
    //! For FeeAboveLimit: the limit, and what the cheapest route found without it would pay.
    std::uint64_t fee_limit_msat = 0;
    std::uint64_t needed_fee_msat = 0;
    //! The reason as a sentence a user can act on.
    std::string message() const;
};

//! The cheapest route for the request within the limits, or why there is none. When only the fee
//! limit stands in the way, the reason says what the cheapest route would have cost.
std::expected<Route, NoRoute> find_route(const gossip::NetworkGraph& graph, const RouteRequest& request,
                                         const RoutingScores& scores, const RouteLimits& limits = {});

}  // namespace ln::routing
