/*
 * Turns the node's channel, payment, peer and balance data into the rows and totals of the
 * snapshot. refresh_snapshot makes its node calls first and builds the new lists in locals,
 * through channel_row and payment_row, before it enters update_snapshot to put them in place.
 * Millisatoshi amounts become satoshis by integer division on the way, so a fraction of a satoshi
 * is dropped.
 */
#include "node_manager/snapshot_refresh.hpp"

#include "encoding/hex.hpp"

#include <algorithm>
#include <utility>

namespace korvalt {
namespace {

// Confirmations a channel needs when the library does not say.
constexpr std::uint32_t DEFAULT_CONFIRMATIONS_REQUIRED = 6;

// Two-way tests: a kind other than Onchain counts as Lightning, and a direction other than
// Outbound counts as received.
PaymentRowKind row_kind(const NodePayment& payment) {
    const bool outbound = payment.direction == PaymentDirection::Outbound;
    if (payment.kind == PaymentKind::Onchain) {
        return outbound ? PaymentRowKind::OnchainSent : PaymentRowKind::OnchainReceived;
    }
    return outbound ? PaymentRowKind::LightningSent : PaymentRowKind::LightningReceived;
}

PaymentRowStatus row_status(PaymentState state) {
    switch (state) {
        case PaymentState::Pending: return PaymentRowStatus::Pending;
        case PaymentState::Succeeded: return PaymentRowStatus::Succeeded;
        case PaymentState::Failed: return PaymentRowStatus::Failed;
    }
    // Reached only by a value outside the three cases above; such a payment shows as pending
    // rather than as settled.
    return PaymentRowStatus::Pending;
}

}  // namespace

// The designated initializers must keep the order in which ChannelRow declares its fields, or this
// does not compile. Balances round down, so 1,999 msat outbound shows as 1 sat. With neither
// confirmation count known, the row reads 0 of 6.
ChannelRow channel_row(const NodeChannel& channel) {
    return ChannelRow{
        .channel_id = channel.user_channel_id.to_hex(),
        .counterparty_node_id = ln::hex::encode(channel.counterparty.bytes()),
        .capacity_sats = channel.value_sats,
        .local_balance_sats = channel.outbound_capacity_msat / 1000,
        .remote_balance_sats = channel.inbound_capacity_msat / 1000,
        .confirmations = channel.confirmations.value_or(0),
        .confirmations_required = channel.confirmations_required.value_or(DEFAULT_CONFIRMATIONS_REQUIRED),
        .is_usable = channel.is_usable,
        .is_public = channel.is_announced,
        .closing = channel.closing,
        .claimable_on_close_sats = channel.claimable_on_close_sats,
    };
}

PaymentRow payment_row(const NodePayment& payment) {
    PaymentRow row;
    // Without a fee from the node fee_sats stays absent, which is not the same as a known fee
    // below 1,000 msat, stored as 0.
    if (payment.fee_paid_msat) row.fee_sats = *payment.fee_paid_msat / 1000;
    row.payment_id = ln::hex::encode(payment.id);
    row.description = payment.description;
    row.amount_sats = payment.amount_msat.value_or(0) / 1000;
    row.timestamp = payment.created_at;
    row.status = row_status(payment.state);
    row.kind = row_kind(payment);
    row.failure = payment.failure;
    return row;
}

void refresh_snapshot(WorkerContext& ctx) {
    NodeApi& node = ctx.node();
    const NodeBalances balances = node.list_balances();
    const std::vector<NodeChannel> channels = node.list_channels();
    const std::vector<NodePayment> payments = node.list_payments();
    const std::vector<NodePeer> peers = node.list_peers();
    auto long_absence = node.long_absence();
    std::string node_id = ln::hex::encode(node.node_id().bytes());

    std::vector<ChannelRow> channel_rows;
    channel_rows.reserve(channels.size());
    std::uint64_t spendable_sats = 0;
    for (const auto& channel : channels) {
        channel_rows.push_back(channel_row(channel));
        // Adds the row's rounded value, so the total matches the rows of the usable channels: two
        // of 1,500 msat each give 1 + 1 = 2 sats, not 3.
        if (channel.is_usable) spendable_sats += channel_rows.back().local_balance_sats;
    }

    // The screens take the last rows as the newest, whatever order the store kept; payments of
    // the same second keep the node's order.
    std::vector<std::size_t> order(payments.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // The index is the second sort key, so no two elements compare equal and std::sort, which is
    // not stable, still gives a fixed order. Payments recorded at seconds 20, 10, 10 yield the
    // indexes 1, 2, 0.
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return std::pair(payments[a].created_at, a) < std::pair(payments[b].created_at, b);
    });
    std::vector<PaymentRow> payment_rows;
    payment_rows.reserve(payments.size());
    for (std::size_t i : order) payment_rows.push_back(payment_row(payments[i]));

    std::vector<PeerRow> peer_rows;
    peer_rows.reserve(peers.size());
    for (const auto& peer : peers) peer_rows.push_back(PeerRow{.is_connected = peer.is_connected});

    const UtcTime now = ctx.clock().utc_now();
    // The lambda works on the locals by reference. After it runs, the row vectors hold the
    // previous lists and node_id has been moved from, so code added below must not read them as
    // the new data.
    ctx.update_snapshot([&](NodeSnapshot& s) {
        // Swapped, so that the old lists are released after the mutex, not under it.
        std::swap(s.channels, channel_rows);
        std::swap(s.payments, payment_rows);
        std::swap(s.peers, peer_rows);
        s.node_id = std::move(node_id);
        s.status = NodeStatus::running();
        s.lightning_spendable_sats = spendable_sats;
        // Money of channels closed on the chain is still the user's Lightning money until it is
        // back in the on-chain wallet: counted here, never in the spendable figure.
        s.lightning_total_sats = balances.lightning_total_sats + balances.claimable_on_close_sats;
        s.onchain_total_sats = balances.onchain_total_sats.value_or(0);
        s.onchain_unconfirmed_sats = balances.onchain_unconfirmed_sats;
        s.last_sync = now;
        s.long_absence = long_absence;
    });
}

}  // namespace korvalt
