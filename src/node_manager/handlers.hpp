// The worker's command handlers and periodic work. Each runs to completion on the worker loop
// and reports its result to the window as events; none of them returns an error.
#pragma once

#include "node_manager/protocol.hpp"
#include "node_manager/worker_context.hpp"

#include <string_view>

namespace korvalt {

inline constexpr std::string_view TEXT_NODE_NOT_RUNNING = "Узел не запущен";
inline constexpr std::string_view TEXT_NODE_ALREADY_RUNNING = "Узел уже запущен";

// Start, stop and sync.
void handle_start(WorkerContext& ctx, const NodeCommand::Start& command);
void handle_stop(WorkerContext& ctx);
void handle_sync(WorkerContext& ctx);
//! The 30-second tick: sync, refresh and publish a running node; silent on failure.
void periodic_sync(WorkerContext& ctx);

// Wallet operations; each needs a node.
void handle_open_channel(WorkerContext& ctx, const NodeCommand::OpenChannel& command);
void handle_close_channel(WorkerContext& ctx, const NodeCommand::CloseChannel& command);
void handle_pay_invoice(WorkerContext& ctx, const NodeCommand::PayInvoice& command);
void handle_create_invoice(WorkerContext& ctx, const NodeCommand::CreateInvoice& command);
void handle_send_onchain(WorkerContext& ctx, const NodeCommand::SendOnchain& command);
void handle_new_address(WorkerContext& ctx);

//! One price fetch; on success stores the price and publishes. Silent on failure.
void fetch_price(WorkerContext& ctx);

}  // namespace korvalt
