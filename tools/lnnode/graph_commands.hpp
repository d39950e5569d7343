// lnnode's network graph commands: `graph` and `route NODE_ID MSAT`.
#pragma once

#include "lightning/node.hpp"

#include <string>
#include <vector>

namespace lnnode {

//! {"nodes": N, "channels": N, "last_sync": T}
std::string graph_summary(ln::Node& node);

//! `route NODE_ID MSAT`: {"route": [{"node_id", "short_channel_id", "amount_msat", "cltv_expiry",
//! "fee_msat"}, …], "fee_msat": F} or {"error": why there is no route}.
std::string route(ln::Node& node, const std::vector<std::string>& words);

}  // namespace lnnode
