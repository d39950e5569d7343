// The node's lasting state in one SQLite database in its storage directory: the on-chain
// wallet's address indices and transaction cache now, channel state later. The schema carries a
// version and is brought up to date by numbered migrations when the store opens.
#pragma once

#include "bitcoin/bip84.hpp"
#include "chain/esplora_types.hpp"
#include "gossip/network_graph.hpp"
#include "invoice/receive.hpp"
#include "lightning/payment_failure.hpp"
#include "lightning/result.hpp"
#include "store/sqlite.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ln::store {

//! A transaction of the wallet as the chain source last described it.
struct WalletTxRecord {
    chain::EsploraTx tx;
    //! Unix time at which this node first saw the transaction.
    std::int64_t first_seen = 0;
};

//! A wallet output promised to a funding transaction that is signed but not yet broadcast.
struct ReservedInput {
    std::string txid;  // of the transaction that made the output
    std::uint32_t vout = 0;
    std::string funding_txid;

    bool operator==(const ReservedInput&) const = default;
};

//! A peer the node connected to and reconnects at start.
struct PeerRecord {
    std::vector<std::uint8_t> node_id;  // 33-byte compressed key
    std::string address;                // host:port, IPv6 hosts in brackets
};

//! One channel: its ids for lookups and its whole state in the channel layer's stored form.
struct ChannelRecord {
    std::vector<std::uint8_t> user_channel_id;  // 16 bytes
    std::vector<std::uint8_t> channel_id;       // 32 bytes
    std::vector<std::uint8_t> peer;             // 33-byte compressed key
    std::uint32_t key_index = 0;
    //! Finished channels (closed, forgotten) are kept for the record but not loaded to run.
    bool finished = false;
    std::vector<std::uint8_t> state;
};

//! The HTLCs of a commitment of the peer's that it revoked: what a penalty needs to recognise the
//! HTLC outputs if the peer ever broadcasts that commitment.
struct RevokedCommitmentRecord {
    std::vector<std::uint8_t> user_channel_id;  // 16 bytes
    std::uint64_t commitment_number = 0;
    std::vector<std::uint8_t> htlcs;            // the channel layer's stored form
};

//! A Lightning payment of ours, one row per payment hash and direction.
enum class PaymentDirectionCode : std::uint8_t { Inbound = 0, Outbound = 1 };
enum class PaymentStatusCode : std::uint8_t { Pending = 0, Succeeded = 1, Failed = 2 };
struct LightningPaymentRecord {
    crypto::Bytes32 payment_hash{};
    PaymentDirectionCode direction = PaymentDirectionCode::Outbound;
    PaymentStatusCode status = PaymentStatusCode::Pending;
    //! Received, or paid to the payee (without the fee).
    std::uint64_t amount_msat = 0;
    std::uint64_t fee_msat = 0;
    std::string description;
    //! Unix time of the payment's start (outbound) or claim (inbound).
    std::int64_t created_at = 0;
    //! Outbound, once paid: the proof of payment.
    std::optional<crypto::Bytes32> preimage;
    //! Failed: why, as a readable text, and as the kind with its numbers (none for a payment
    //! stored before reasons were kept as values).
    std::string failure_reason;
    std::optional<PaymentFailure> failure;
    std::string bolt11;
    //! The channel (user channel id, 16 bytes) and HTLC id that carry it.
    std::vector<std::uint8_t> channel;
    std::uint64_t htlc_id = 0;
    //! Outbound: the node ids of the route, 33 bytes each, in order (the payee last).
    std::vector<std::uint8_t> route;
    bool operator==(const LightningPaymentRecord&) const = default;

    void mark_failed(PaymentFailure why) {
        status = PaymentStatusCode::Failed;
        failure_reason = why.message;
        failure = std::move(why);
    }
    void clear_failure() {
        failure_reason.clear();
        failure.reset();
    }
};

