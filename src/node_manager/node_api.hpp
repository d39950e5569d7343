// The seam between the worker and the Lightning node library: the worker sees the node only
// through these two interfaces, in plain values. The product implements them over ln::Node.
#pragma once

#include "crypto/secp256k1.hpp"
#include "lightning/peer_address.hpp"
#include "lightning/result.hpp"
#include "lightning/secure_memory.hpp"
#include "node_manager/protocol.hpp"
#include "node_manager/user_channel_id.hpp"
#include "storage/network.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvalt {

//! What the worker hands to the node library's builder.
struct NodeLaunchSettings {
    Network network = Network::Mainnet;
    std::filesystem::path storage_dir;  // the data directory + "node"
    std::uint16_t listening_port = 9735;  // on IPv4 0.0.0.0
    std::string esplora_url;
    std::optional<std::string> rgs_url = std::nullopt;  // absent: peer-to-peer gossip
    std::string alias;
};

struct NodeBalances {
    std::optional<std::uint64_t> onchain_total_sats = std::nullopt;  // absent when the wallet cannot report it
    std::uint64_t onchain_unconfirmed_sats = 0;
    std::uint64_t lightning_total_sats = 0;
    std::uint64_t claimable_on_close_sats = 0;  // closed channels' money not yet back on-chain
};

struct NodeChannel {
    UserChannelId user_channel_id{};
    ln::crypto::PublicKey counterparty{};
    std::uint64_t value_sats = 0;
    std::uint64_t outbound_capacity_msat = 0;
    std::uint64_t inbound_capacity_msat = 0;
    std::optional<std::uint32_t> confirmations = std::nullopt;
    std::optional<std::uint32_t> confirmations_required = std::nullopt;
    bool is_usable = false;
    bool is_announced = false;
    std::optional<ClosingWait> closing = std::nullopt;  // closing on the chain: what it waits for
    std::uint64_t claimable_on_close_sats = 0;
};

enum class PaymentDirection { Inbound, Outbound };
enum class PaymentKind { Onchain, Bolt11, Bolt11JitChannel, Bolt12Offer, Bolt12Refund, Spontaneous };
enum class PaymentState { Pending, Succeeded, Failed };

struct NodePayment {
    std::array<std::uint8_t, 32> id{};
    PaymentKind kind = PaymentKind::Bolt11;
    PaymentDirection direction = PaymentDirection::Outbound;
    PaymentState state = PaymentState::Pending;
    std::optional<std::uint64_t> amount_msat = std::nullopt;
    std::optional<std::uint64_t> fee_paid_msat = std::nullopt;
    std::optional<std::string> description = std::nullopt;  // the invoice's description, when the node knows it
    UtcTime created_at{};                    // when the node recorded the payment
    std::optional<ln::PaymentFailure> failure = std::nullopt;  // a failed payment: why
};

struct NodePeer {
    ln::crypto::PublicKey node_id{};
    bool is_connected = false;
};

struct OpenChannelRequest {
    ln::crypto::PublicKey peer{};
    ln::peer::PeerAddress address{};
    std::uint64_t amount_sats = 0;
    std::optional<std::uint64_t> push_msat = std::nullopt;
    bool announce = false;
};

//! A running node held by the worker. Every call may block for the time the node needs.
class NodeApi {
public:
    virtual ~NodeApi() = default;

    //! Stops the node and its background work.
    virtual void stop() = 0;
    //! The running flag of the node's status report.
    virtual bool is_running() = 0;
    //! Synchronises the Lightning and on-chain wallets with the chain source.
    virtual ln::Result<void> sync_wallets() = 0;

    virtual ln::crypto::PublicKey node_id() = 0;
    virtual NodeBalances list_balances() = 0;
    virtual std::vector<NodeChannel> list_channels() = 0;
    //! Every payment the node knows, oldest first.
    virtual std::vector<NodePayment> list_payments() = 0;
    virtual std::vector<NodePeer> list_peers() = 0;
    //! Set once the node judged it was away from the chain dangerously long before this run.
    virtual std::optional<LongAbsence> long_absence() = 0;

    virtual ln::Result<void> open_channel(const OpenChannelRequest& request) = 0;
    virtual ln::Result<void> close_channel(const UserChannelId& id, const ln::crypto::PublicKey& peer,
                                           bool force) = 0;
    //! Starts paying an invoice that the caller has already checked; gives the payment id.
    virtual std::expected<std::array<std::uint8_t, 32>, ln::PaymentFailure> pay_invoice(
        std::string_view invoice, std::optional<std::uint64_t> amount_msat) = 0;
    //! A new BOLT 11 invoice with the description in plain text.
    virtual ln::Result<std::string> create_invoice(std::optional<std::uint64_t> amount_msat,
                                                   std::string_view description, std::uint32_t expiry_secs) = 0;
    //! Sends an amount (keeping the anchor-channel reserve) or, when `amount_sats` is absent, the
    //! whole wallet; the fee rate is the library's estimate. Gives the transaction id in hex.
    virtual ln::Result<std::string> send_onchain(std::string_view address,
                                                 std::optional<std::uint64_t> amount_sats) = 0;
    virtual ln::Result<std::string> new_address() = 0;
};

//! Builds and starts nodes.
class NodeLauncher {
public:
    virtual ~NodeLauncher() = default;

    //! Builds a node from the settings and the BIP-39 phrase (no passphrase) and starts it.
    //! Nothing of a node that fails to build or start remains.
    virtual ln::Result<std::unique_ptr<NodeApi>> build_and_start(const NodeLaunchSettings& settings,
                                                                 const ln::SecureString& mnemonic) = 0;
};

}  // namespace korvalt
