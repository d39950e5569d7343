// Route finding on a small hand-made graph (a table of cases: fees per BOLT 7 accumulated hop by
// hop, CLTV sums and the 2016-block limit, htlc minimum and maximum, capacity, disabled
// directions, hop limit, every reason for no route), what failures teach and how it fades, route
// hints to a private payee, and routes on the real mainnet graph checked hop by hop.
#include "routing/route_finder.hpp"

#include "../gossip/mainnet_fixture.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace ln::routing {
namespace {

using gossip::DirectionPolicy;
using gossip::GraphChannel;
using gossip::GraphNode;
using gossip::NetworkGraph;

NodeId node(char name) {
    NodeId id{};
    id[0] = 0x02;
    id[32] = static_cast<std::uint8_t>(name);
    return id;
}

// Channels named by their ends; `forward` is the policy from the first-named node.
struct Hand {
    char from, to;
    std::uint64_t scid;
    DirectionPolicy forward;
    std::uint64_t capacity_sat = 1'000'000;
};

DirectionPolicy policy(std::uint32_t base, std::uint32_t ppm, std::uint16_t cltv) {
    return DirectionPolicy{1, 990'000'000, base, ppm, 1'000, cltv, false};
}

NetworkGraph graph_of(const std::vector<Hand>& hands) {
    std::vector<GraphNode> nodes;
    for (char name = 'A'; name <= 'Z'; ++name) nodes.push_back(GraphNode{node(name), {}, {}});
    std::vector<GraphChannel> channels;
    for (const auto& hand : hands) {
        GraphChannel channel;
        channel.short_channel_id = hand.scid;
        const bool ordered = hand.from < hand.to;
        channel.node_1 = static_cast<gossip::NodeIndex>((ordered ? hand.from : hand.to) - 'A');
        channel.node_2 = static_cast<gossip::NodeIndex>((ordered ? hand.to : hand.from) - 'A');
        channel.capacity_sat = hand.capacity_sat;
        channel.policies[ordered ? 0 : 1] = hand.forward;
        channels.push_back(channel);
    }
    std::sort(channels.begin(), channels.end(), [](const GraphChannel& a, const GraphChannel& b) {
        return a.short_channel_id < b.short_channel_id;
    });
    return NetworkGraph::from_parts(std::move(nodes), std::move(channels), 1).value();
}

// We are S (not in the graph) with one channel to B. Two ways from B to the payee D: over C
// (cheaper) and over E.
std::vector<Hand> diamond() {
    return {{'B', 'C', 10, policy(1000, 100, 40)},
            {'C', 'D', 20, policy(2000, 2000, 30)},
            {'B', 'E', 30, policy(10000, 1, 144)},
            {'E', 'D', 40, policy(100, 10, 20)}};
}

RouteRequest request_to(char payee, std::uint64_t amount_msat) {
    RouteRequest request;
    request.payer = node('S');
    request.payee = node(payee);
    request.amount_msat = amount_msat;
    request.final_cltv_expiry_delta = 18;
    request.current_height = 800'000;
    request.first_hops = {FirstHop{node('B'), 1, 1'000'000'000, 0}};
    request.now = 1'000'000;
    return request;
}

std::vector<std::uint64_t> channels_of(const Route& route) {
    std::vector<std::uint64_t> scids;
    for (const auto& hop : route.hops) scids.push_back(hop.short_channel_id);
    return scids;
}

TEST(RouteFinder, PaysOverTheCheapestPathWithFeesAndDelaysAddedBackwards) {
    const auto graph = graph_of(diamond());
    auto route = find_route(graph, request_to('D', 1'000'000), RoutingScores{});
    ASSERT_TRUE(route) << route.error().message();
    // C forwards 1 000 000: 2000 + 1 000 000 * 2000 / 1e6 = 4000. B forwards 1 004 000:
    // 1000 + 1 004 000 * 100 / 1e6 = 1100 (rounded down). Expiries: 18, + 30 at C, + 40 at B.
    const std::vector<RouteHop> expected{{node('B'), 1, 1'005'100, 800'088, 1100},
                                         {node('C'), 10, 1'004'000, 800'048, 4000},
                                         {node('D'), 20, 1'000'000, 800'018, 0}};
    EXPECT_EQ(route->hops, expected);
    EXPECT_EQ(route->sent_msat(), 1'005'100u);
    EXPECT_EQ(route->fee_msat(), 5'100u);
}

TEST(RouteFinder, HonoursEveryLimitOfAChannelAndOfTheRoute) {
    using Tweak = std::function<void(std::vector<Hand>&, RouteRequest&, RouteLimits&)>;
    const std::vector<std::uint64_t> over_c{1, 10, 20}, over_e{1, 30, 40}, none{};
    struct Case {
        const char* name;
        Tweak tweak;
        std::vector<std::uint64_t> path;
        NoRouteReason reason = NoRouteReason::NoPathWithCapacity;
    };
    const std::vector<Case> cases{
        {"C→D disabled", [](auto& h, auto&, auto&) { h[1].forward.disabled = true; }, over_e},
        {"C→D maximum below the amount",
         [](auto& h, auto&, auto&) { h[1].forward.htlc_maximum_msat = 999'999; }, over_e},
        {"C→D maximum at the amount",
         [](auto& h, auto&, auto&) { h[1].forward.htlc_maximum_msat = 1'000'000; }, over_c},
        {"C→D minimum above the amount",
         [](auto& h, auto&, auto&) { h[1].forward.htlc_minimum_msat = 1'000'001; }, over_e},
        {"C→D capacity below the amount", [](auto& h, auto&, auto&) { h[1].capacity_sat = 999; }, over_e},
        {"only D→C has a policy", [](auto& h, auto&, auto&) { std::swap(h[1].from, h[1].to); }, over_e},
        {"total delay exactly 2016 blocks", [](auto&, auto& r, auto&) { r.final_cltv_expiry_delta = 1946; },
         over_c},
        {"total delay over 2016 blocks", [](auto&, auto& r, auto&) { r.final_cltv_expiry_delta = 1947; },
         none},
        {"three hops allowed", [](auto&, auto&, auto& l) { l.max_hops = 3; }, over_c},
        {"two hops allowed", [](auto&, auto&, auto& l) { l.max_hops = 2; }, none},
        {"our channel carries the amount but not the fees",
         [](auto&, auto& r, auto&) { r.first_hops[0].spendable_msat = 1'000'000; }, none},
        {"our channel cannot carry the amount",
         [](auto&, auto& r, auto&) { r.first_hops[0].spendable_msat = 999'999; }, none,
         NoRouteReason::AmountAboveSpendable},
        {"no channel of ours", [](auto&, auto& r, auto&) { r.first_hops.clear(); }, none,
         NoRouteReason::AmountAboveSpendable},
        {"payee unknown", [](auto&, auto& r, auto&) { r.payee = node('z'); }, none,
         NoRouteReason::PayeeUnknown},
        {"empty graph", [](auto& h, auto&, auto&) { h.clear(); }, none, NoRouteReason::GraphNotSynced},
        {"empty graph, hinted payee out of reach",
         [](auto& h, auto& r, auto&) {
             h.clear();
             r.extra_edges = edges_of_route_hint({invoice::RouteHop{node('C'), 99, 1, 1, 9}}, r.payee);
         },
         none, NoRouteReason::NoPathWithCapacity},
    };
    for (const auto& c : cases) {
        auto hands = diamond();
        auto request = request_to('D', 1'000'000);
        RouteLimits limits;
        c.tweak(hands, request, limits);
        auto route = find_route(graph_of(hands), request, RoutingScores{}, limits);
        if (c.path.empty()) {
            ASSERT_FALSE(route) << c.name;
            EXPECT_EQ(route.error().reason, c.reason) << c.name << ": " << route.error().message();
        } else {
            ASSERT_TRUE(route) << c.name << ": " << route.error().message();
            EXPECT_EQ(channels_of(*route), c.path) << c.name;
        }
    }
}

TEST(RouteFinder, ReasonsReadAsSentences) {
    EXPECT_EQ((NoRoute{NoRouteReason::AmountAboveSpendable, 999'999}).message(),
              "no route: the amount is above what our channels can send (999 sat spendable)");
    EXPECT_EQ((NoRoute{NoRouteReason::GraphNotSynced, 0}).message(), "the network graph is not synced yet");
    EXPECT_EQ((NoRoute{NoRouteReason::PayeeUnknown, 0}).message(),
              "no route to the payee: it is unknown to the network graph and the invoice has no route hints");
}

TEST(RouteFinder, AvoidsAChannelThatJustFailedAndTriesItAgainOnceTheFailureFaded) {
    const auto graph = graph_of(diamond());
    auto request = request_to('D', 1'000'000);
    RoutingScores scores(3600);
    scores.record_failure(20, 0, 1'000'000, request.now);  // C→D: C < D, so direction 0

    EXPECT_EQ(channels_of(find_route(graph, request, scores).value()),
              (std::vector<std::uint64_t>{1, 30, 40}));
    request.now += 3600;
    EXPECT_EQ(channels_of(find_route(graph, request, scores).value()),
              (std::vector<std::uint64_t>{1, 10, 20}));
}

// What one payment's failures rule out: a channel direction, a node, or an old policy replaced
// by the one a failing node signed (which may also apply to a route hint's channel).
TEST(RouteFinder, LeavesOutWhatFailedAndUsesNewerPolicies) {
    const auto graph = graph_of(diamond());
    const auto cheapest = std::vector<std::uint64_t>{1, 10, 20};
    const auto other = std::vector<std::uint64_t>{1, 30, 40};

    auto request = request_to('D', 1'000'000);
    request.excluded_channels = {{20, direction_between(node('C'), node('D'))}};
    EXPECT_EQ(channels_of(find_route(graph, request, RoutingScores{}).value()), other);
    request.excluded_channels = {{20, direction_between(node('D'), node('C'))}};  // the other way: no matter
    EXPECT_EQ(channels_of(find_route(graph, request, RoutingScores{}).value()), cheapest);

    request = request_to('D', 1'000'000);
    request.excluded_nodes = {node('C')};
    EXPECT_EQ(channels_of(find_route(graph, request, RoutingScores{}).value()), other);
    request.excluded_nodes = {node('B')};  // our only peer: nothing is left
    EXPECT_EQ(find_route(graph, request, RoutingScores{}).error().reason, NoRouteReason::NoPathWithCapacity);
    request.excluded_nodes = {node('D')};  // the payee itself is never left out
    EXPECT_EQ(channels_of(find_route(graph, request, RoutingScores{}).value()), cheapest);

    // C now asks 20 000 msat more on C→D: the path over E becomes cheaper.
    request = request_to('D', 1'000'000);
    request.updated_edges = {ExtraEdge{node('C'), node('D'), 20, 22'000, 2000, 30, 1, UINT64_MAX}};
    EXPECT_EQ(channels_of(find_route(graph, request, RoutingScores{}).value()), other);
    // A hinted channel's newer policy replaces the hint's.
    request = request_to('p', 1'000'000);
    request.extra_edges = edges_of_route_hint({invoice::RouteHop{node('D'), 99, 1, 1, 9}}, request.payee);
    request.updated_edges = {ExtraEdge{node('D'), node('p'), 99, 500, 0, 9, 1, UINT64_MAX}};
    EXPECT_EQ(find_route(graph, request, RoutingScores{}).value().hops[2].fee_msat, 500u);
    request.excluded_channels = {{99, direction_between(node('D'), node('p'))}};
    request.updated_edges.clear();
    EXPECT_FALSE(find_route(graph, request, RoutingScores{}));
}

// The fee limit holds for every kind of edge: the graph's, a hint's, a policy learnt from a
// failure. Over C the route pays 5 100 msat, over E 110 + 10 001 = 10 111.
TEST(RouteFinder, NoRouteAboveTheFeeLimitAndTheReasonSaysWhatWasNeeded) {
    const auto graph = graph_of(diamond());
    const auto over_c = std::vector<std::uint64_t>{1, 10, 20};
    const auto over_e = std::vector<std::uint64_t>{1, 30, 40};
    struct Case {
        const char* name;
        std::function<void(RouteRequest&)> tweak;
        std::uint64_t max_fee_msat;
        std::vector<std::uint64_t> path;  // empty: refused for the fee, needing `needed`
        std::uint64_t needed = 0;
    };
    const std::vector<Case> cases{
        {"the cheapest route exactly at the limit", [](auto&) {}, 5'100, over_c},
        {"one msat below the cheapest route", [](auto&) {}, 5'099, {}, 5'100},
        {"C→D dearer than the limit, E within it",
         [](auto& r) { r.updated_edges = {ExtraEdge{node('C'), node('D'), 20, 22'000, 2000, 30, 1, UINT64_MAX}}; },
         10'111, over_e},
        {"a learnt policy that takes the only way over the limit",
         [](auto& r) {
             r.updated_edges = {ExtraEdge{node('C'), node('D'), 20, 22'000, 2000, 30, 1, UINT64_MAX},
                                ExtraEdge{node('E'), node('D'), 40, 50'000, 0, 20, 1, UINT64_MAX}};
         },
         20'000, {}, 25'102},
        {"a hint asking the largest base fee there is",
         [](auto& r) {
             r.first_hops[0].spendable_msat = 10'000'000'000;
             r.payee = node('p');
             r.extra_edges = edges_of_route_hint({invoice::RouteHop{node('B'), 99, UINT32_MAX, 0, 9}}, r.payee);
         },
         1'000'000, {}, 4'294'967'295},
    };
    for (const auto& c : cases) {
        auto request = request_to('D', 1'000'000);
        c.tweak(request);
        RouteLimits limits;
        limits.max_fee_msat = c.max_fee_msat;
        auto route = find_route(graph, request, RoutingScores{}, limits);
        if (!c.path.empty()) {
            ASSERT_TRUE(route) << c.name << ": " << route.error().message();
            EXPECT_EQ(channels_of(*route), c.path) << c.name;
            EXPECT_LE(route->fee_msat(), c.max_fee_msat) << c.name;
            continue;
        }
        ASSERT_FALSE(route) << c.name;
        EXPECT_EQ(route.error().reason, NoRouteReason::FeeAboveLimit) << c.name;
        EXPECT_EQ(route.error().fee_limit_msat, c.max_fee_msat) << c.name;
        EXPECT_EQ(route.error().needed_fee_msat, c.needed) << c.name;
    }
    NoRoute refused{NoRouteReason::FeeAboveLimit, 0, 15'000, 4'295'069'500};
    EXPECT_EQ(refused.message(),
              "no route within the fee limit of 15 sat: the cheapest route found needs 4295069.5 sat in fees");
}

TEST(RoutingScores, AFailureLimitsTheAmountAndFadesEvenly) {
    RoutingScores scores(1000);
    EXPECT_EQ(scores.avoid_from(7, 0, 10'000, 0), std::nullopt);
    scores.record_failure(7, 0, 4'000, 100);
    EXPECT_EQ(scores.avoid_from(7, 0, 10'000, 100), 4'000u);
    EXPECT_EQ(scores.avoid_from(7, 0, 10'000, 600), 7'000u);
    EXPECT_EQ(scores.avoid_from(7, 0, 10'000, 1100), std::nullopt);
    EXPECT_EQ(scores.avoid_from(7, 1, 10'000, 100), std::nullopt);  // the other direction
    // A larger failure while the smaller holds teaches nothing; a smaller one lowers the limit.
    scores.record_failure(7, 0, 8'000, 200);
    EXPECT_EQ(scores.avoid_from(7, 0, 10'000, 100), 4'000u);
    scores.record_failure(7, 0, 2'000, 200);
    EXPECT_EQ(scores.avoid_from(7, 0, 10'000, 200), 2'000u);
}

TEST(RouteFinder, RouteHintsReachAPrivatePayee) {
    const auto graph = graph_of(diamond());
    auto request = request_to('p', 1'000'000);  // 'p' is in no graph
    EXPECT_EQ(find_route(graph, request, RoutingScores{}).error().reason, NoRouteReason::PayeeUnknown);

    invoice::RouteHint hint{invoice::RouteHop{node('D'), 99, 1, 1, 9}};
    request.extra_edges = edges_of_route_hint(hint, request.payee);
    auto route = find_route(graph, request, RoutingScores{});
    ASSERT_TRUE(route) << route.error().message();
    EXPECT_EQ(channels_of(*route), (std::vector<std::uint64_t>{1, 10, 20, 99}));
    // D forwards 1 000 000 over the hinted channel: 1 + 1 = 2 msat, 9 blocks.
    EXPECT_EQ(route->hops[2], (RouteHop{node('D'), 20, 1'000'002, 800'027, 2}));
    EXPECT_EQ(route->hops[3], (RouteHop{node('p'), 99, 1'000'000, 800'018, 0}));
}

TEST(RouteFinder, PaysTheDirectPeerWithoutAGraph) {
    auto request = request_to('B', 5'000);
    auto route = find_route(NetworkGraph{}, request, RoutingScores{});
    ASSERT_TRUE(route) << route.error().message();
    EXPECT_EQ(route->hops, (std::vector<RouteHop>{{node('B'), 1, 5'000, 800'018, 0}}));
}

// Checks a route against the graph on its own terms: every hop a real, enabled direction within
// its limits, every fee and expiry what the forwarding node's policy asks.
void expect_valid(const NetworkGraph& graph, const RouteRequest& request, const Route& route) {
    ASSERT_FALSE(route.hops.empty());
    ASSERT_LE(route.hops.size(), 20u);
    EXPECT_EQ(route.hops.back().node_id, request.payee);
    EXPECT_EQ(route.hops.back().amount_msat, request.amount_msat);
    EXPECT_EQ(route.hops.back().cltv_expiry, request.current_height + request.final_cltv_expiry_delta);
    EXPECT_LE(route.hops.front().cltv_expiry, request.current_height + 2016);
    for (std::size_t i = 1; i < route.hops.size(); ++i) {
        const auto& from = route.hops[i - 1];
        const auto& hop = route.hops[i];
        const auto index = graph.find_channel(hop.short_channel_id);
        ASSERT_TRUE(index);
        const auto& channel = graph.channels()[*index];
        const auto& node_1 = graph.nodes()[channel.node_1].id;
        const auto& node_2 = graph.nodes()[channel.node_2].id;
        const std::size_t direction = from.node_id == node_1 ? 0 : 1;
        ASSERT_EQ(direction == 0 ? node_2 : node_1, hop.node_id);
        ASSERT_EQ(direction == 0 ? node_1 : node_2, from.node_id);
        const auto& policy = channel.policies[direction];
        ASSERT_TRUE(policy && !policy->disabled);
        EXPECT_GE(hop.amount_msat, policy->htlc_minimum_msat);
        EXPECT_LE(hop.amount_msat, policy->htlc_maximum_msat);
        // Amounts here stay below 2^32 msat, so the product fits in 64 bits.
        ASSERT_LT(hop.amount_msat, std::uint64_t{1} << 32);
        const std::uint64_t fee =
            policy->fee_base_msat + hop.amount_msat * policy->fee_proportional_millionths / 1'000'000;
        EXPECT_EQ(from.fee_msat, fee);
        EXPECT_EQ(from.amount_msat, hop.amount_msat + fee);
        EXPECT_EQ(from.cltv_expiry, hop.cltv_expiry + policy->cltv_expiry_delta);
    }
}

// The nodes reachable from `start` over enabled directions whose limits admit `amount_msat`
// (fees and delays left aside): an upper bound for what a route search can reach.
std::vector<bool> reachable(const NetworkGraph& graph, gossip::NodeIndex start, std::uint64_t amount_msat) {
    std::vector<bool> seen(graph.nodes().size(), false);
    std::vector<gossip::NodeIndex> frontier{start};
    seen[start] = true;
    while (!frontier.empty()) {
        const auto at = frontier.back();
        frontier.pop_back();
        for (const auto c : graph.channels_of(at)) {
            const auto& channel = graph.channels()[c];
            const std::size_t direction = channel.node_1 == at ? 0 : 1;
            const auto to = direction == 0 ? channel.node_2 : channel.node_1;
            const auto& policy = channel.policies[direction];
            if (seen[to] || !policy || policy->disabled || policy->htlc_maximum_msat < amount_msat ||
                policy->htlc_minimum_msat > amount_msat)
                continue;
            seen[to] = true;
            frontier.push_back(to);
        }
    }
    return seen;
}

TEST(RouteFinder, FindsValidRoutesOnTheMainnetGraph) {
    const auto& graph = test::mainnet_graph();
    ASSERT_FALSE(graph.channels().empty());
    // Our channel goes to the node with the most channels.
    gossip::NodeIndex hub = 0;
    for (gossip::NodeIndex n = 0; n < graph.nodes().size(); ++n)
        if (graph.channels_of(n).size() > graph.channels_of(hub).size()) hub = n;
    const std::uint64_t amount = 50'000'000;
    const auto within_reach = reachable(graph, hub, amount);
    std::size_t found = 0, reachable_payees = 0;
    for (gossip::NodeIndex n = 0; n < graph.nodes().size(); n += 250) {
        RouteRequest request;
        request.payer = node('S');
        request.payee = graph.nodes()[n].id;
        request.amount_msat = amount;
        request.current_height = 812'960;
        request.first_hops = {FirstHop{graph.nodes()[hub].id, 1, 10'000'000'000, 0}};
        reachable_payees += within_reach[n];
        auto route = find_route(graph, request, RoutingScores{});
        if (!route) {
            EXPECT_EQ(route.error().reason, NoRouteReason::NoPathWithCapacity);
            continue;
        }
        ++found;
        EXPECT_TRUE(within_reach[n]);
        EXPECT_EQ(route->hops.front().node_id, graph.nodes()[hub].id);
        expect_valid(graph, request, *route);
    }
    // Only fees and delays may keep a reachable payee out of reach (in this snapshot about half
    // of the nodes can be reached at all: many directions are disabled).
    EXPECT_GE(found * 10, reachable_payees * 9) << found << " of " << reachable_payees;
    EXPECT_GT(found, 20u);
}

}  // namespace
}  // namespace ln::routing