//! A payment passing through us: the HTLC a peer offered us and the one we offer the next hop.
//! Decided with the incoming channel's state that commits the HTLC; offered with the outgoing
//! channel's state that holds the new HTLC; ended upstream with the incoming channel's state
//! that settles it.
enum class ForwardStateCode : std::uint8_t {
    Decided = 0,    // to be offered on the outgoing channel
    Offered = 1,    // waiting for the next hop
    Fulfilled = 2,  // the preimage is here: fulfil upstream
    Failed = 3,     // the failure is here (wrapped for upstream): fail upstream
    Settled = 4,    // the incoming HTLC carries our answer
};
struct ForwardRecord {
    std::vector<std::uint8_t> in_channel;  // user channel id, 16 bytes
    std::uint64_t in_htlc_id = 0;
    crypto::Bytes32 payment_hash{};
    std::uint64_t in_amount_msat = 0;
    std::uint32_t in_cltv_expiry = 0;
    std::vector<std::uint8_t> out_channel;  // user channel id, 16 bytes
    std::optional<std::uint64_t> out_htlc_id;
    std::uint64_t out_amount_msat = 0;
    std::uint32_t out_cltv_expiry = 0;
    //! Decided: the onion for the next hop (1366 bytes); emptied once offered.
    std::vector<std::uint8_t> onion;
    //! The incoming onion's ephemeral key (33 bytes): with the node key it gives the secret our
    //! failures going back are wrapped with, so that secret itself is never stored.
    std::vector<std::uint8_t> onion_key;
    ForwardStateCode state = ForwardStateCode::Decided;
    std::optional<crypto::Bytes32> preimage;
    //! Failed: the error packet for the incoming HTLC, already wrapped with our secret.
    std::vector<std::uint8_t> failure;
    //! Why it failed, for the log.
    std::string failure_reason;
    std::int64_t created_at = 0;

    std::uint64_t fee_msat() const { return in_amount_msat - out_amount_msat; }
    bool operator==(const ForwardRecord&) const = default;
};

//! A part of a multi-part payment to us, held until the parts add up to the total.
enum class HeldPartStateCode : std::uint8_t {
    Held = 0,     // waiting for the rest
    Claimed = 1,  // the parts add up: fulfil it
    Settled = 2,  // the HTLC carries our answer (fulfilled, or failed after the wait)
};
struct HeldPartRecord {
    std::vector<std::uint8_t> channel;  // user channel id, 16 bytes
    std::uint64_t htlc_id = 0;
    crypto::Bytes32 payment_hash{};
    std::uint64_t amount_msat = 0;
    std::uint64_t total_msat = 0;
    std::uint32_t cltv_expiry = 0;
    //! As in ForwardRecord: what our failure going back is wrapped with, through the node key.
    std::vector<std::uint8_t> onion_key;
    //! Unix time the part arrived.
    std::int64_t arrived_at = 0;
    HeldPartStateCode state = HeldPartStateCode::Held;
    bool operator==(const HeldPartRecord&) const = default;
};

//! Forwards and held parts stored with a channel state.
struct HtlcHolds {
    std::vector<ForwardRecord> forwards;
    std::vector<HeldPartRecord> parts;
    bool empty() const { return forwards.empty() && parts.empty(); }
    void append(const HtlcHolds& other) {
        forwards.insert(forwards.end(), other.forwards.begin(), other.forwards.end());
        parts.insert(parts.end(), other.parts.begin(), other.parts.end());
    }
    bool operator==(const HtlcHolds&) const = default;
};

//! A backup a peer asked us to keep (peer storage), returned to it after each connection.
struct PeerBackupRecord {
    std::vector<std::uint8_t> node_id;  // 33 bytes
    std::vector<std::uint8_t> blob;
    std::int64_t stored_at = 0;         // unix time
    //! The height from which the peer had no running channel with us; unset while it has one.
    std::optional<std::uint32_t> unused_since;
    bool operator==(const PeerBackupRecord&) const = default;
};

//! Our own backup record (the plain form our peers keep encrypted) and its sequence number.
struct OwnBackupRecord {
    std::uint64_t sequence = 0;
    std::vector<std::uint8_t> record;
    bool operator==(const OwnBackupRecord&) const = default;
};

