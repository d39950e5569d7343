// The channel's protocol logic (BOLT 2) as transitions on a ChannelState: each takes the state,
// the context it may not fetch itself (our keys, the chain's feerate and height) and one input,
// updates the state in place and returns what must happen outside: the state to persist, the
// messages to send, the events for the node. The caller does exactly that, in that order:
// persist, then send, then act on the events. Nothing here touches a socket, a clock or a file.
//
// A peer that breaks the protocol fails the channel: the transition answers with an `error`,
// moves to Failed and reports it. Requests of our own that cannot be served fail as values and
// leave the state untouched.
#pragma once

#include "bitcoin/script.hpp"
#include "bitcoin/transaction.hpp"
#include "channel/channel_keys.hpp"
#include "channel/channel_params.hpp"
#include "channel/channel_state.hpp"
#include "lightning/result.hpp"
#include "wire/messages.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace ln::channel {

//! The funder must fund: a transaction paying `amount_sat` to `script`, then funding_ready().
struct NeedFunding {
    bitcoin::Script script;
    std::uint64_t amount_sat = 0;
};
enum class TxKind { Funding, Closing };
//! Broadcast this transaction (and again after a restart until it confirms).
struct BroadcastTx {
    TxKind kind = TxKind::Funding;
    std::vector<std::uint8_t> tx;
};
//! An open of ours, or of the peer's, ended before the channel existed on the chain.
struct OpenFailed {
    std::string reason;
};
//! channel_ready went both ways.
struct ChannelOpened {};
struct ChannelFailed {
    std::string reason;
};
struct ChannelClosed {};
//! An HTLC the peer offered is irrevocably committed: ours to claim, fail or forward.
struct HtlcReceived {
    Htlc htlc;
    std::vector<std::uint8_t> onion;
    //! Set when the channel cannot keep the HTLC whatever its onion asks (it would put more than
    //! our limit in trimmed HTLCs): it must be failed back, never fulfilled.
    std::optional<std::string> refusal;
};
//! The peer fulfilled an HTLC we offered: the preimage proves the payment at once.
struct HtlcFulfilled {
    std::uint64_t id = 0;
    crypto::Bytes32 preimage{};
};
//! The peer's failure of an HTLC we offered is irrevocably committed: its money is back.
struct HtlcFailed {
    std::uint64_t id = 0;
    RemoveHtlc removal;
};
using Event = std::variant<NeedFunding, BroadcastTx, OpenFailed, ChannelOpened, ChannelFailed, ChannelClosed,
                           HtlcReceived, HtlcFulfilled, HtlcFailed>;

struct Outcome {
    //! The state changed in a way that must be stored before anything below leaves the node.
    bool persist = false;
    //! Encoded messages for the peer, in order.
    std::vector<std::vector<std::uint8_t>> messages;
    std::vector<Event> events;
    //! Commitments of the peer's it revoked in this step: their HTLCs are stored with the state, so
    //! a penalty can take every output should the peer ever broadcast one.
    std::vector<Commitment> revoked;

    //! Adds an event. Out of line: GCC 12 wrongly warns about a variant's inactive members when
    //! the vector's growth is inlined beside the event's construction.
    void emit(Event event);
    void append(Outcome other);
};

//! What a transition may need besides the state.
struct Context {
    const ChannelKeys& keys;
    //! The chain's current feerate estimate (for update_fee, the closing fee, and what the peer's
    //! feerates are held against); 0 while unknown, when no peer's feerate is refused on it.
    std::uint32_t feerate_per_kw = MIN_FEERATE_PER_KW;
    std::uint32_t block_height = 0;
    //! What a new channel asks the peer to wait on its own output after a force close.
    std::uint16_t to_self_delay = OUR_TO_SELF_DELAY;
};

struct OpenRequest {
    ChannelId temporary_channel_id{};
    UserChannelId user_channel_id{};
    crypto::PublicKey peer;
    crypto::Bytes32 chain_hash{};
    std::uint64_t funding_sat = 0;
    std::uint64_t push_msat = 0;
    bool announce = false;
    CommitmentFormat format = CommitmentFormat::StaticRemoteKey;
    //! Ask for option_scid_alias (private channels, with a peer that offers it in init).
    bool scid_alias = false;
    std::uint64_t local_alias = 0;
    //! Where our side goes when the channel closes cooperatively: a fresh script of our wallet.
    bitcoin::Script close_script;
};

//! Fails for a channel amount outside the limits or a push above the channel.
Result<void> check_open_amounts(std::uint64_t funding_sat, std::uint64_t push_msat);

//! Starts an open as funder: the state (OpenSent) and the open_channel message. Fails for an
//! amount outside the limits or a push above the channel.
Result<std::pair<ChannelState, Outcome>> open_channel(const OpenRequest& request, const Context& ctx);

