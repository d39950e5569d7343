// The command language of lnnode: one command per line in, one JSON object per line out.
#pragma once

#include "lightning/node.hpp"

#include <string>
#include <string_view>

namespace lnnode {

struct Reply {
    std::string json;  // one line, no newline
    bool stop = false;  // the driver ends after this reply
};

//! Runs one command line against `node`. Commands: node_id, new_address, balances, status,
//! sync, send_onchain ADDRESS SATS, send_all ADDRESS, invoice MSAT|any DESCRIPTION EXPIRY,
//! decode BOLT11, connect NODE_ID@HOST:PORT, disconnect NODE_ID, peers, graph,
//! route NODE_ID MSAT, stop. Failures give
//! {"error": "…"}.
Reply run_command(ln::Node& node, std::string_view line);

//! {"error": message} as one line.
std::string error_json(std::string_view message);

}  // namespace lnnode
