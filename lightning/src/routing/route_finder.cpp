/*
 * Finds a way to pay by running Dijkstra's algorithm backwards, from the payee to the payer,
 * because each hop's fee depends on the amount it must pass on, which is known only from the
 * payee's end. The search joins the graph's channels with the payer's own channels, route hints
 * and policies learnt from failures, and gives each node it reaches a label with cost, amount and
 * delay. Once the payer is settled, the route is read off the labels from payer to payee. Cost is
 * fees plus penalties for length and for a low chance of success, so the chosen route need not
 * have the lowest fee. When nothing is found, find_route works out a reason to report.
 */
#include "routing/route_finder.hpp"

#include "lightning/fee_limit.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <queue>
#include <unordered_map>

namespace ln::routing {
namespace {

using gossip::NetworkGraph;

// All the bitcoin there will ever be: no amount on a route is larger.
constexpr std::uint64_t MAX_MSAT = 21'000'000ull * 100'000'000ull * 1000ull;
// Larger than any real cost, so the first way found to a node replaces it.
constexpr std::uint64_t UNREACHED = std::numeric_limits<std::uint64_t>::max();
// A hop costs this much on top of its fee, so that of two routes with equal fees the shorter wins.
constexpr std::uint64_t HOP_PENALTY_MSAT = 500;
// The cost of halving the chance of success on one hop.
constexpr double HALVED_SUCCESS_PENALTY_MSAT = 20'000;

// BOLT 7's forwarding fee, or nothing when it is more than all the bitcoin there is.
std::optional<std::uint64_t> forwarding_fee(std::uint64_t amount, std::uint32_t base, std::uint32_t ppm) {
    // The bound also keeps sums in range: an amount and a fee of at most 2.1e18 each add up to
    // 4.2e18, well inside 64 bits.
    const std::uint64_t fee = base_plus_proportional_msat(amount, base, ppm);
    return fee <= MAX_MSAT ? std::optional(fee) : std::nullopt;
}

// -log2 of the chance that `amount` fits in a channel holding anything from 0 to `capacity`.
double unlikeliness(std::uint64_t amount, std::uint64_t capacity) {
    // An unknown room gives no penalty, and at UINT64_MAX the `+ 1` below would wrap to zero.
    // Otherwise the caller must have made sure that `amount` is not above `capacity`, or the
    // subtraction wraps. With capacity 999 and amount 500 the chance is 500 / 1000, which gives 1.
    if (capacity == 0 || capacity == UINT64_MAX) return 0;
    const double chance = static_cast<double>(capacity - amount + 1) / static_cast<double>(capacity + 1);
    return -std::log2(chance);
}

// One way over one channel, whatever it came from.
struct Edge {
    std::uint64_t short_channel_id = 0;
    std::uint8_t direction = 0;
    std::uint32_t fee_base_msat = 0;
    std::uint32_t fee_proportional_millionths = 0;
    std::uint16_t cltv_expiry_delta = 0;
    std::uint64_t htlc_minimum_msat = 0;
    std::uint64_t htlc_maximum_msat = UINT64_MAX;
    //! What the direction can carry at most (UINT64_MAX: unknown).
    std::uint64_t capacity_msat = UINT64_MAX;
    //! Ours: we charge ourselves no fee, add no delay, and know the balance.
    bool first_hop = false;
};

// An edge ending at some node, as the backward search meets it.
struct Incoming {
    std::uint32_t from = 0;
    Edge edge;
};

// The best way found so far from a node to the payee.
struct Label {
    // Fees and penalties added up from this node to the payee, in msat; it orders the queue but is
    // not what anyone pays.
    std::uint64_t cost = UNREACHED;
    //! What must arrive at the node, and the blocks left until the payee's expiry.
    std::uint64_t amount_msat = 0;
    std::uint32_t cltv_delta = 0;
    std::uint32_t hops = 0;
    // The node that follows on the way to the payee, reached over `via`. At the payee itself both
    // keep their defaults, so a walk along the labels must end there.
    std::uint32_t next = 0;
    Edge via;
    bool settled = false;
};

// One search for one request. It keeps references to the graph, request, scores and limits, so
// these must outlive it. run() leaves its labels settled, so another search needs a new object.
class Search {
public:
    Search(const NetworkGraph& graph, const RouteRequest& request, const RoutingScores& scores,
           const RouteLimits& limits)
        : graph_(graph),
          request_(request),
          scores_(scores),
          limits_(limits),
          graph_nodes_(static_cast<std::uint32_t>(graph.nodes().size())) {
        payer_ = node_index(request.payer);
        payee_ = node_index(request.payee);
        for (const auto& hop : request.first_hops) {
            Edge edge;
            edge.short_channel_id = hop.short_channel_id;
            edge.htlc_minimum_msat = hop.htlc_minimum_msat;
            // The spendable balance stands in as the channel's maximum. Capacity stays unknown, so
            // relax() takes this value as the room in the channel.
            edge.htlc_maximum_msat = hop.spendable_msat;
            // Direction follows the order of the two node ids, as in BOLT 7: 0 from the smaller id
            // to the larger, 1 the other way.
            edge.direction = request.payer < hop.peer ? 0 : 1;
            edge.first_hop = true;
            const auto peer = node_index(hop.peer);
            extra_in_[peer].push_back({payer_, edge});
        }
        // Directions in replaced_ are skipped when they come from the graph or a hint. An updated
        // one comes back below as an extra edge with its new policy; an excluded one does not,
        // even if it was updated as well.
        for (const auto& excluded : request.excluded_channels) replaced_.push_back(excluded);
        for (const auto& updated : request.updated_edges)
            replaced_.push_back({updated.short_channel_id, direction_between(updated.from, updated.to)});
        // Excluding the payer would rule out every route, and the payee is where the search
        // starts, so neither is put on the list.
        for (const auto& node : request.excluded_nodes)
            if (node != request.payer && node != request.payee) excluded_nodes_.push_back(node_index(node));
        add_extra_edges(request.extra_edges, true);
        add_extra_edges(request.updated_edges, false);
        // Sized last, because each node_index() call above may number another node. The search
        // itself adds none, so references into labels_ stay valid while it runs.
        labels_.resize(graph_nodes_ + extra_ids_.size());
    }

