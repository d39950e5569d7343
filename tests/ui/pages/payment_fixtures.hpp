// Small payment and channel rows for the page tests.
#pragma once

#include "node_manager/protocol.hpp"

#include <optional>
#include <string>

namespace korvalt::ui::testing {

// Builds rows and a whole node snapshot from fixed values, so that page tests and screenshots come
// out the same on each run. The two row builders fill in plain defaults, and populated_snapshot()
// combines them, deriving kind, state, fee, amount and time of each payment from its index. Tests
// then overwrite the few fields they are about.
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

// `local` must not exceed `capacity`: the remote side is their unsigned difference and would wrap
// to a huge number. Rows share one channel_id, so a test that tells channels apart by it must set
// its own.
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

//! A running node with balances, peers, three channels (one waiting for confirmations) and twelve
//! payments of every kind and state.
inline NodeSnapshot populated_snapshot(std::string onchain_address) {
    NodeSnapshot s;
    s.status = NodeStatus::running();
    s.btc_usd_price = 97123.6;
    s.node_id = "02" + std::string("6f3c1d2e9a8b7c6d5e4f3a2b1c0d9e8f7a6b5c4d3e2f1a0b9c8d7e6f5a4b3c2d1e0f");
    s.onchain_address = std::move(onchain_address);
    // Balances are written by hand, not summed from the channels below. The spendable figure
    // matches the local side of the one usable channel.
    s.lightning_spendable_sats = 1250000;
    s.lightning_total_sats = 1262500;
    s.onchain_total_sats = 3400000;
    s.onchain_unconfirmed_sats = 50000;
    s.last_sync = UtcTime{std::chrono::seconds{1700000000}};
    s.peers = {PeerRow{true}, PeerRow{true}, PeerRow{false}};
    s.channels = {
        channel("03a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90", 2000000, 1250000, true),
        channel("02ffeeddccbbaa99887766554433221100ffeeddccbbaa998877665544332211", 500000, 0, false, 2, 6),
        channel("0299aa88bb77cc66dd55ee44ff33001122334455667788990011223344556677", 1000000, 300000, false),
    };
    s.channels[0].is_public = true;
    // A null entry means a payment without a description. The list must have as many entries as
    // the loop has rounds.
    const char* descriptions[] = {"Кофе в «Зерне»", nullptr, "Аренда сервера", "Подписка", nullptr, "Книги",
                                  "Донат", nullptr, "Обед", "Возврат долга", nullptr, "Билеты"};
    for (int i = 0; i < 12; ++i) {
        const auto kind = static_cast<PaymentRowKind>(i % 4);
        // Indexes 3 and 8 get status 2, index 5 gets 0 and the rest get 1.
        const auto status = static_cast<PaymentRowStatus>(i % 5 == 3 ? 2 : i % 7 == 5 ? 0 : 1);
        const auto description = descriptions[i] ? std::optional<std::string>(descriptions[i]) : std::nullopt;
        // Indexes 0, 3, 6 and 9 carry fees of 12, 15, 18 and 21; the others have none.
        const auto fee = i % 3 == 0 ? std::optional<std::uint64_t>(12 + i) : std::nullopt;
        // Amounts grow from 1,250 to 180,000 sat, and each id repeats its own hex digit 64 times,
        // so ids are unique.
        auto row = payment(kind, status, static_cast<std::uint64_t>(1250 * (i + 1) * (i + 1)), description,
                           std::string(64, "0123456789abcdef"[i]), fee);
        // Rows run from oldest to newest, 7 hours apart, the last 77 hours after the first. The
        // screenshot test counts on back() being the newest.
        row.timestamp += std::chrono::hours(i * 7);
        s.payments.push_back(std::move(row));
    }
    return s;
}

}  // namespace korvalt::ui::testing