struct InboundOpen {
    UserChannelId user_channel_id{};
    crypto::PublicKey peer;
    crypto::Bytes32 chain_hash{};
    //! Both init messages offer option_anchors_zero_fee_htlc_tx (the type when open_channel names none).
    bool both_offer_anchors = false;
    std::uint64_t local_alias = 0;
    bitcoin::Script close_script;
};

//! Answers a peer's open_channel as fundee: the state (AcceptSent) and accept_channel, or why it
//! is refused (to send the peer in an `error`).
Result<std::pair<ChannelState, Outcome>> accept_channel(const wire::OpenChannel& open, const InboundOpen& inbound,
                                                        const Context& ctx);

//! Funder: the wallet built (and signed, not broadcast) `funding_tx`, paying the channel at
//! `output_index`. Signs the peer's first commitment and sends funding_created.
Outcome funding_ready(ChannelState& state, const Context& ctx, const bitcoin::Transaction& funding_tx,
                      std::uint32_t output_index);
//! Funder: the wallet could not fund; the open ends and the peer is told.
Outcome funding_failed(ChannelState& state, const std::string& reason);

//! A message from the peer for this channel.
Outcome on_message(ChannelState& state, const Context& ctx, const wire::Message& message);

//! The funding transaction has `confirmations` (0: unconfirmed or gone) in the block at
//! `short_channel_id`.
Outcome on_funding_depth(ChannelState& state, const Context& ctx, std::uint32_t confirmations,
                         std::optional<std::uint64_t> short_channel_id);
//! A new chain tip (funding timeouts).
Outcome on_block(ChannelState& state, const Context& ctx);
//! A channel whose funding never confirmed and never will pay us anything (its outpoint pays
//! something else, or nothing in it is ours): forgotten, the peer told unless the channel had
//! already failed. Nothing of ours goes to the chain for it. One whose funding confirmed is
//! failed instead (it stays for the chain).
Outcome forget_unfunded(ChannelState& state, const std::string& reason);
//! The closing transaction confirmed.
Outcome on_closing_confirmed(ChannelState& state);

//! The peer connected: our channel_reestablish (or, for a failed channel, the error again).
Outcome on_connected(ChannelState& state, const Context& ctx);
//! The connection ended: updates the peer proposed and never signed for are forgotten (BOLT 2),
//! ours are proposed again after reestablish; an open in progress is abandoned.
Outcome on_disconnected(ChannelState& state);

//! While the peer is away: our HTLCs it never got a commitment_signed for cannot be on any
//! commitment it holds, and it forgot them with the connection. Once one of them reaches the
//! height at which a signed one would send the channel to the chain, they all leave the update
//! log and fail (upstream too), instead of waiting for a peer that may never return; the next
//! offers take their ids again, as the peer expects. Nothing happens otherwise.
Outcome drop_unsigned_offers(ChannelState& state, std::uint32_t block_height);

//! As funder: moves the commitment feerate towards ctx.feerate_per_kw when it differs enough to
//! matter; does nothing otherwise.
Outcome update_fee_if_needed(ChannelState& state, const Context& ctx);
//! Proposes a feerate (funder only); fails when the channel cannot take it now.
Result<Outcome> propose_fee(ChannelState& state, const Context& ctx, std::uint32_t feerate_per_kw);
//! Offers an HTLC to the peer (the id comes back with the messages); fails, changing nothing,
//! when the channel cannot carry it: the peer's limits, our reserve, the funder's fee.
struct AddedHtlc {
    std::uint64_t id = 0;
    Outcome outcome;
};
Result<AddedHtlc> add_htlc(ChannelState& state, const Context& ctx, std::uint64_t amount_msat,
                           const crypto::Bytes32& payment_hash, std::uint32_t cltv_expiry,
                           std::span<const std::uint8_t> onion);
//! Fulfils or fails an HTLC the peer offered; while the peer is away it waits to be sent after
//! reestablish.
Result<Outcome> remove_htlc(ChannelState& state, const Context& ctx, RemoveHtlc removal);
//! Starts a cooperative close to the close script chosen at creation.
Result<Outcome> request_close(ChannelState& state, const Context& ctx);
//! Fails the channel from our side (an `error` to the peer).
Outcome fail_channel(ChannelState& state, const std::string& reason);

//! The P2WSH script of the funding output.
bitcoin::Script funding_output_script(const ChannelState& state, const ChannelKeys& keys);

//! Our spendable and receivable amounts in msat, after the reserves and (for the funder) the
//! commitment fee; what list_channels shows.
struct Capacity {
    std::uint64_t outbound_msat = 0;
    std::uint64_t inbound_msat = 0;
};
Capacity capacity(const ChannelState& state);

}  // namespace ln::channel
