// One channel as a value: both sides' parameters and keys, the two current commitments, the
// updates on their way into them, and how far opening or closing has got. Transitions live in
// channel_machine.hpp; they take a state and one input and give the next state, so the channel's
// whole protocol logic can be driven and checked without sockets, clocks or a database.
//
// Naming: "local" is this node, "remote" the peer. A commitment is named by its holder: the
// local commitment is the transaction we can broadcast, the remote one the peer's.
#pragma once

#include "bitcoin/transaction.hpp"
#include "channel/channel_keys.hpp"
#include "channel/channel_params.hpp"
#include "channel/commitment_format.hpp"
#include "channel/onchain_close.hpp"
#include "channel/shachain.hpp"
#include "crypto/hash.hpp"
#include "crypto/secp256k1.hpp"
#include "lightning/public_key.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace ln::channel {

using ChannelId = crypto::Bytes32;
//! The 128-bit number the wallet names a channel by, big-endian.
using UserChannelId = std::array<std::uint8_t, 16>;

enum class Party : std::uint8_t { Local = 0, Remote = 1 };

enum class Phase : std::uint8_t {
    //! Funder: open_channel sent, waiting for accept_channel. Never persisted.
    OpenSent = 1,
    //! Funder: accept_channel checked; waiting for the wallet's funding transaction. Never persisted.
    FundingNeeded = 2,
    //! Funder: funding_created sent (persisted first), waiting for funding_signed.
    FundingCreatedSent = 3,
    //! Fundee: accept_channel sent, waiting for funding_created. Never persisted.
    AcceptSent = 4,
    //! Both commitments signed; waiting for the funding depth and both channel_ready.
    AwaitingReady = 5,
    //! Open for updates (and, with shutdown sent or received, winding down towards closing).
    Normal = 6,
    //! Both shutdowns exchanged and nothing pending: closing_signed negotiation.
    Negotiating = 7,
    //! A closing transaction is agreed and broadcast; waiting for it to confirm.
    Closing = 8,
    //! The closing transaction is buried: nothing more will happen.
    Closed = 9,
    //! Failed by an error (ours or the peer's): no more updates; the chain decides from here.
    Failed = 10,
    //! The peer proved we lost state: we must never broadcast our commitment.
    DataLoss = 11,
    //! Fundee: the funding never confirmed; nothing of ours was ever in it.
    Forgotten = 12,
    //! A commitment spent the funding output (ours or the peer's): we take back what is ours.
    OnChain = 13,
};

//! The size of an update_add_htlc's onion (BOLT 4).
inline constexpr std::size_t ONION_PACKET_SIZE = 1366;

//! An HTLC in a commitment. Ids count up per offerer from 0.
struct Htlc {
    Party offerer = Party::Local;
    std::uint64_t id = 0;
    std::uint64_t amount_msat = 0;
    crypto::Bytes32 payment_hash{};
    std::uint32_t cltv_expiry = 0;
    bool operator==(const Htlc&) const = default;
};

//! The changes of the commitments one side may propose.
struct FeeUpdate {
    std::uint32_t feerate_per_kw = 0;
    bool operator==(const FeeUpdate&) const = default;
};
struct AddHtlc {
    Htlc htlc;
    std::vector<std::uint8_t> onion;
    bool operator==(const AddHtlc&) const = default;
};
enum class Removal : std::uint8_t { Fulfill = 0, Fail = 1, FailMalformed = 2 };
//! Removes an HTLC the *other* side offered: with its preimage, or failed.
struct RemoveHtlc {
    std::uint64_t id = 0;
    Removal kind = Removal::Fulfill;
    crypto::Bytes32 preimage{};
    //! Fail: the encrypted failure for the payer. FailMalformed: sha256 of the onion and the code.
    std::vector<std::uint8_t> reason;
    crypto::Bytes32 onion_sha256{};
    std::uint16_t failure_code = 0;
    bool operator==(const RemoveHtlc&) const = default;
};
using UpdateBody = std::variant<FeeUpdate, AddHtlc, RemoveHtlc>;

//! One update on its way through the commitment dance (BOLT 2's update log). The flags say which
//! commitments hold it so far; the update is complete, and leaves the log, once both
//! commitments hold it and the remote side has revoked its commitment without it.
struct Update {
    Party proposer = Party::Local;
    UpdateBody body;
    //! In our current commitment (the remote signed it and we revoked the one before).
    bool in_local = false;
    //! In the remote commitment we signed last.
    bool in_remote = false;
    //! The remote revoked its commitment that lacked it.
    bool remote_acked = false;

    bool operator==(const Update&) const = default;
};

//! One side's commitment transaction as the numbers it is built from.
struct Commitment {
    std::uint64_t number = 0;
    std::uint32_t feerate_per_kw = 0;
    //! Balances before the fee; with the HTLCs (none yet) they make up the channel.
    std::uint64_t local_msat = 0;
    std::uint64_t remote_msat = 0;
    //! The holder's per-commitment point of this commitment.
    crypto::PublicKey point;
    std::vector<Htlc> htlcs;
    //! The other side's signature of the funding input: the peer's on our commitment (what lets
    //! us broadcast it), ours on the remote commitment.
    crypto::CompactSignature signature{};
    //! The other side's signatures of the HTLC transactions, in the commitment's output order.
    std::vector<crypto::CompactSignature> htlc_signatures;

    bool operator==(const Commitment&) const = default;
};

