// Rebuilding the snapshot's node fields from a running node: everything is read first, and the
// snapshot mutex is taken only for the final swap.
#pragma once

#include "node_manager/node_api.hpp"
#include "node_manager/protocol.hpp"
#include "node_manager/worker_context.hpp"

namespace korvalt {

ChannelRow channel_row(const NodeChannel& channel);
PaymentRow payment_row(const NodePayment& payment);

//! Rewrites channels, payments (oldest first), peers, node id, balances, status (Running) and
//! last sync; leaves the price and the receive address alone. Needs a node.
void refresh_snapshot(WorkerContext& ctx);

}  // namespace korvalt