    std::optional<Route> run() {
        if (payer_ == payee_ || request_.amount_msat == 0 || request_.amount_msat > MAX_MSAT)
            return std::nullopt;
        using Entry = std::pair<std::uint64_t, std::uint32_t>;
        // std::greater turns this into a min-heap, with the lowest cost on top.
        std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue;
        auto& start = labels_[payee_];
        start.cost = 0;
        start.amount_msat = request_.amount_msat;
        start.cltv_delta = request_.final_cltv_expiry_delta;
        queue.push({0, payee_});
        while (!queue.empty()) {
            const auto [cost, node] = queue.top();
            queue.pop();
            auto& label = labels_[node];
            // A node whose cost falls is pushed again and its older entry stays in the queue. An
            // entry that no longer matches the label is such a leftover.
            if (label.settled || cost != label.cost) continue;
            label.settled = true;
            // No edge lowers the cost, so nothing left in the queue can improve the payer's label.
            if (node == payer_) return route();
            // A node already this many hops from the payee is not extended. The test comes after
            // the payer check, so a route of exactly max_hops hops is still accepted.
            if (label.hops >= limits_.max_hops) continue;
            for_each_incoming(node,
                              [&](std::uint32_t from, const Edge& edge) { relax(node, from, edge, queue); });
        }
        return std::nullopt;
    }

private:
    // Route hints (`replaceable`: a newer policy or an exclusion takes their place) and newer
    // policies learnt from failures.
    void add_extra_edges(const std::vector<ExtraEdge>& extras, bool replaceable) {
        for (const auto& extra : extras) {
            if (extra.from == request_.payer) continue;  // ours come as first hops, with their balances
            Edge edge;
            edge.short_channel_id = extra.short_channel_id;
            edge.direction = direction_between(extra.from, extra.to);
            // A hint gives way to an exclusion or a newer policy. A newer policy gives way only to
            // an exclusion: its own direction is in replaced_, so testing that list would make it
            // drop itself.
            if (replaceable && is_replaced(edge)) continue;
            if (!replaceable && is_excluded(edge)) continue;
            edge.fee_base_msat = extra.fee_base_msat;
            edge.fee_proportional_millionths = extra.fee_proportional_millionths;
            edge.cltv_expiry_delta = extra.cltv_expiry_delta;
            edge.htlc_minimum_msat = extra.htlc_minimum_msat;
            edge.htlc_maximum_msat = extra.htlc_maximum_msat;
            const auto from = node_index(extra.from);
            extra_in_[node_index(extra.to)].push_back({from, edge});
        }
    }