//! How one peer keeps our backup.
struct BackupPeerRecord {
    std::vector<std::uint8_t> node_id;  // 33 bytes
    bool offers_storage = false;
    std::optional<std::uint64_t> sent_sequence;
    std::optional<std::uint64_t> confirmed_sequence;
    std::string last_problem;
    //! It returned a copy newer than ours or in conflict with it: ours is not sent over it.
    bool keeps_later_copy = false;
    bool operator==(const BackupPeerRecord&) const = default;
};

class NodeStore {
public:
    //! The database file inside the storage directory.
    static constexpr const char* FILE_NAME = "node.sqlite3";
    //! The schema this build writes.
    static constexpr std::int64_t SCHEMA_VERSION = 12;

    //! Opens or creates the store in `storage_dir` (which must exist) and migrates it. Fails
    //! when the file cannot be opened, is not a database, or has a newer schema than this build.
    static Result<NodeStore> open(const std::filesystem::path& storage_dir);

    Result<std::int64_t> schema_version() { return db_.user_version(); }

    //! The first index on `chain` never handed out (0 for a new wallet).
    Result<std::uint32_t> next_index(bip84::Chain chain);
    //! Records that indices below `next` are handed out; never lowers the stored value.
    Result<void> raise_next_index(bip84::Chain chain, std::uint32_t next);

    //! Every cached wallet transaction, in the order first seen.
    Result<std::vector<WalletTxRecord>> load_wallet_txs();
    //! Replaces the cache with `records` in one transaction.
    Result<void> replace_wallet_txs(const std::vector<WalletTxRecord>& records);
    //! Adds or updates one transaction.
    Result<void> put_wallet_tx(const WalletTxRecord& record);

    //! Every reserved wallet output, in the order reserved.
    Result<std::vector<ReservedInput>> load_reserved_inputs();
    //! Reserves the outputs all at once; fails (reserving none) if any is reserved already.
    Result<void> reserve_inputs(const std::vector<ReservedInput>& inputs);
    //! Drops the reservations of one funding transaction (nothing happens when it has none).
    Result<void> release_reserved_inputs(std::string_view funding_txid);

    //! Keeps an invoice this node issued. Fails if its payment hash is already known.
    Result<void> put_inbound_payment(const invoice::InboundPayment& payment);
    //! The invoice this node issued for `payment_hash`, if any.
    Result<std::optional<invoice::InboundPayment>> find_inbound_payment(const crypto::Bytes32& payment_hash);

    //! The remembered peers, in the order they were first stored.
    Result<std::vector<PeerRecord>> load_peers();
    //! Adds the peer or updates its address.
    Result<void> save_peer(const PeerRecord& peer);
    //! Forgets the peer (nothing happens for an unknown one).
    Result<void> remove_peer(std::span<const std::uint8_t> node_id);

    //! Channels still running (not finished), in the order they were first stored.
    Result<std::vector<ChannelRecord>> load_channels();
    //! Finished channels (closed, forgotten), kept for what they say they used.
    Result<std::vector<ChannelRecord>> load_finished_channels();
    //! Adds the channel or replaces its row, in one transaction that is on disk when this returns.
    Result<void> save_channel(const ChannelRecord& channel);
    //! The same, with the payment records the new state settles, all in one transaction.
    Result<void> save_channel(const ChannelRecord& channel, const std::vector<LightningPaymentRecord>& payments,
                              const std::vector<RevokedCommitmentRecord>& revoked = {}, const HtlcHolds& holds = {});
    //! Deletes what was kept of a channel's revoked commitments: once the channel is finished no
    //! commitment of it can reach the chain any more. A finished channel's record saved through
    //! save_channel does this in the same transaction.
    Result<void> forget_revoked_commitments(std::span<const std::uint8_t> user_channel_id);
    //! The stored HTLCs of the peer's revoked commitment `number` of a channel, if any were kept.
    Result<std::optional<std::vector<std::uint8_t>>> revoked_commitment_htlcs(std::span<const std::uint8_t> user_channel_id,
                                                                              std::uint64_t number);
    //! The highest channel key index ever stored (finished channels included), if any.
    Result<std::optional<std::uint32_t>> max_channel_key_index();