struct Shutdown {
    //! Our close script, and the peer's, once each side sent shutdown.
    std::optional<std::vector<std::uint8_t>> local_script;
    std::optional<std::vector<std::uint8_t>> remote_script;
    //! We want to close (asked by the user, or answering the peer's shutdown); shutdown goes out
    //! once no update of ours waits for the peer's signature.
    bool close_requested = false;
    //! Our shutdown went out.
    bool local_sent = false;
    //! closing_signed negotiation.
    std::optional<std::uint64_t> last_sent_fee_sat;
    std::optional<std::uint64_t> last_received_fee_sat;
    //! The agreed closing transaction, fully signed.
    std::vector<std::uint8_t> closing_tx;

    bool operator==(const Shutdown&) const = default;
};

//! One end's signatures of a public channel's announcement: its node key's and its funding key's.
struct AnnouncementSignaturePair {
    std::array<std::uint8_t, 64> node{};
    std::array<std::uint8_t, 64> bitcoin{};
    bool operator==(const AnnouncementSignaturePair&) const = default;
};

struct ChannelState {
    Phase phase = Phase::OpenSent;
    //! The temporary id until funding_created; then the funding outpoint's id.
    ChannelId channel_id{};
    UserChannelId user_channel_id{};
    crypto::PublicKey peer;
    crypto::Bytes32 chain_hash{};
    //! Our keys: ChannelKeyRoot::channel(key_index).
    std::uint32_t key_index = 0;
    bool is_funder = false;
    bool announce = false;
    CommitmentFormat format = CommitmentFormat::StaticRemoteKey;
    bool scid_alias = false;

    std::uint64_t funding_sat = 0;
    std::uint64_t push_msat = 0;
    bitcoin::OutPoint funding_outpoint;
    //! Funder: the signed funding transaction, kept until it confirms so it can be broadcast again.
    std::vector<std::uint8_t> funding_tx;
    //! The depth the funder waits for: the fundee's minimum_depth.
    std::uint32_t minimum_depth = 0;
    std::uint32_t funding_confirmations = 0;
    std::optional<std::uint64_t> short_channel_id;
    //! The block height at which this side accepted or created the channel (funding timeout).
    std::uint32_t created_height = 0;

    SideParams local_params;
    SideParams remote_params;
    ChannelBasepoints remote_basepoints;

    //! Our alias for the channel (the peer may route to us by it) and the peer's for us.
    std::uint64_t local_alias = 0;
    std::optional<std::uint64_t> remote_alias;
    bool ready_sent = false;
    bool ready_received = false;

    Commitment local;
    Commitment remote;
    //! The remote commitment before `remote`, while the peer has not revoked it yet.
    std::optional<Commitment> remote_unrevoked;
    //! The peer's point for the commitment after `remote` (known once it revoked or sent ready).
    std::optional<crypto::PublicKey> remote_next_point;
    //! The peer's revealed secrets.
    Shachain remote_secrets;
    std::vector<Update> updates;
    //! The id our next update_add_htlc takes, and the one the peer's next must carry.
    std::uint64_t next_htlc_id = 0;
    std::uint64_t next_remote_htlc_id = 0;
    //! The order of our last commitment_signed and revoke_and_ack, for retransmission: true if
    //! the revoke_and_ack went after an unacknowledged commitment_signed.
    bool revoke_after_commit = false;
    //! Between disconnect and the peer's channel_reestablish no update may be sent.
    bool peer_connected = false;
    bool reestablished = false;

    //! A public channel's announcement, once the funding is deep enough: our signatures (stored
    //! before announcement_signatures goes out, sent again after each reconnection until the
    //! peer's are in) and the peer's, checked against its keys.
    std::optional<AnnouncementSignaturePair> local_announcement;
    std::optional<AnnouncementSignaturePair> remote_announcement;

    Shutdown shutdown;
    //! Why the channel failed or stopped, in words for the channel list.
    std::string failure;
    //! Once a transaction spends the funding output (or we decided to broadcast our commitment):
    //! what it is and how taking our outputs back goes.
    std::optional<OnchainClose> onchain;

    bool operator==(const ChannelState&) const = default;

    bool awaiting_revoke() const { return remote_unrevoked.has_value(); }
    bool is_persisted_phase() const {
        return phase != Phase::OpenSent && phase != Phase::FundingNeeded && phase != Phase::AcceptSent;
    }
    bool is_open() const { return phase == Phase::AwaitingReady || phase == Phase::Normal; }
    //! Ready both ways and not winding down: updates may flow.
    bool is_usable() const {
        return phase == Phase::Normal && reestablished && peer_connected && !shutdown.local_sent &&
               !shutdown.remote_script;
    }
};

//! Over for the user: the channel is no longer listed and holds nothing the wallet must show.
inline bool is_finished(Phase phase) { return phase == Phase::Closed || phase == Phase::Forgotten; }

//! Finished and past every reorganisation we guard against: kept for the record only, no longer
//! loaded or watched. A closed channel stays watched until its close is irrevocably resolved.
inline bool released(const ChannelState& s) {
    if (s.phase == Phase::Forgotten) return true;
    return s.phase == Phase::Closed && (!s.onchain || irrevocably_resolved(*s.onchain));
}

//! BOLT 2: the funding txid with its output index XORed into the last two bytes.
ChannelId channel_id_from_outpoint(const bitcoin::OutPoint& outpoint);

}  // namespace ln::channel