    bool is_excluded(const Edge& edge) const {
        const ChannelDirection key{edge.short_channel_id, edge.direction};
        return std::find(request_.excluded_channels.begin(), request_.excluded_channels.end(), key) !=
               request_.excluded_channels.end();
    }
    bool is_replaced(const Edge& edge) const {
        if (replaced_.empty()) return false;
        return std::find(replaced_.begin(), replaced_.end(), ChannelDirection{edge.short_channel_id, edge.direction}) !=
               replaced_.end();
    }
    bool is_excluded_node(std::uint32_t node) const {
        return std::find(excluded_nodes_.begin(), excluded_nodes_.end(), node) != excluded_nodes_.end();
    }

    // Passes `visit` the edges that end at `node`, first from the graph and then from extra_in_.
    // Nodes numbered past the graph's have only the extra ones, while a graph node may have both.
    template <class Visit>
    void for_each_incoming(std::uint32_t node, Visit&& visit) {
        if (node < graph_nodes_) {
            for (const auto c : graph_.channels_of(node)) {
                const auto& channel = graph_.channels()[c];
                // Towards `node`: direction 0 runs node_1 → node_2.
                const std::uint8_t direction = channel.node_2 == node ? 0 : 1;
                const auto from = direction == 0 ? channel.node_1 : channel.node_2;
                const auto& policy = channel.policies[direction];
                // Channels leaving the payer are skipped here because they come as first hops with
                // their balance. A direction without a policy has no terms to price, and a settled
                // node takes no new label.
                if (!policy || policy->disabled || from == payer_ || labels_[from].settled) continue;
                Edge edge;
                edge.short_channel_id = channel.short_channel_id;
                edge.direction = direction;
                if (is_replaced(edge)) continue;
                edge.fee_base_msat = policy->fee_base_msat;
                edge.fee_proportional_millionths = policy->fee_proportional_millionths;
                edge.cltv_expiry_delta = policy->cltv_expiry_delta;
                edge.htlc_minimum_msat = policy->htlc_minimum_msat;
                edge.htlc_maximum_msat = policy->htlc_maximum_msat;
                // Capacity 0 counts as unknown and leaves the field at UINT64_MAX; otherwise
                // satoshis become msat, so 1,000 sat is 1,000,000.
                if (channel.capacity_sat != 0) edge.capacity_msat = channel.capacity_sat * 1000;
                visit(from, edge);
            }
        }
        if (const auto extra = extra_in_.find(node); extra != extra_in_.end())
            for (const auto& incoming : extra->second) visit(incoming.from, incoming.edge);
    }

    // Tries the way that enters `to` over `edge` and keeps it if it beats the label of `from`. The
    // edge carries what must arrive at `to`, and the fee `from` charges is added to what must
    // arrive at `from`. With 1,000,000 msat due at `to`, a base of 1,000 and 100 ppm, the fee is
    // 1,100 and `from` needs 1,001,100.
    template <class Queue>
    void relax(std::uint32_t to, std::uint32_t from, const Edge& edge, Queue& queue) {
        const auto& after = labels_[to];
        auto& before = labels_[from];
        if (before.settled || is_excluded_node(from)) return;
        // First hops enter extra_in_ without an exclusion test, unlike graph edges, hints and
        // updates, so it is made here.
        if (edge.first_hop && is_excluded(edge)) return;
        const std::uint64_t amount = after.amount_msat;
        if (amount < edge.htlc_minimum_msat || amount > edge.htlc_maximum_msat || amount > edge.capacity_msat)
            return;
        // What the channel can carry at best: its capacity, else its sender's own limit, then
        // what recent failures leave of it.
        std::uint64_t room = edge.capacity_msat != UINT64_MAX ? edge.capacity_msat : edge.htlc_maximum_msat;
        if (const auto avoid =
                scores_.avoid_from(edge.short_channel_id, edge.direction, room, request_.now)) {
            // Amounts from `avoid` up are refused and smaller ones are judged against it instead
            // of the capacity. With `avoid` at 400,000, an amount of 200,000 has about an even
            // chance and costs close to 20,000 msat in penalty. The refusal also keeps the amount
            // below the room that unlikeliness() gets.
            if (amount >= *avoid) return;
            room = *avoid;
        }

        std::uint64_t fee = 0, penalty = 0;
        std::uint32_t cltv = after.cltv_delta;
        if (!edge.first_hop) {
            const auto charged = forwarding_fee(amount, edge.fee_base_msat, edge.fee_proportional_millionths);
            if (!charged) return;
            fee = *charged;
            cltv += edge.cltv_expiry_delta;
            penalty = HOP_PENALTY_MSAT;
            // The logarithm only when this edge could still be the better way.
            if (after.cost + fee + penalty >= before.cost) return;
            penalty += static_cast<std::uint64_t>(HALVED_SUCCESS_PENALTY_MSAT * unlikeliness(amount, room));
        }
        // The delay starts from the payee's final_cltv_expiry_delta, so the limit covers that as
        // well as the hops.
        if (amount + fee > MAX_MSAT || cltv > limits_.max_total_cltv_expiry_delta) return;
        // The payee's amount is where the search starts: what lies above it is fees.
        if (amount + fee - request_.amount_msat > limits_.max_fee_msat) return;
        const std::uint64_t cost = after.cost + fee + penalty;
        // On equal cost the way found first stays.
        if (cost >= before.cost) return;
        before.cost = cost;
        before.amount_msat = amount + fee;
        before.cltv_delta = cltv;
        before.hops = after.hops + 1;
        before.next = to;
        before.via = edge;
        queue.push({cost, from});
    }