    //! Adds or replaces payment records, in one transaction.
    Result<void> put_lightning_payments(const std::vector<LightningPaymentRecord>& payments);
    Result<std::optional<LightningPaymentRecord>> find_lightning_payment(const crypto::Bytes32& payment_hash,
                                                                         PaymentDirectionCode direction);
    //! The outbound payment an HTLC of ours carries, if any.
    Result<std::optional<LightningPaymentRecord>> find_outbound_by_htlc(std::span<const std::uint8_t> channel,
                                                                        std::uint64_t htlc_id);
    //! Every Lightning payment, oldest first.
    Result<std::vector<LightningPaymentRecord>> load_lightning_payments();

    //! Adds or replaces payment records, forwards and held parts, in one transaction.
    Result<void> put_records(const std::vector<LightningPaymentRecord>& payments, const HtlcHolds& holds);
    //! Forwards not yet settled upstream, oldest first.
    Result<std::vector<ForwardRecord>> load_open_forwards();
    //! The forward of an incoming HTLC, if it was forwarded.
    Result<std::optional<ForwardRecord>> find_forward(std::span<const std::uint8_t> in_channel, std::uint64_t in_htlc_id);
    //! The forward our HTLC on `out_channel` carries, if any.
    Result<std::optional<ForwardRecord>> find_forward_by_outgoing(std::span<const std::uint8_t> out_channel,
                                                                  std::uint64_t out_htlc_id);
    //! A forward with this payment hash whose preimage we learnt, if any.
    Result<std::optional<crypto::Bytes32>> forward_preimage(const crypto::Bytes32& payment_hash);
    //! Parts of multi-part payments not yet settled, oldest first.
    Result<std::vector<HeldPartRecord>> load_open_parts();
    //! Every part (settled or not) of the payment `payment_hash`.
    Result<std::vector<HeldPartRecord>> find_parts(const crypto::Bytes32& payment_hash);

    //! The peer's channel_update for one of our channels (encoded, type first), kept for route hints.
    Result<void> save_peer_channel_update(std::span<const std::uint8_t> user_channel_id,
                                          std::span<const std::uint8_t> update);
    Result<std::optional<std::vector<std::uint8_t>>> peer_channel_update(std::span<const std::uint8_t> user_channel_id);

    //! The highest chain tip the node has seen (kept as it moves): how long it was away from the
    //! chain is told at the next start.
    Result<void> save_seen_tip(std::uint32_t height);
    Result<std::optional<std::uint32_t>> seen_tip();

    //! Keeps a peer's backup in place of its last one; its channel with us runs (unused_since unset).
    Result<void> save_peer_backup(std::span<const std::uint8_t> node_id, std::span<const std::uint8_t> blob,
                                  std::int64_t stored_at);
    //! Every peer backup kept, in no particular order.
    Result<std::vector<PeerBackupRecord>> load_peer_backups();
    //! Sets or clears the height from which the peer had no channel with us.
    Result<void> set_peer_backup_unused_since(std::span<const std::uint8_t> node_id,
                                              std::optional<std::uint32_t> height);
    Result<void> delete_peer_backup(std::span<const std::uint8_t> node_id);

    Result<void> save_own_backup(const OwnBackupRecord& backup);
    Result<std::optional<OwnBackupRecord>> own_backup();
    //! Adds or replaces what is known of one peer's keeping of our backup.
    Result<void> save_backup_peer(const BackupPeerRecord& peer);
    Result<std::vector<BackupPeerRecord>> load_backup_peers();

    //! Replaces the stored network graph and its RGS timestamp together, in one transaction.
    Result<void> save_network_graph(const gossip::NetworkGraph& graph);
    //! The stored network graph, if one was saved. Fails when the stored one is damaged.
    Result<std::optional<gossip::NetworkGraph>> load_network_graph();

private:
    explicit NodeStore(Database db) : db_(std::move(db)) {}
    Result<void> migrate();
    Result<void> put_lightning_payment(const LightningPaymentRecord& payment);
    Result<void> put_holds(const HtlcHolds& holds);
    Result<void> delete_revoked_commitments(std::span<const std::uint8_t> user_channel_id);
    Result<std::vector<ChannelRecord>> load_channel_rows(bool finished);

    Database db_;
};

}  // namespace ln::store
