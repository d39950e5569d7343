// The node library's public face: ln::Builder configures a node, ln::Node runs it. A node owns
// its state on one event-loop thread; every public method may be called from any thread, posts
// its work to that loop and waits for the answer. Failures are values carrying a plain English
// message, never exceptions.
#pragma once

#include "lightning/closing_wait.hpp"
#include "lightning/fee_limit.hpp"
#include "lightning/network.hpp"
#include "lightning/payment_failure.hpp"
#include "lightning/peer_address.hpp"
#include "lightning/public_key.hpp"
#include "lightning/result.hpp"
#include "lightning/secure_memory.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ln {

//! Amounts in satoshis.
struct BalanceDetails {
    //! confirmed + unconfirmed.
    std::uint64_t total_onchain_sats = 0;
    //! Unspent outputs of confirmed transactions (coinbase outputs once mature).
    std::uint64_t confirmed_onchain_sats = 0;
    //! Unspent outputs of transactions still waiting in the mempool.
    std::uint64_t unconfirmed_onchain_sats = 0;
    //! What onchain_send may spend: confirmed outputs and the change of our own payments.
    std::uint64_t spendable_onchain_sats = 0;
    //! Our side of every open channel (including those waiting for their funding to confirm).
    std::uint64_t total_lightning_sats = 0;
    //! Channels closed on the chain: our outputs not yet back in the wallet (counted in no
    //! on-chain figure until they are).
    std::uint64_t claimable_on_close_sats = 0;
};

enum class PaymentDirection { Inbound, Outbound };
enum class PaymentStatus { Pending, Succeeded, Failed };

//! A payment as list_payments reports it: on-chain, or Lightning (a BOLT 11 invoice).
struct PaymentDetails {
    //! On-chain: the transaction id, in the byte order explorers show it. Lightning: the
    //! payment hash.
    std::array<std::uint8_t, 32> id{};
    bool is_onchain = true;
    PaymentDirection direction = PaymentDirection::Inbound;
    //! On-chain: pending until the transaction confirms. Lightning: pending until the HTLC is
    //! fulfilled (succeeded) or failed.
    PaymentStatus status = PaymentStatus::Pending;
    //! Received, or paid to others without the fee.
    std::optional<std::uint64_t> amount_msat;
    std::optional<std::uint64_t> fee_paid_msat;
    std::optional<std::string> description;
    //! Unix time at which the node first saw the payment.
    std::int64_t created_at = 0;
    //! Lightning, paid by us: the payee's preimage, proof of the payment.
    std::optional<std::array<std::uint8_t, 32>> preimage;
    //! Lightning, failed: why, in plain English, and as values (absent for a payment stored
    //! before reasons were kept as values).
    std::optional<std::string> failure_reason;
    std::optional<PaymentFailure> failure;
};

struct NodeStatus {
    bool is_running = false;
    //! The chain tip seen at the last successful wallet sync or payment.
    std::optional<std::uint32_t> best_block_height;
    //! Unix time of the last successful wallet sync.
    std::optional<std::int64_t> last_sync_time;
    //! Why the last wallet sync failed, until one succeeds.
    std::optional<std::string> last_sync_error;
};

//! A peer as list_peers reports it.
struct PeerDetails {
    crypto::PublicKey node_id;
    //! The address the node dials (remembered peers) or the peer's end of an inbound connection.
    std::string address;
    bool is_connected = false;
    //! Remembered: reconnected at start and after a dropped connection.
    bool is_persisted = false;
};

//! The 128-bit number this node names a channel by, big-endian.
using UserChannelId = std::array<std::uint8_t, 16>;

//! How one peer keeps our channels' backup (BOLT 1 peer storage).
struct BackupPeerDetails {
    crypto::PublicKey node_id;
    //! Its last `init` offered option_provide_storage.
    bool offers_storage = false;
    //! The version of our backup last sent to it, and the last it returned intact.
    std::optional<std::uint64_t> sent_version;
    std::optional<std::uint64_t> confirmed_version;
    //! Why the copy it last returned was not trusted (stale, broken, another wallet's).
    std::optional<std::string> last_problem;
};

//! Our channels' backup at our peers.
struct BackupStatus {
    //! Raised each time the set of channels changes (0: no backup made yet).
    std::uint64_t version = 0;
    std::size_t channels = 0;
    std::vector<BackupPeerDetails> peers;
};