    // Walks from the payer along `next`. Each hop states what the receiving node gets and the
    // expiry it gets it with. At height 800,000, with a final delta of 18 and one forwarding node
    // asking for 40, the first hop expires at 800,058 and the last at 800,018.
    Route route() const {
        Route route;
        for (auto node = payer_; node != payee_;) {
            const auto& label = labels_[node];
            const auto& next = labels_[label.next];
            // What the receiving node passes on; the difference from what it gets is its fee. A
            // node that gets 1,001,100 msat and must deliver 1,000,000 keeps 1,100, while the
            // payee passes nothing on and is given a fee of 0.
            const std::uint64_t onward =
                label.next == payee_ ? next.amount_msat : labels_[next.next].amount_msat;
            route.hops.push_back(RouteHop{id_of(label.next), label.via.short_channel_id, next.amount_msat,
                                          request_.current_height + next.cltv_delta,
                                          label.next == payee_ ? 0 : next.amount_msat - onward});
            node = label.next;
        }
        return route;
    }

    // Returns the node's index into labels_, giving a new number to an id seen for the first time
    // outside the graph. With 1,000 graph nodes the first such id becomes 1,000 and the next
    // 1,001. extra_nodes_ grows in the same order, which lets id_of() turn the number back.
    std::uint32_t node_index(const NodeId& id) {
        if (const auto known = graph_.find_node(id)) return *known;
        const auto [at, added] =
            extra_ids_.try_emplace(id, graph_nodes_ + static_cast<std::uint32_t>(extra_ids_.size()));
        if (added) extra_nodes_.push_back(id);
        return at->second;
    }

    NodeId id_of(std::uint32_t index) const {
        return index < graph_nodes_ ? graph_.nodes()[index].id : extra_nodes_[index - graph_nodes_];
    }

    struct IdHash {
        std::size_t operator()(const NodeId& id) const {
            // Byte 0 of a compressed public key is only ever 2 or 3, so it is left out; the next
            // eight bytes already vary enough to serve as the hash.
            std::size_t hash = 0;
            for (std::size_t i = 1; i < 9; ++i) hash = hash << 8 | id[i];
            return hash;
        }
    };

