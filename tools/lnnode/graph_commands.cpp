/*
 * Answers the two commands that read the network graph: one reports its size and last sync, the
 * other asks the node for a route and lists its hops without sending a payment. route expects
 * run_command to have checked that there are exactly two arguments.
 */
#include "graph_commands.hpp"

#include "driver.hpp"
#include "encoding/hex.hpp"
#include "lightning/peer_address.hpp"

#include <nlohmann/json.hpp>

#include <charconv>

namespace lnnode {

using Json = nlohmann::json;

std::string graph_summary(ln::Node& node) {
    auto graph = node.network_graph();
    if (!graph) return error_json(graph.error().message);
    return Json{
        {"nodes", graph->node_count}, {"channels", graph->channel_count}, {"last_sync", graph->last_sync}}
        .dump();
}

std::string route(ln::Node& node, const std::vector<std::string>& words) {
    auto payee = ln::peer::parse_node_id(words[1]);
    if (!payee) return error_json(payee.error().message);
    const auto& text = words[2];
    std::uint64_t amount = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), amount);
    if (error != std::errc() || end != text.data() + text.size() || amount == 0)
        return error_json("the amount must be a whole, positive number of millisatoshis");
    auto hops = node.find_route(*payee, amount);
    if (!hops) return error_json(hops.error().message);
    Json list = Json::array();
    for (const auto& hop : *hops) {
        list.push_back({{"node_id", ln::hex::encode(hop.node_id)},
                        {"short_channel_id", hop.short_channel_id},
                        {"amount_msat", hop.amount_msat},
                        {"cltv_expiry", hop.cltv_expiry},
                        {"fee_msat", hop.fee_msat}});
    }
    // The fee is what the first hop carries beyond the last: amounts of 1003, 1001 and 1000 give
    // 3, and a single hop gives 0. The subtraction is unsigned, so it relies on amounts not
    // growing along the route; an empty route has no front() to read.
    const std::uint64_t fee = hops->empty() ? 0 : hops->front().amount_msat - hops->back().amount_msat;
    return Json{{"route", list}, {"fee_msat", fee}}.dump();
}

}  // namespace lnnode