//! A channel as list_channels reports it.
struct ChannelDetails {
    //! The funding outpoint's id (BOLT 2); a temporary id while the channel is being opened.
    std::array<std::uint8_t, 32> channel_id{};
    UserChannelId user_channel_id{};
    crypto::PublicKey counterparty_node_id;
    //! In the byte order explorers show; absent until the funding transaction exists.
    std::optional<std::string> funding_txid;
    std::optional<std::uint32_t> funding_vout;
    //! "static_remotekey" or "anchors_zero_fee_htlc_tx".
    std::string channel_type;
    std::uint64_t channel_value_sats = 0;
    //! What we could send and receive now, after both reserves and the fee the funder pays.
    std::uint64_t outbound_capacity_msat = 0;
    std::uint64_t inbound_capacity_msat = 0;
    //! Our balance in the channel (before the commitment fee when we opened it).
    std::uint64_t balance_msat = 0;
    //! The feerate of our current commitment transaction.
    std::uint32_t feerate_per_kw = 0;
    std::optional<std::uint32_t> confirmations;
    std::uint32_t confirmations_required = 0;
    bool is_outbound = false;
    //! channel_ready went both ways.
    bool is_channel_ready = false;
    //! Ready and the peer connected: payments may use it.
    bool is_usable = false;
    bool is_announced = false;
    std::optional<std::uint64_t> short_channel_id;
    //! The alias the peer gave us for the channel (option_scid_alias), and ours.
    std::optional<std::uint64_t> inbound_scid_alias;
    std::uint64_t outbound_scid_alias = 0;
    //! "opening", "awaiting_confirmation", "ready", "closing", "closing_broadcast", "failed",
    //! "data_loss", "closing_onchain".
    std::string state;
    //! Why a channel failed, in the peer's or our words.
    std::optional<std::string> failure;
    //! Set when the channel can only be settled on the chain now (one of our HTLCs expired
    //! without the peer resolving it), saying why.
    std::optional<std::string> must_close_reason;
    //! Closing on the chain: what it waits for next, with the amount and the blocks left.
    std::optional<ClosingWait> closing_wait;
    //! The same in English words, for logs.
    std::optional<std::string> closing;
    //! Closing on the chain: what is on its way back to the on-chain wallet.
    std::uint64_t claimable_on_close_sats = 0;
    //! How long a commitment the peer broadcasts keeps the peer's own output locked (the
    //! to_self_delay we asked of it): our time to answer a revoked one with a penalty.
    std::uint32_t penalty_window_blocks = 0;
};

//! How long the node was away from the chain before this run, against the time its channels
//! give it to answer a peer that broadcast a revoked state meanwhile.
struct AbsenceDetails {
    //! Blocks mined between the last tip the node saw before it started and the first it saw after.
    std::uint32_t blocks_away = 0;
    //! The shortest penalty window among its channels (ChannelDetails::penalty_window_blocks).
    std::uint32_t smallest_penalty_window = 0;
};

//! The network graph as network_graph reports it.
struct NetworkGraphDetails {
    std::size_t node_count = 0;
    std::size_t channel_count = 0;
    //! The latest-seen time of the last Rapid Gossip Sync snapshot applied (0 before the first).
    std::uint32_t last_sync = 0;
};

//! One hop of a route as find_route reports it.
struct RouteHopDetails {
    //! The node the hop reaches, over `short_channel_id`.
    std::array<std::uint8_t, 33> node_id{};
    std::uint64_t short_channel_id = 0;
    //! The HTLC on that channel: its amount and its absolute expiry height.
    std::uint64_t amount_msat = 0;
    std::uint32_t cltv_expiry = 0;
    //! What the node keeps for forwarding (0 at the payee).
    std::uint64_t fee_msat = 0;
};

class Node;
class NodeInternals;

//! Collects a node's settings; build() checks them and sets the node up without starting it.
class Builder {
public:
    Builder();
    ~Builder();
    Builder(Builder&&) noexcept;
    Builder& operator=(Builder&&) noexcept;

    Builder& set_network(Network network);
    //! The folder of the node's store (created when missing). Required.
    Builder& set_storage_dir(std::filesystem::path dir);
    //! "HOST:PORT" texts ("0.0.0.0:9735", "[::]:9735", "127.0.0.1:0") the node will accept
    //! peers on.
    Builder& set_listening_addresses(std::vector<std::string> addresses);
    //! The BIP-39 phrase of the wallet and node keys, with an optional passphrase. Required.
    Builder& set_entropy_bip39_mnemonic(SecureString mnemonic, SecureString passphrase = {});
    //! The Esplora API root, e.g. "https://blockstream.info/api". Required.
    Builder& set_chain_source_esplora(std::string url);
    //! A Rapid Gossip Sync server; without one the node learns the graph from its peers.
    Builder& set_gossip_source_rgs(std::string url);
    //! The alias announced with a public node (at most 32 bytes of UTF-8).
    Builder& set_node_alias(std::string alias);
    //! How hard a payment tries: at most `max_attempts` HTLCs (parts included), and no new
    //! attempt once `time_limit_secs` have passed since it began. Defaults: 10 and 60.
    Builder& set_payment_retry_limits(std::size_t max_attempts, std::uint32_t time_limit_secs);
    //! The most one payment may pay in routing fees, all its routes and parts together; a
    //! payment no route can make within it fails with "no route within the fee limit of N sat:
    //! the cheapest route found needs M sat in fees". Default: 5 sat plus 1 % of the amount.
    Builder& set_routing_fee_limit(RoutingFeeLimit limit);
    //! The blocks new channels ask the peer to wait on its own output after a force close: how
    //! long this node may stay offline and still answer a revoked commitment with a penalty.
    //! Default 2016 (two weeks); at least 144.
    Builder& set_to_self_delay(std::uint16_t blocks);

