// The messages between the window and the node worker, and the snapshot of node data that the
// worker publishes: commands go to the worker, events (snapshot copies, results, toasts) come back.
#pragma once

#include "lightning/closing_wait.hpp"
#include "lightning/payment_failure.hpp"
#include "lightning/secure_memory.hpp"
#include "node_manager/queue.hpp"

#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace korvalt {

//! A UTC date and time, to the second (shown without conversion to local time).
using UtcTime = std::chrono::sys_seconds;

//! The node's run state. `Error` carries the text of the failed start.
struct NodeStatus {
    enum class Kind { Stopped, Starting, Running, Error };

    Kind kind = Kind::Stopped;
    std::string error_text;  // set only when kind is Error

    static NodeStatus stopped() { return {Kind::Stopped, {}}; }
    static NodeStatus starting() { return {Kind::Starting, {}}; }
    static NodeStatus running() { return {Kind::Running, {}}; }
    static NodeStatus error(std::string text) { return {Kind::Error, std::move(text)}; }

    bool is(Kind k) const { return kind == k; }
    bool operator==(const NodeStatus&) const = default;
};

//! What a channel closing on the chain waits for before its money is back in the on-chain wallet:
//! the node's own value, worded in Russian by the window.
using ClosingWait = ln::ClosingWait;

struct ChannelRow {
    std::string channel_id;  // user channel id: exactly 32 lowercase hex digits, zero padded
    std::string counterparty_node_id;
    std::uint64_t capacity_sats = 0;
    std::uint64_t local_balance_sats = 0;   // outbound capacity
    std::uint64_t remote_balance_sats = 0;  // inbound capacity
    std::uint32_t confirmations = 0;
    std::uint32_t confirmations_required = 0;
    bool is_usable = false;
    bool is_public = false;
    std::optional<ClosingWait> closing = std::nullopt;  // present while the channel closes on the chain
    std::uint64_t claimable_on_close_sats = 0;          // on its way back to the on-chain wallet

    bool operator==(const ChannelRow&) const = default;
};

enum class PaymentRowStatus { Pending = 0, Succeeded = 1, Failed = 2 };
enum class PaymentRowKind { LightningSent = 0, LightningReceived = 1, OnchainSent = 2, OnchainReceived = 3 };

struct PaymentRow {
    std::optional<std::uint64_t> fee_sats = std::nullopt;
    std::string payment_id;  // 64 lowercase hex characters
    std::optional<std::string> description = std::nullopt;
    std::uint64_t amount_sats = 0;
    UtcTime timestamp{};  // when the node recorded the payment
    PaymentRowStatus status = PaymentRowStatus::Pending;
    PaymentRowKind kind = PaymentRowKind::LightningSent;
    //! A failed payment: why, as the node reports it (absent for one it stored before it kept
    //! reasons as values).
    std::optional<ln::PaymentFailure> failure = std::nullopt;

    bool operator==(const PaymentRow&) const = default;
};

struct PeerRow {
    bool is_connected = false;

    bool operator==(const PeerRow&) const = default;
};

//! The node was away from the chain longer than half the time its channels give it to answer a
//! peer that closes one with an old state (the node's own judgement).
struct LongAbsence {
    std::uint32_t blocks_away = 0;
    std::uint32_t smallest_penalty_window = 0;

    bool operator==(const LongAbsence&) const = default;
};

//! Everything the screens show about the node. Payments are listed oldest first.
struct NodeSnapshot {
    std::optional<double> btc_usd_price = std::nullopt;
    std::vector<ChannelRow> channels;
    std::vector<PaymentRow> payments;
    std::vector<PeerRow> peers;
    std::optional<std::string> node_id = std::nullopt;
    std::optional<std::string> onchain_address = std::nullopt;
    NodeStatus status;
    std::uint64_t lightning_spendable_sats = 0;
    std::uint64_t lightning_total_sats = 0;
    std::uint64_t onchain_total_sats = 0;
    std::uint64_t onchain_unconfirmed_sats = 0;
    std::optional<UtcTime> last_sync = std::nullopt;
    std::optional<LongAbsence> long_absence = std::nullopt;

    bool operator==(const NodeSnapshot&) const = default;
};

//! One request from the window to the worker. Build one from any alternative:
//! `NodeCommand{NodeCommand::Sync{}}`; inspect with std::visit or std::get_if on `value`.
struct NodeCommand {
    struct Start {
        ln::SecureString password;
    };
    struct Stop {};
    struct Sync {};
    struct OpenChannel {
        std::string node_id;  // peer public key, hex
        std::string address;  // peer network address: host and port
        std::uint64_t amount_sats = 0;
        std::uint64_t push_sats = 0;  // 0 means no push
        bool announce = false;
    };
    struct CloseChannel {
        std::string channel_id;
        std::string counterparty_node_id;
        bool force = false;
    };
    struct PayInvoice {
        std::optional<std::uint64_t> amount_msat = std::nullopt;
        std::string invoice;
    };
    struct CreateInvoice {
        std::optional<std::uint64_t> amount_msat = std::nullopt;  // absent: any amount
        std::string description;
        std::uint32_t expiry_secs = 3600;
    };
    struct SendOnchain {
        std::string address;
        std::uint64_t amount_sats = 0;
        bool send_all = false;  // send the whole wallet, ignoring amount_sats
    };
    struct NewAddress {};

    using Variant = std::variant<Start, Stop, Sync, OpenChannel, CloseChannel, PayInvoice, CreateInvoice,
                                 SendOnchain, NewAddress>;
    Variant value;

    template <class T>
        requires std::constructible_from<Variant, T&&> && (!std::same_as<std::remove_cvref_t<T>, NodeCommand>)
    NodeCommand(T&& alternative) : value(std::forward<T>(alternative)) {}

    template <class T>
    bool holds() const {
        return std::holds_alternative<T>(value);
    }
    template <class T>
    const T* get_if() const {
        return std::get_if<T>(&value);
    }
};

//! One message from the worker to the window. Texts of Error and Info are the whole toast.
struct NodeEvent {
    struct Snapshot {
        NodeSnapshot snapshot;
    };
    struct InvoiceCreated {
        std::string invoice;  // BOLT11
    };
    struct AddressGenerated {
        std::string address;
    };
    struct PaymentSent {
        std::string payment_id;  // 64 lowercase hex characters
    };
    //! The node refused to start a payment (nothing left it).
    struct PaymentRefused {
        ln::PaymentFailure failure;
    };
    struct Error {
        std::string text;
    };
    struct Info {
        std::string text;
    };

    using Variant = std::variant<Snapshot, InvoiceCreated, AddressGenerated, PaymentSent, PaymentRefused, Error, Info>;
    Variant value;

    template <class T>
        requires std::constructible_from<Variant, T&&> && (!std::same_as<std::remove_cvref_t<T>, NodeEvent>)
    NodeEvent(T&& alternative) : value(std::forward<T>(alternative)) {}

    template <class T>
    bool holds() const {
        return std::holds_alternative<T>(value);
    }
    template <class T>
    const T* get_if() const {
        return std::get_if<T>(&value);
    }
};

using CommandSender = QueueSender<NodeCommand>;
using CommandReceiver = QueueReceiver<NodeCommand>;
using EventSender = QueueSender<NodeEvent>;
using EventReceiver = QueueReceiver<NodeEvent>;

}  // namespace korvalt