    const NetworkGraph& graph_;
    const RouteRequest& request_;
    const RoutingScores& scores_;
    const RouteLimits& limits_;
    const std::uint32_t graph_nodes_;
    //! Nodes the graph lacks (ourselves, private peers, hint nodes) numbered after the graph's.
    std::unordered_map<NodeId, std::uint32_t, IdHash> extra_ids_;
    std::vector<NodeId> extra_nodes_;
    // Edges from outside the graph, keyed by the node they end at, since the search asks what
    // leads into a node.
    std::unordered_map<std::uint32_t, std::vector<Incoming>> extra_in_;
    std::uint32_t payer_ = 0;
    std::uint32_t payee_ = 0;
    std::vector<Label> labels_;
    std::vector<ChannelDirection> replaced_;
    std::vector<std::uint32_t> excluded_nodes_;
};

// Picks the reason after a failed search, testing our own balance first. A route leaves over a
// single channel, so the largest balance counts and not the sum: two channels with 600 sat each
// cannot send 1,000 sat, and 600 is reported.
NoRoute explain_failure(const NetworkGraph& graph, const RouteRequest& request) {
    std::uint64_t spendable = 0;
    for (const auto& hop : request.first_hops) spendable = std::max(spendable, hop.spendable_msat);
    if (spendable < request.amount_msat) return NoRoute{NoRouteReason::AmountAboveSpendable, spendable};
    const bool hinted = std::any_of(request.extra_edges.begin(), request.extra_edges.end(),
                                    [&](const ExtraEdge& edge) { return edge.to == request.payee; });
    const bool peer = std::any_of(request.first_hops.begin(), request.first_hops.end(),
                                  [&](const FirstHop& hop) { return hop.peer == request.payee; });
    // An empty graph only matters for a payee known nowhere else.
    if (hinted || peer) return NoRoute{NoRouteReason::NoPathWithCapacity, 0};
    if (graph.channels().empty()) return NoRoute{NoRouteReason::GraphNotSynced, 0};
    if (!graph.find_node(request.payee)) return NoRoute{NoRouteReason::PayeeUnknown, 0};
    return NoRoute{NoRouteReason::NoPathWithCapacity, 0};
}

}  // namespace

// Turns each hop into an edge from its node to the next one, and the last into an edge to the
// payee: a hint of A then B gives A to B and B to payee. An empty hint gives no edges. The HTLC
// limits are not set here, so they keep the defaults of ExtraEdge.
std::vector<ExtraEdge> edges_of_route_hint(const invoice::RouteHint& hint, const NodeId& payee) {
    std::vector<ExtraEdge> edges;
    for (std::size_t i = 0; i < hint.size(); ++i) {
        const auto& hop = hint[i];
        ExtraEdge edge;
        edge.from = hop.node_id;
        edge.to = i + 1 < hint.size() ? hint[i + 1].node_id : payee;
        edge.short_channel_id = hop.short_channel_id;
        edge.fee_base_msat = hop.fee_base_msat;
        edge.fee_proportional_millionths = hop.fee_proportional_millionths;
        edge.cltv_expiry_delta = hop.cltv_expiry_delta;
        edges.push_back(edge);
    }
    return edges;
}

std::string NoRoute::message() const {
    switch (reason) {
        case NoRouteReason::GraphNotSynced:
            return "the network graph is not synced yet";
        case NoRouteReason::PayeeUnknown:
            return "no route to the payee: it is unknown to the network graph and the invoice has no route "
                   "hints";
        // Division drops the part below one satoshi, so 1,999 msat reads as 1 sat.
        case NoRouteReason::AmountAboveSpendable:
            return "no route: the amount is above what our channels can send (" +
                   std::to_string(spendable_msat / 1000) + " sat spendable)";
        case NoRouteReason::NoPathWithCapacity:
            return "no route to the payee: no path has the capacity for the amount within the fee and time "
                   "limits";
        case NoRouteReason::FeeAboveLimit:
            return "no route within the fee limit of " + msat_as_sat_text(fee_limit_msat) +
                   ": the cheapest route found needs " + msat_as_sat_text(needed_fee_msat) + " in fees";
    }
    return "no route";
}

std::expected<Route, NoRoute> find_route(const gossip::NetworkGraph& graph, const RouteRequest& request,
                                         const RoutingScores& scores, const RouteLimits& limits) {
    if (auto route = Search(graph, request, scores, limits).run()) return std::move(*route);
    // Searches again with only the fee limit lifted. If that finds a route, the limit was what
    // stood in the way, and the route's fee is reported as the fee needed. Without a limit the
    // second search would repeat the first, so it is skipped.
    if (limits.max_fee_msat != UINT64_MAX) {
        RouteLimits without_fee_limit = limits;
        without_fee_limit.max_fee_msat = UINT64_MAX;
        if (auto dearer = Search(graph, request, scores, without_fee_limit).run())
            return std::unexpected(
                NoRoute{NoRouteReason::FeeAboveLimit, 0, limits.max_fee_msat, dearer->fee_msat()});
    }
    return std::unexpected(explain_failure(graph, request));
}

}  // namespace ln::routing