    //! Checks the settings, creates the storage folder, opens (and migrates) the store and
    //! derives the keys. Errors name the problem: "no storage directory was set", "could not
    //! create the storage directory …: …", "could not open the node store …", "invalid
    //! mnemonic: …", "the Esplora URL must start with http:// or https://", "invalid listening
    //! address …", "the node alias is longer than 32 bytes".
    Result<std::unique_ptr<Node>> build();

private:
    struct Settings;
    std::unique_ptr<Settings> settings_;
};

class Node {
public:
    ~Node();  // stops the node when it runs
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    //! Starts the event loops, binds the listening addresses, reconnects remembered peers and
    //! starts a first wallet sync, waiting for it up to two seconds (a slower one goes on in the
    //! background). Fails with "cannot listen on …" when an address cannot be bound. An
    //! unreachable chain source is not an error: the sync fails quietly (see status()) and later
    //! syncs catch up. Fails with "the node is already running".
    Result<void> start();
    //! Closes every peer connection and the listeners, then stops the loop after the work in
    //! progress; calls on a stopped node fail with "the node
    //! is not running". Stopping a stopped node does nothing.
    void stop();
    NodeStatus status() const;

    //! Brings the on-chain wallet up to date with the chain source. Fails with the chain
    //! source's error (unreachable, an HTTP error, a malformed answer).
    Result<void> sync_wallets();

    //! The node's public key, the one peers see in the handshake: the key at the hardened BIP 32 path m/9735'/coin'/0' of the
    //! phrase's seed (coin 0 on mainnet, 1 elsewhere, as in BIP 84).
    const crypto::PublicKey& node_id() const;

    //! The network graph the node routes over: counts and the time of its last snapshot.
    Result<NetworkGraphDetails> network_graph();
    //! The route a payment of `amount_msat` to `payee` would take now (a final CLTV delta of 18
    //! blocks), over our usable channels and the network graph; waits up to ten seconds for a
    //! first graph when a Rapid Gossip Sync server is set. Errors: "the node is not running",
    //! "the chain tip is not known yet", and why there is no route: "the network graph is not
    //! synced yet", "no route: the amount is above what our channels can send (N sat
    //! spendable)", "no route to the payee: it is unknown to the network graph and …", "no route
    //! to the payee: no path has the capacity …".
    Result<std::vector<RouteHopDetails>> find_route(const crypto::PublicKey& payee, std::uint64_t amount_msat);
    //! Balances as of the last sync or payment.
    Result<BalanceDetails> list_balances();
    //! On-chain payments as of the last sync or payment and Lightning payments as they stand,
    //! oldest first.
    Result<std::vector<PaymentDetails>> list_payments();

    //! The next unused receive address (BIP 84, P2WPKH); never the same one twice, even across
    //! restarts.
    Result<std::string> new_address();

    //! Pays `amount_sats` to `address` at the chain source's fee estimate and broadcasts it;
    //! returns the txid (64 hex digits). Errors: "invalid address: …", "address is for a
    //! different network: …", "amount of N sat is below the dust limit …", "insufficient funds:
    //! …", and "the transaction was not accepted: …" with the chain source's reason.
    Result<std::string> onchain_send(std::string_view address, std::uint64_t amount_sats);
    //! Sends everything spendable to `address`, the fee taken from the total. Errors as for
    //! onchain_send.
    Result<std::string> onchain_send_all(std::string_view address);

    //! Creates a BOLT 11 invoice signed by the node key for `amount_msat` (absent: the payer
    //! chooses), with `description` written as text (at most 639 bytes of UTF-8), expiring
    //! `expiry_secs` from now. Its payment hash and secret are kept in the store, with the nonce
    //! its preimage is derived from. Errors: "the description is longer than 639 bytes", "the
    //! description is not valid UTF-8", "the amount must be between 1 millisatoshi and 21
    //! million bitcoin", "the expiry must be at least 1 second", "the node is not running", or
    //! the store's error.
    Result<std::string> bolt11_receive(std::optional<std::uint64_t> amount_msat, std::string_view description,
                                       std::uint32_t expiry_secs);

