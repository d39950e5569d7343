// The node's channels at work: it feeds peer messages, chain changes and the user's requests to
// each channel's state machine and carries out what comes back in one fixed order: store the new
// state, then send the messages, then act on the events (funding, broadcasts, answers to waiting
// callers). That order is what makes a crash at any point harmless.
//
// Everything runs on the node's loop, except list() and lightning_balance_msat(), which read a
// snapshot from any thread.
#pragma once

#include "channel/chain_access.hpp"
#include "channel/channel_announcer.hpp"
#include "channel/channel_keys.hpp"
#include "channel/channel_machine.hpp"
#include "node/htlc_hooks.hpp"
#include "lightning/node.hpp"
#include "peer/message_router.hpp"
#include "peer/peer_directory.hpp"
#include "store/node_store.hpp"

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ln::channel {

class ChannelManager {
public:
    using Log = std::function<void(std::string_view)>;
    using OpenDone = std::function<void(Result<UserChannelId>)>;
    //! Called at each step where a crash must be harmless: "after-store:T" once a state is
    //! stored and before the message of type T it produced goes out ("after-store" when none),
    //! "before-broadcast:funding" and "before-broadcast:closing", and "store-refused" once a step
    //! the store refused was undone. Tests end the process there.
    using CrashPoint = std::function<void(std::string_view step)>;

    ChannelManager(ChannelKeyRoot keys, crypto::Bytes32 chain_hash, store::NodeStore& store, ChainAccess& chain,
                   peer::PeerDirectory& peers, Log log);

    //! Reads the running channels from the store. At build, before any message arrives.
    Result<void> load();
    //! Routes the channel messages and connection events to this manager on `loop`.
    void attach(peer::MessageRouter& router, asio::any_io_executor loop);
    void set_crash_point(CrashPoint crash_point) { crash_point_ = std::move(crash_point); }
    //! A step outside the channels where a crash must be harmless too: the payments' own, and
    //! those of forwards and held parts ("before-offer:forward", "before-settle:forward",
    //! "before-settle:part").
    void reach(std::string_view step) const {
        if (crash_point_) crash_point_(step);
    }
    //! The payment layer: decides incoming HTLCs and keeps the records of ours. Set before load().
    void set_htlc_hooks(HtlcHooks* hooks) { hooks_ = hooks; }
    //! Our node id: which direction of a channel_update is the peer's.
    void set_node_id(const crypto::PublicKey& id) { node_id_ = id; }
    //! Signs and takes our public channels' announcements. Without one no channel is announced.
    void set_announcer(ChannelAnnouncer* announcer) { announcer_ = announcer; }
    //! What new channels ask the peer to wait on its own output after a force close (the time we
    //! have to answer a revoked commitment). Default OUR_TO_SELF_DELAY.
    void set_to_self_delay(std::uint16_t blocks) { to_self_delay_ = blocks; }

    //! Sends open_channel to a connected peer and gives the new channel's user channel id; `done`
    //! is called once, when the funding transaction is broadcast or the open failed. An error
    //! here (no peer, bad amounts) means nothing was sent and `done` is never called.
    Result<UserChannelId> open(const crypto::PublicKey& peer, std::uint64_t funding_sat, std::uint64_t push_msat,
                               bool announce, OpenDone done);
    //! Abandons an open still waiting for the peer (the caller gave up waiting).
    void abandon_open(const UserChannelId& id, const std::string& reason);
    Result<void> close(const UserChannelId& id, const crypto::PublicKey& peer);
    //! Fails the channel with an `error` to the peer and broadcasts our latest commitment (stored
    //! first); our outputs come back to the wallet as their time locks allow.
    Result<void> force_close(const UserChannelId& id, const crypto::PublicKey& peer);

    //! What offer_htlc needs once it knows the HTLC's id: the onion, and the payment's record,
    //! stored with the channel state that holds the new HTLC.
    struct OfferedHtlc {
        std::vector<std::uint8_t> onion;
        store::LightningPaymentRecord record;
        //! Set for a payment passing through us: the forward (now Offered, with the HTLC's id) is
        //! stored with the new state in place of `record`.
        std::optional<store::ForwardRecord> forward;
    };
    using MakeOffer = std::function<Result<OfferedHtlc>(std::uint64_t htlc_id)>;
    //! Offers an HTLC over a usable channel and gives its id. Nothing is sent (and the channel is
    //! as before) when it fails: the channel cannot carry it, or the store refused the change.
    Result<std::uint64_t> offer_htlc(const UserChannelId& id, std::uint64_t amount_msat,
                                     const crypto::Bytes32& payment_hash, std::uint32_t cltv_expiry,
                                     const MakeOffer& make);

    //! Settles an HTLC the peer offered us that was held (a forward, a part of a multi-part
    //! payment): applies `removal` to the channel and carries it out, storing `payments` and
    //! `holds` with the state that holds the settlement. Fails, changing nothing, when the
    //! channel cannot settle it now (closed, the HTLC gone or already settled) or the store
    //! refused the state (then nothing was sent).
    Result<void> settle_incoming(const UserChannelId& id, RemoveHtlc removal,
                                 std::vector<store::LightningPaymentRecord> payments, store::HtlcHolds holds);
    //! The running channel with this short channel id (the real one or the alias we gave), if any.
    const ChannelState* channel_by_scid(std::uint64_t short_channel_id) const;
    const ChannelState* channel_state(const UserChannelId& id) const;
    //! A peer's channel_update: kept when it is for one of our channels with that peer and
    //! signed by it (what our invoices' route hints tell payers). False when it is not ours.
    bool on_peer_channel_update(const peer::PeerMessage& message, const wire::ChannelUpdate& update);

    //! Checks the chain: funding depths, closing confirmations, funding timeouts, the feerate of
    //! the channels we fund, broadcasts that did not take.
    void poll_chain();

    std::vector<ChannelDetails> list() const;
    //! The chain tip as last polled (0 before the first poll).
    std::uint32_t block_height() const { return height_; }
    //! The tip known from before (the wallet's last sync), until the first poll.
    void set_block_height(std::uint32_t height) { height_ = height; }
    std::uint64_t lightning_balance_msat() const;
    //! Anchor channels that may still have to go to the chain (open, opening or failed): each may
    //! need wallet coins to pay for its commitment's child and its HTLC transactions.
    std::size_t anchor_channel_count() const;
    //! Channels closed on the chain: what is still on its way back to the wallet.
    std::uint64_t claimable_on_close_sats() const;

    void on_connected(const peer::PeerConnected& event);
    void on_disconnected(const peer::PeerDisconnected& event);
    void on_message(const peer::PeerMessage& message);

private:
    struct Entry {
        ChannelState state;
        std::optional<ChannelKeys> keys;
        OpenDone open_done;
        //! The funding transaction whose inputs the wallet keeps reserved for this open.
        std::optional<bitcoin::Hash256> reserved_funding;
        //! Payment records a failed store could not keep; written with the next state.
        std::vector<store::LightningPaymentRecord> unsaved_payments;
        //! Revoked commitments' HTLCs a failed store could not keep; written with the next state.
        std::vector<store::RevokedCommitmentRecord> unsaved_revoked;
        //! Our HTLCs whose expiry passed unresolved and were logged as such.
        std::set<std::uint64_t> expired_htlcs_logged;
        //! Forwards and held parts a failed store could not keep; written with the next state.
        store::HtlcHolds unsaved_holds;
        //! Our channel_update went to the peer on this connection (private channels).
        bool own_update_sent = false;
        //! Our announcement_signatures went out on the current connection.
        bool announcement_sent = false;
        //! The whole announcement went to the announcer in this run.
        bool announced = false;
        //! The announcer was told the channel closed.
        bool closed_reported = false;
        //! The peer's announcement_signatures, come before our funding was deep enough to check them.
        std::optional<wire::AnnouncementSignatures> early_announcement;
        //! The state as last stored (none before its first store): what a step the store refuses
        //! goes back to.
        std::optional<ChannelState> stored;
        //! The store refused a step and the connection is being dropped: what the peer still
        //! sends on it answers a state we went back from, and is not looked at.
        bool store_refused = false;
    };

    Context context_for(const Entry& entry) const;
    //! Asks the chain for its feerate estimate; the last one stays when it does not answer.
    void refresh_feerate();
    Entry* find(const ChannelId& id, const crypto::PublicKey& peer);
    Entry* find(const UserChannelId& id);
    //! Store, send, act: the one place a transition's outcome leaves the state machine.
    //! False when the store refused the state: nothing was sent, the channel went back to what
    //! was stored (see go_back_to_stored) and the connection is dropped.
    bool carry_out(Entry& entry, Outcome outcome, std::vector<store::LightningPaymentRecord> payments = {},
                   store::HtlcHolds holds = {});
    //! A step the store refused is undone whole: the channel is as stored, as after a restart
    //! (what the peer had not signed for is gone with the connection, which is dropped), and
    //! what the payment layer changed for the step goes back. Its retransmissions come from the
    //! stored state only. A channel never stored was an open that did not happen.
    void go_back_to_stored(Entry& entry);
    //! Decides the HTLCs the peer irrevocably offered in `outcome`, adding the settlements (and
    //! their payment records) to it, so they are stored with the state that commits the HTLCs.
    void decide_incoming(Entry& entry, Outcome& outcome, std::vector<store::LightningPaymentRecord>& payments,
                         store::HtlcHolds& holds);
    //! A private channel usable again: our channel_update goes to the peer (under the alias the
    //! peer gave us when there is one), so it can tell payers how to reach us through it.
    void send_own_update(Entry& entry);
    //! Why the channel must go to the chain: one of our HTLCs expired without the peer resolving it.
    std::optional<std::string> expired_htlc(Entry& entry);
    void handle_event(Entry& entry, const Event& event);
    //! On-chain: our commitment out (stored, then sent); following the funding output's spend and
    //! taking each output of ours as soon as it may be taken.
    Result<void> go_onchain(Entry& entry, const std::string& reason);
    bool store_onchain(Entry& entry, std::vector<store::LightningPaymentRecord> payments = {},
                       store::HtlcHolds holds = {});
    //! Like store_onchain, but what the chain showed and what went out that commits us to nothing
    //! (penalties, sweeps to the wallet) stays in memory when the store refuses it, with the
    //! payment records, and is stored again at the next chain round. False when refused.
    bool keep_onchain(Entry& entry, std::vector<store::LightningPaymentRecord> payments = {},
                      store::HtlcHolds holds = {});
    void watch_onchain(Entry& entry);
    void advance_claims(Entry& entry);
    void follow_spent_claim(Entry& entry, std::size_t index, const OutputSpend& spend);
    //! Takes the claim once it may be. A transaction that must be stored before it is sent (our
    //! HTLC transactions) and that the store refuses is not sent: the step is undone.
    void take_claim(Entry& entry, std::size_t index);
    //! Our transaction taking a claim still unconfirmed: replaced by one paying more when its
    //! deadline or the chain asks (stored, then sent; refused by the store, the step is undone).
    void rebump_claim(Entry& entry, std::size_t index);
    //! Our HTLCs the confirmed close carries no output for fail (upstream too) once it is deep
    //! enough, not when the whole close ends.
    void fail_htlcs_without_output(Entry& entry);
    void finish_if_resolved(Entry& entry);
    //! An anchor commitment (ours, or the peer's carrying our HTLCs) waiting at a feerate below
    //! what its deadline asks: a child through our anchor pays the difference, replaced by one
    //! paying more at each block while the deadline nears (stored, then sent).
    void bump_commitment_if_needed(Entry& entry);
    void accept_open(const peer::PeerMessage& message, const wire::OpenChannel& open);
    //! A failed channel whose funding had not confirmed (or our commitment for it, waiting
    //! unseen): true once the chain shows the funding
    //! paying the channel (the depth is stored). Forgets it when it never can (the outpoint pays
    //! something else) or when nothing in it is ours, so our commitment never goes out for it.
    bool funding_confirmed_after_failure(Entry& entry);
    //! The close script for a new channel: one a forgotten channel never used, or a fresh one.
    Result<bitcoin::Script> take_close_script();
    //! Drops the finished channels; the close scripts of those forgotten go to the next ones.
    void drop_finished();
    //! The close scripts stored channels were forgotten with and no other channel holds.
    Result<void> load_spare_close_scripts();
    //! A public channel deep enough: our signatures stored then sent, the peer's checked and
    //! stored, and the whole announcement handed on once both are in.
    void advance_announcement(Entry& entry);
    void on_announcement_signatures(Entry& entry, const wire::AnnouncementSignatures& theirs);
    bool may_announce(const Entry& entry) const;
    void send_our_announcement_signatures(Entry& entry);
    std::optional<std::vector<std::uint8_t>> our_announcement_signatures(const Entry& entry) const;
    std::optional<std::uint32_t> next_key_index();
    void refresh_snapshot();
    void log(const std::string& line) const;

    ChannelKeyRoot key_root_;
    crypto::Bytes32 chain_hash_;
    store::NodeStore& store_;
    ChainAccess& chain_;
    peer::PeerDirectory& peers_;
    Log log_;
    CrashPoint crash_point_;
    HtlcHooks* hooks_ = nullptr;
    std::optional<crypto::PublicKey> node_id_;
    ChannelAnnouncer* announcer_ = nullptr;
    std::uint32_t feerate_per_kw_ = MIN_FEERATE_PER_KW;
    //! The chain answered at least once: feerate_per_kw_ is its estimate, not a floor.
    bool feerate_known_ = false;
    std::uint32_t height_ = 0;
    //! The chain's estimates by confirmation target (blocks → sat/kw), for fees on the chain.
    std::map<std::uint32_t, std::uint32_t> fee_table_;
    std::uint16_t to_self_delay_ = OUR_TO_SELF_DELAY;
    std::optional<std::uint32_t> highest_key_index_;
    //! Close scripts of channels forgotten before their funding confirmed: nothing was ever paid
    //! to them, so new channels take them before asking the wallet for another. Refused and
    //! abandoned opens thus leave no run of unused addresses that a restored wallet, scanning
    //! only so far past the last used one, would stop at. Rebuilt at load from the store.
    std::vector<bitcoin::Script> spare_close_scripts_;
    //! Every channel this run knows, by user channel id.
    std::map<UserChannelId, Entry> channels_;

    mutable std::mutex snapshot_mutex_;
    std::vector<ChannelDetails> snapshot_;
};

}  // namespace ln::channel
