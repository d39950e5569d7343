// Small payment and channel rows for the page tests.
#pragma once

#include "node_manager/protocol.hpp"

#include <optional>
#include <string>

namespace korvalt::ui::testing {

inline PaymentRow payment(PaymentRowKind kind, PaymentRowStatus status, std::uint64_t amount,
                          std::optional<std::string> description = std::nullopt,
                          std::string id = std::string(64, '0'), std::optional<std::uint64_t> fee = std::nullopt) {
    PaymentRow row;
    row.kind = kind;
    row.status = status;
    row.amount_sats = amount;
    row.description = std::move(description);
    row.payment_id = std::move(id);
    row.fee_sats = fee;
    row.timestamp = UtcTime{std::chrono::seconds{1700000000}};  // 2023-11-14 22:13:20 UTC
    return row;
}

inline ChannelRow channel(std::string peer, std::uint64_t capacity, std::uint64_t local, bool usable,
                          std::uint32_t confirmations = 6, std::uint32_t required = 6) {
    ChannelRow row;
    row.channel_id = std::string(32, 'c');
    row.counterparty_node_id = std::move(peer);
    row.capacity_sats = capacity;
    row.local_balance_sats = local;
    row.remote_balance_sats = capacity - local;
    row.is_usable = usable;
    row.confirmations = confirmations;
    row.confirmations_required = required;
    return row;
}

}  // namespace korvalt::ui::testing