    //! Pays a BOLT 11 invoice (`amount_msat` for one without an amount; more than the invoice's
    //! own amount is allowed) over a channel with the payee, and returns the payment id, its
    //! payment hash. Returns once the HTLC is on its way: list_payments shows the payment
    //! pending until the payee's answer settles it. A refusal before anything left the node
    //! comes back as its kind (the invoice, the amount, no route, …) with an English message.
    std::expected<std::array<std::uint8_t, 32>, PaymentFailure> bolt11_send(
        std::string_view invoice, std::optional<std::uint64_t> amount_msat = std::nullopt);

    //! Connects to a peer and waits until both sides have sent `init`; with `persist` the peer is
    //! remembered and dialled again at every start and after a dropped connection.
    //! Errors: "cannot connect to HOST:PORT: …" (refused, timed out, unknown host, Tor is not
    //! supported, the handshake failed, "peer sent error: …" with the peer's own words when it
    //! refused us, "peer requires feature bit …", "peer is not on …").
    Result<void> connect(const crypto::PublicKey& node_id, const peer::PeerAddress& address, bool persist = true);
    //! Closes the connection to a peer and forgets it, so it is not reconnected.
    Result<void> disconnect(const crypto::PublicKey& node_id);
    //! Connected peers and remembered ones, connected or not.
    Result<std::vector<PeerDetails>> list_peers();

    //! Opens a private channel of `channel_amount_sats` (funded from the on-chain wallet) to a
    //! peer, connecting first and remembering the peer. Returns once the funding transaction is
    //! broadcast, with the channel's user channel id; the channel is ready after its funding
    //! confirms. Errors: those of connect, "insufficient funds for a channel of N sat: …", "the
    //! peer refused the channel: …", "a channel must hold between …", "the peer did not answer
    //! the channel open in time".
    Result<UserChannelId> open_channel(const crypto::PublicKey& node_id, const peer::PeerAddress& address,
                                       std::uint64_t channel_amount_sats, std::uint64_t push_msat = 0);
    //! The same for a public channel, announced to the network once it has 6 confirmations.
    Result<UserChannelId> open_announced_channel(const crypto::PublicKey& node_id, const peer::PeerAddress& address,
                                                 std::uint64_t channel_amount_sats, std::uint64_t push_msat = 0);
    //! Starts a cooperative close; the closing transaction pays our side to a fresh address of
    //! the on-chain wallet. Errors: "unknown channel …", "the peer is not connected; …", "the
    //! channel is already closing".
    Result<void> close_channel(const UserChannelId& user_channel_id, const crypto::PublicKey& node_id);
    //! Closes by broadcasting our latest commitment (stored first, the peer told by an `error`);
    //! our outputs come back to the wallet as their time locks allow. Fails for a channel not open
    //! yet, one already closing on the chain, and one whose latest state we lost (broadcasting
    //! ours would hand the peer our balance).
    Result<void> force_close_channel(const UserChannelId& user_channel_id, const crypto::PublicKey& node_id);
    //! Channels being opened, open, closing, and failed ones; a channel leaves the list once its
    //! cooperative close confirms, or, closed on the chain by a commitment, once every output of
    //! ours is back and buried (`closing` says what it waits for meanwhile).
    Result<std::vector<ChannelDetails>> list_channels();
    //! Our channels' backup and how each peer keeps it. Fails when the node is not running.
    Result<BackupStatus> backup_status();
    //! Set once the first chain tip of this run is known, when the node was away longer than half
    //! the smallest penalty window of its channels: a revoked state the peer broadcast meanwhile
    //! may be close to becoming the peer's for good (the node answers it with a penalty if it
    //! still can). Absent otherwise, and for a node that never saw the chain before.
    std::optional<AbsenceDetails> long_absence() const;

private:
    friend class Builder;
    friend class NodeInternals;  // the library's own modules (channels) reach the peer layer
    struct Impl;
    explicit Node(std::unique_ptr<Impl> impl);
    Result<void> start_loop(const std::shared_ptr<std::promise<void>>& first_sync);
    Result<void> start_peers();
    Result<UserChannelId> open(const crypto::PublicKey& node_id, const peer::PeerAddress& address,
                               std::uint64_t channel_amount_sats, std::uint64_t push_msat, bool announce);
    std::unique_ptr<Impl> impl_;
};

}  // namespace ln
