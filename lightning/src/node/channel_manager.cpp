/*
 * Runs the node's channels. Peer messages, chain polls and local requests each go to a
 * state-machine function that changes one entry's state and returns an Outcome, which carry_out
 * then stores, sends and reports. A state that has to be kept is saved before its messages leave;
 * if the save fails, the entry goes back to its last stored copy and the connection is closed.
 * load fills the map from the store, attach routes peer events here, and poll_chain supplies
 * height and feerates. The list and totals read a mutex-guarded snapshot, not the live map.
 */
#include "node/channel_manager.hpp"

#include "gossip/own_announcement.hpp"

#include "channel/htlc_deadlines.hpp"
#include "channel/open_limits.hpp"
#include "channel/state_codec.hpp"
#include "crypto/random.hpp"
#include "gossip/own_channel_update.hpp"
#include "encoding/hex.hpp"
#include "wire/features.hpp"

#include <algorithm>

namespace ln::channel {
namespace {

template <class T>
T random_value() {
    T value{};
    crypto::secure_random_bytes(value);
    return value;
}

// Aliases look like short channel ids of blocks far beyond any real chain, so they never collide
// with a real one.
std::uint64_t random_alias() {
    auto bytes = random_value<std::array<std::uint8_t, 8>>();
    std::uint64_t alias = 0;
    for (auto b : bytes) alias = (alias << 8) | b;
    // The block number is the top 24 bits of a short channel id, so setting the top four bits
    // makes it at least 0xf00000, or block 15,728,640.
    return alias | (std::uint64_t{0xf0} << 56);
}

// The pointer refers into `message` and lives no longer than it. accept_channel and
// funding_created still name the channel by its temporary id, which is what the entry's channel_id
// holds at that stage, so on_message can compare either kind with the same field. Null means the
// message names no channel.
const crypto::Bytes32* channel_id_of(const wire::Message& message) {
    return std::visit(
        [](const auto& m) -> const crypto::Bytes32* {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, wire::AcceptChannel> || std::is_same_v<M, wire::FundingCreated>)
                return &m.temporary_channel_id;
            else if constexpr (requires { m.channel_id; })
                return &m.channel_id;
            else
                return nullptr;
        },
        message);
}


// lightning_balance_msat and anchor_channel_count compare these strings, so a name changed here
// must be changed there too, or channels silently drop out of the sums.
std::string state_name(const ChannelState& s) {
    switch (s.phase) {
        case Phase::OpenSent:
        case Phase::FundingNeeded:
        case Phase::FundingCreatedSent:
        case Phase::AcceptSent: return "opening";
        case Phase::AwaitingReady: return "awaiting_confirmation";
        // A requested shutdown shows as closing while the phase is still Normal.
        case Phase::Normal: return s.shutdown.close_requested ? "closing" : "ready";
        case Phase::Negotiating: return "closing";
        case Phase::Closing: return "closing_broadcast";
        case Phase::Closed: return "closed";
        case Phase::Failed: return "failed";
        case Phase::DataLoss: return "data_loss";
        case Phase::Forgotten: return "forgotten";
        case Phase::OnChain: return "closing_onchain";
    }
    return "unknown";
}

//! A confirmed cooperative close, as a close on the chain: nothing of it to take (it pays the
//! wallet), but a reorganisation could still put a commitment in its place.
OnchainClose cooperative_close(const bitcoin::Transaction& tx, std::uint32_t confirmations) {
    OnchainClose close;
    close.kind = CloseKind::Cooperative;
    close.spending_tx = tx.serialize();
    close.spending_txid = tx.txid();
    close.seen_on_chain = true;
    close.confirmations = confirmations;
    return close;
}

// Until the funding is this deep its confirmations are worth asking for.
std::uint32_t depth_of_interest(const ChannelState& s) {
    // The larger of the peer-facing depth and our own. For an announced channel this keeps
    // poll_chain counting at least up to the depth that may_announce asks for; stopping earlier
    // would leave the channel unannounced.
    return std::max(s.minimum_depth, s.announce ? OUR_MINIMUM_DEPTH_ANNOUNCED : OUR_MINIMUM_DEPTH);
}

}  // namespace

ChannelManager::ChannelManager(ChannelKeyRoot keys, crypto::Bytes32 chain_hash, store::NodeStore& store,
                               ChainAccess& chain, peer::PeerDirectory& peers, Log log)
    : key_root_(std::move(keys)), chain_hash_(chain_hash), store_(store), chain_(chain), peers_(peers),
      log_(std::move(log)) {}

void ChannelManager::log(const std::string& line) const {
    if (log_) log_("channels: " + line);
}

// Rebuilds the live entries from the store. One channel that cannot be read or whose keys cannot
// be derived fails the whole load, so the node does not run on with a channel missing.
Result<void> ChannelManager::load() {
    auto highest = store_.max_channel_key_index();
    if (!highest) return std::unexpected(highest.error());
    // next_key_index counts on from here, so an index found in the store is not given out a second
    // time.
    highest_key_index_ = *highest;
    auto records = store_.load_channels();
    if (!records) return std::unexpected(records.error());
    for (auto& record : *records) {
        auto state = parse_state(record.state);
        // Wiped before the result is looked at, so that the serialised state is cleared on the
        // failing path as well.
        OPENSSL_cleanse(record.state.data(), record.state.size());
        if (!state) return fail("channel " + hex::encode(record.channel_id) + ": " + state.error().message);
        auto keys = key_root_.channel(state->key_index);
        if (!keys) return std::unexpected(keys.error());
        Entry entry{std::move(*state), std::move(*keys), {}, {}, {}, {}, {}, {}, false, false, false, false, {}, {}, false};
        // Copied before on_disconnected changes the state: go_back_to_stored must return to
        // exactly what the store holds.
        entry.stored = entry.state;
        // Whatever the peer had not signed for is gone with the connection we lost.
        (void)channel::on_disconnected(entry.state);
        channels_.emplace(entry.state.user_channel_id, std::move(entry));
    }
    // Has to follow the loop above, because the scripts of the running channels must count as
    // taken.
    if (auto spares = load_spare_close_scripts(); !spares) return spares;
    refresh_snapshot();
    return {};
}

Result<void> ChannelManager::load_spare_close_scripts() {
    auto finished = store_.load_finished_channels();
    if (!finished) return std::unexpected(finished.error());
    // A script any other channel holds or was paid to is not spare, however many forgotten
    // channels held it before.
    std::vector<bitcoin::Script> taken;
    for (const auto& [_, entry] : channels_)
        if (entry.state.shutdown.local_script) taken.push_back(*entry.state.shutdown.local_script);
    std::vector<bitcoin::Script> forgotten;
    for (auto& record : *finished) {
        auto state = parse_state(record.state);
        OPENSSL_cleanse(record.state.data(), record.state.size());
        if (!state || !state->shutdown.local_script || state->shutdown.local_script->empty()) continue;
        auto& into = state->phase == Phase::Forgotten ? forgotten : taken;
        into.push_back(std::move(*state->shutdown.local_script));
    }
    for (auto& script : forgotten) {
        if (std::find(taken.begin(), taken.end(), script) != taken.end()) continue;
        // Also removes duplicates: when two forgotten channels held the same script, the second
        // finds it here and one spare results.
        taken.push_back(script);
        spare_close_scripts_.push_back(std::move(script));
    }
    return {};
}

// The handlers capture `this`, so the manager must outlive their registration. No lock guards
// channels_, so these handlers and the other calls that touch the live entries must not run at the
// same time.
void ChannelManager::attach(peer::MessageRouter& router, asio::any_io_executor loop) {
    for (std::uint16_t type : {wire::ErrorMessage::TYPE, wire::OpenChannel::TYPE, wire::AcceptChannel::TYPE,
                               wire::FundingCreated::TYPE, wire::FundingSigned::TYPE, wire::ChannelReady::TYPE,
                               wire::Shutdown::TYPE, wire::ClosingSigned::TYPE, wire::CommitmentSigned::TYPE,
                               wire::RevokeAndAck::TYPE, wire::UpdateFee::TYPE, wire::ChannelReestablish::TYPE,
                               wire::UpdateAddHtlc::TYPE, wire::UpdateFulfillHtlc::TYPE, wire::UpdateFailHtlc::TYPE,
                               wire::UpdateFailMalformedHtlc::TYPE, wire::AnnouncementSignatures::TYPE})
        router.on(type, [this](const peer::PeerMessage& m) { on_message(m); }, loop);
    router.on_connected([this](const peer::PeerConnected& e) { on_connected(e); }, loop);
    router.on_disconnected([this](const peer::PeerDisconnected& e) { on_disconnected(e); }, loop);
}

Context ChannelManager::context_for(const Entry& entry) const {
    // Until the chain gave an estimate the machines hold no peer's feerate against one.
    return Context{*entry.keys, feerate_known_ ? feerate_per_kw_ : 0, height_, to_self_delay_};
}

// When the chain gives no answer, the last known rate and table stay in use. feerate_known_ is set
// by the first success and not cleared here.
void ChannelManager::refresh_feerate() {
    if (auto rate = chain_.feerate_per_kw()) {
        feerate_per_kw_ = *rate;
        feerate_known_ = true;
    }
    if (auto table = chain_.fee_estimates()) fee_table_ = std::move(*table);
}

// The peer must match as well as the id: ids arrive in messages, and one peer must not reach
// another's channel by naming it. The map is keyed by our own id, hence the scan. The pointer must
// not be kept across drop_finished, which erases entries.
ChannelManager::Entry* ChannelManager::find(const ChannelId& id, const crypto::PublicKey& peer) {
    for (auto& [_, entry] : channels_)
        if (entry.state.channel_id == id && entry.state.peer == peer) return &entry;
    return nullptr;
}

ChannelManager::Entry* ChannelManager::find(const UserChannelId& id) {
    auto it = channels_.find(id);
    return it == channels_.end() ? nullptr : &it->second;
}

// Uses up scripts left by channels that came to nothing before asking the wallet for a new one.
// The script then belongs to the caller's channel; it returns to the spares when open cannot start
// or when drop_finished removes a forgotten channel.
Result<bitcoin::Script> ChannelManager::take_close_script() {
    if (spare_close_scripts_.empty()) return chain_.new_close_script();
    bitcoin::Script script = std::move(spare_close_scripts_.back());
    spare_close_scripts_.pop_back();
    return script;
}

// Erasing ends the life of an entry, and carry_out works on a reference to one. So this is not
// called from carry_out but by its callers, after their loops over channels_ are done.
void ChannelManager::drop_finished() {
    for (auto it = channels_.begin(); it != channels_.end();) {
        const ChannelState& s = it->second.state;
        if (!released(s)) {
            ++it;
            continue;
        }
        // Forgotten means the funding never confirmed: no closing transaction ever paid the script.
        if (s.phase == Phase::Forgotten && s.shutdown.local_script && !s.shutdown.local_script->empty())
            spare_close_scripts_.push_back(*s.shutdown.local_script);
        it = channels_.erase(it);
    }
}

// Starts at 0 on an empty store and ends with nullopt at bip32::HARDENED. The count moves on in
// memory at once: open leaves a gap when it fails later, while accept_open puts the old value
// back.
std::optional<std::uint32_t> ChannelManager::next_key_index() {
    std::uint32_t next = highest_key_index_ ? *highest_key_index_ + 1 : 0;
    if (next >= bip32::HARDENED) return std::nullopt;
    highest_key_index_ = next;
    return next;
}

// Turns one step of the state machine into effects. Incoming HTLCs are decided and the results of
// outgoing ones recorded first, so that their records share one save with the state; messages and
// events follow the save. False means the save was refused and the entry taken back, so the caller
// must not go on as if the step had happened. A failure to write records without a state still
// returns true, as those are kept for a later try. handle_event can call this function again for
// the same entry.
bool ChannelManager::carry_out(Entry& entry, Outcome outcome, std::vector<store::LightningPaymentRecord> payments,
                               store::HtlcHolds holds) {
    // May append messages and events to `outcome`, so it has to run before anything below reads
    // them.
    decide_incoming(entry, outcome, payments, holds);
    if (hooks_)
        for (const auto& event : outcome.events)
            if (std::holds_alternative<HtlcFulfilled>(event) || std::holds_alternative<HtlcFailed>(event)) {
                for (auto& record : hooks_->outgoing_settled(entry.state, event)) payments.push_back(std::move(record));
                holds.append(hooks_->forward_settled(entry.state, event));
            }
    // What earlier steps could not store, as it was before this one: a refused step leaves it so.
    const auto earlier_payments = entry.unsaved_payments;
    const auto earlier_holds = entry.unsaved_holds;
    // The size is enough to undo this step, since it does nothing to the list but append.
    const auto earlier_revoked = entry.unsaved_revoked.size();
    if (!entry.unsaved_payments.empty()) {
        // Put in front, so that an older record of a payment is written before a newer one and
        // does not replace it.
        payments.insert(payments.begin(), entry.unsaved_payments.begin(), entry.unsaved_payments.end());
        entry.unsaved_payments.clear();
    }
    if (!entry.unsaved_holds.empty()) {
        // Older first: a newer record of the same forward or part replaces it.
        store::HtlcHolds merged = std::exchange(entry.unsaved_holds, {});
        merged.append(holds);
        holds = std::move(merged);
    }
    // Both must hold. A channel in an early phase has no record yet, so its messages go out
    // without a save even if the step asks for one.
    if (outcome.persist && (entry.state.is_persisted_phase())) {
        store::ChannelRecord record;
        record.user_channel_id.assign(entry.state.user_channel_id.begin(), entry.state.user_channel_id.end());
        record.channel_id.assign(entry.state.channel_id.begin(), entry.state.channel_id.end());
        record.peer.assign(entry.state.peer.bytes().begin(), entry.state.peer.bytes().end());
        record.key_index = entry.state.key_index;
        // The same test decides in drop_finished whether the entry leaves memory, which keeps the
        // record and the map in step.
        record.finished = released(entry.state);
        const auto bytes = serialize_state(entry.state);
        record.state.assign(bytes.begin(), bytes.end());
        for (const auto& commitment : outcome.revoked) {
            // The record would hold little more than the HTLC list, so a commitment without HTLCs
            // gets none.
            if (commitment.htlcs.empty()) continue;
            entry.unsaved_revoked.push_back(
                store::RevokedCommitmentRecord{record.user_channel_id, commitment.number, serialize_htlcs(commitment.htlcs)});
        }
        auto saved = store_.save_channel(record, payments, entry.unsaved_revoked, holds);
        OPENSSL_cleanse(record.state.data(), record.state.size());
        if (!saved) {
            // Nothing that depends on this state may leave the node. The step is undone (it comes
            // again from the peer, or from us, on the stored state) and the connection goes, so
            // the peer and we meet again through channel_reestablish from what is stored.
            log("could not store channel " + hex::encode(entry.state.channel_id) + ": " + saved.error().message +
                "; going back to its stored state and dropping the connection");
            entry.unsaved_payments = earlier_payments;
            entry.unsaved_holds = earlier_holds;
            entry.unsaved_revoked.resize(earlier_revoked);
            go_back_to_stored(entry);
            return false;
        }
        // From here on a refused save returns to this state, no longer to the one before it.
        entry.stored = entry.state;
        entry.unsaved_revoked.clear();
        if (crash_point_) {
            // A message starts with its type as two big-endian bytes: with 0x00 0x80 in front, the
            // name becomes "after-store:128". Without a message the suffix is empty.
            const auto type = outcome.messages.empty() || outcome.messages[0].size() < 2
                                  ? std::string()
                                  : ":" + std::to_string(outcome.messages[0][0] << 8 | outcome.messages[0][1]);
            crash_point_("after-store" + type);
        }
    } else if (!payments.empty() || !holds.empty()) {
        // A fulfilment proves the payment at once, before any state that holds it is stored.
        if (auto saved = store_.put_records(payments, holds); !saved) {
            log("could not store payment records: " + saved.error().message);
            // Kept for this entry's next step, which writes them ahead of its own. The exchange
            // also empties the local lists, so the hooks below are not told that something was
            // stored when it was not.
            entry.unsaved_payments = std::exchange(payments, {});
            entry.unsaved_holds = std::exchange(holds, {});
        }
    }
    // A step ends either here or in step_refused, called from go_back_to_stored, so the hooks
    // learn for each one whether it stood.
    if (hooks_) hooks_->step_kept();
    if (hooks_ && !payments.empty()) hooks_->payments_stored(payments);
    if (hooks_ && !holds.empty()) hooks_->holds_stored(holds);
    // Not before this point: a message that left ahead of its save could commit us to a state that
    // a crash would make us forget.
    for (auto& message : outcome.messages) (void)peers_.send(entry.state.peer, std::move(message));
    // A private channel is not in the public gossip, so the peer gets our channel_update directly.
    // The flag limits this to once per connection; on_disconnected clears it.
    if (!entry.own_update_sent && !entry.state.announce && entry.state.is_usable()) send_own_update(entry);
    // Comes after the messages because an event may start a further step on this entry, as
    // NeedFunding does, and that step's messages must follow these. `outcome` is this call's own
    // copy, so the inner call leaves the loop undisturbed.
    for (const auto& event : outcome.events) handle_event(entry, event);
    if (hooks_) hooks_->after_change();
    return true;
}

// Undoes a step whose save failed. The entry returns to its stored copy, or to Forgotten if it
// never had one, and is then treated as disconnected, because the peer may stand one step ahead of
// us until both compare states on the next connection.
void ChannelManager::go_back_to_stored(Entry& entry) {
    const bool never_stored = !entry.stored;
    if (never_stored) {
        // The open's first state could not be kept: the peer has no signature of ours for it.
        entry.state.phase = Phase::Forgotten;
        entry.state.failure = "the channel could not be stored";
    } else {
        entry.state = *entry.stored;
    }
    (void)channel::on_disconnected(entry.state);
    // Makes on_message skip this entry until on_connected clears the flag. Messages already under
    // way build on the state just taken back and must not be applied to the older one.
    entry.store_refused = true;
    entry.own_update_sent = false;
    entry.announcement_sent = false;
    if (hooks_) hooks_->step_refused();
    (void)peers_.close(entry.state.peer, std::nullopt, "could not store the channel state");
    // Handling the event releases funding the wallet still holds for this open and reports the
    // failure to the caller waiting in open_done.
    if (never_stored) handle_event(entry, OpenFailed{entry.state.failure});
    if (crash_point_) crash_point_("store-refused");
}

void ChannelManager::send_own_update(Entry& entry) {
    if (!hooks_) return;
    // Set even when the hook returns no update; otherwise carry_out would ask for one again at
    // every step.
    entry.own_update_sent = true;
    auto update = hooks_->own_channel_update(entry.state, false);
    if (!update.empty()) (void)peers_.send(entry.state.peer, std::move(update));
}

// Settles an incoming HTLC that decide_incoming left held, once its outcome is known. The records
// passed in are written in the same save as the removal, so after a crash the store shows both or
// neither. An error means that nothing was sent.
Result<void> ChannelManager::settle_incoming(const UserChannelId& id, RemoveHtlc removal,
                                             std::vector<store::LightningPaymentRecord> payments,
                                             store::HtlcHolds holds) {
    Entry* entry = find(id);
    if (!entry) return fail("the channel " + hex::encode(id) + " is not running");
    auto settled = remove_htlc(entry->state, context_for(*entry), std::move(removal));
    if (!settled) return std::unexpected(settled.error());
    // Forced, whatever remove_htlc asked for: the caller's records must not be stored apart from
    // the state they describe.
    settled->persist = true;
    if (!carry_out(*entry, std::move(*settled), std::move(payments), std::move(holds))) {
        // Taken back whole: the caller settles it again from what the store holds.
        refresh_snapshot();
        return fail("could not store the settlement; nothing was sent");
    }
    refresh_snapshot();
    return {};
}

// Finds the channel a forward names, by its real id or by the alias we chose. Channels that are
// finished or not yet stored are passed over. The pointer refers to the live entry, so it must not
// be kept while channels change.
const ChannelState* ChannelManager::channel_by_scid(std::uint64_t scid) const {
    for (const auto& [_, entry] : channels_) {
        const ChannelState& s = entry.state;
        if (is_finished(s.phase) || !s.is_persisted_phase()) continue;
        // Never the alias the peer chose: a peer could pick another channel's id and take its forwards.
        if (s.short_channel_id == scid || s.local_alias == scid) return &s;
    }
    return nullptr;
}

const ChannelState* ChannelManager::channel_state(const UserChannelId& id) const {
    auto it = channels_.find(id);
    return it == channels_.end() ? nullptr : &it->second.state;
}

// The result says whether the update belongs to one of our channels with the sender, not whether
// it was kept: a wrong chain, a bad signature or an old timestamp also gives true. False leaves
// the update to the caller.
bool ChannelManager::on_peer_channel_update(const peer::PeerMessage& message, const wire::ChannelUpdate& update) {
    const std::uint64_t scid = update.short_channel_id;
    for (auto& [_, entry] : channels_) {
        const ChannelState& s = entry.state;
        if (s.peer != message.node_id || !s.is_persisted_phase()) continue;
        // The alias the peer chose is accepted here, unlike in channel_by_scid, since the line
        // above has already limited the search to the sender's own channels.
        if (s.short_channel_id != scid && s.local_alias != scid && s.remote_alias != scid) continue;
        const std::string id = hex::encode(s.channel_id);
        if (update.chain_hash != chain_hash_) {
            log("channel " + id + ": the peer's channel_update is for another chain; ignored");
            return true;
        }
        if (!gossip::channel_update_signed_by(update, s.peer)) {
            log("channel " + id + ": the peer's channel_update is not signed by the peer; ignored");
            return true;
        }
        // The peer's direction: from the peer towards us.
        if (node_id_ && (update.channel_flags & 1) != gossip::direction_bit(s.peer, *node_id_)) {
            log("channel " + id + ": the peer's channel_update is for our direction; ignored");
            return true;
        }
        auto earlier = store_.peer_channel_update(entry.state.user_channel_id);
        if (earlier && *earlier) {
            // The stored bytes begin with the two-byte message type that encode writes; decode
            // expects what comes after it.
            auto known = wire::ChannelUpdate::decode(crypto::ByteView(**earlier).subspan(2));
            if (known && known->timestamp >= update.timestamp) return true;  // only a newer one replaces it
        }
        auto bytes = update.encode();
        if (!bytes) return true;
        if (auto saved = store_.save_peer_channel_update(entry.state.user_channel_id, *bytes); !saved)
            log("channel " + id + ": could not keep the peer's channel_update: " + saved.error().message);
        else
            log("channel " + id + ": the peer's fee policy: " + std::to_string(update.fee_base_msat) + " msat + " +
                std::to_string(update.fee_proportional_millionths) + " ppm, " +
                std::to_string(update.cltv_expiry_delta) + " blocks");
        return true;
    }
    return false;
}

// Asks the hooks what to do with each HTLC received in this step and works the answer into the
// same outcome. A decision with a removal fulfils or fails the HTLC at once; without one the HTLC
// stays held until settle_incoming. Running before the save lets the HTLC and the decision about
// it be stored together.
void ChannelManager::decide_incoming(Entry& entry, Outcome& outcome,
                                     std::vector<store::LightningPaymentRecord>& payments, store::HtlcHolds& holds) {
    // Runs by index and reads the size afresh each round, because append() below can grow the
    // vector, which would invalidate iterators, and the events it adds are looked at too.
    for (std::size_t i = 0; i < outcome.events.size(); ++i) {
        const auto* received = std::get_if<HtlcReceived>(&outcome.events[i]);
        if (!received || !hooks_) continue;
        HtlcHooks::Decision decision;
        if (received->refusal)
            decision.removal = hooks_->refuse_incoming(entry.state, received->htlc, received->onion, *received->refusal);
        else
            decision = hooks_->decide_incoming(entry.state, received->htlc, received->onion, height_, holds);
        if (!decision.removal) {
            // Held: the forward or part is stored with the state that commits the HTLC.
            outcome.persist = true;
            holds.append(decision.holds);
            for (auto& record : decision.records) payments.push_back(std::move(record));
            continue;
        }
        // The id comes from the received HTLC, so a hook does not have to fill it in.
        decision.removal->id = received->htlc.id;
        holds.append(decision.holds);
        auto settled = remove_htlc(entry.state, context_for(entry), std::move(*decision.removal));
        if (!settled) {
            log("channel " + hex::encode(entry.state.channel_id) + ": cannot settle HTLC " +
                std::to_string(received->htlc.id) + ": " + settled.error().message);
            continue;
        }
        // `received` points into the vector append() may grow.
        outcome.append(std::move(*settled));
        for (auto& record : decision.records) payments.push_back(std::move(record));
    }
}

// Adds an HTLC of ours to a channel and returns its id. It is the counterpart of settle_incoming:
// the record and the new state are saved together, and after an error the HTLC was not sent.
Result<std::uint64_t> ChannelManager::offer_htlc(const UserChannelId& id, std::uint64_t amount_msat,
                                                 const crypto::Bytes32& payment_hash, std::uint32_t cltv_expiry,
                                                 const MakeOffer& make) {
    Entry* entry = find(id);
    if (!entry || !entry->state.is_usable()) return fail("the channel cannot carry a payment now");
    // The maker is given the id the HTLC is about to get, so that its record can name it. Nothing
    // else may add an HTLC to this channel between here and add_htlc, or the two would differ.
    auto offer = make(entry->state.next_htlc_id);
    if (!offer) return std::unexpected(offer.error());
    auto added = add_htlc(entry->state, context_for(*entry), amount_msat, payment_hash, cltv_expiry, offer->onion);
    if (!added) return std::unexpected(added.error());
    // The HTLC and its payment's record are stored together before the HTLC leaves.
    added->outcome.persist = true;
    // Exactly one of the two lists gets an entry: a forward is kept among the holds, a payment of
    // our own among the payment records.
    std::vector<store::LightningPaymentRecord> records;
    store::HtlcHolds holds;
    if (offer->forward)
        holds.forwards.push_back(*offer->forward);
    else
        records.push_back(offer->record);
    if (!carry_out(*entry, std::move(added->outcome), records, holds)) {
        refresh_snapshot();
        return fail("could not store the payment; nothing was sent");
    }
    refresh_snapshot();
    return added->id;
}

// Gives the first reason found why this channel has to be closed on the chain, or nothing. It
// closes nothing itself; refresh_snapshot shows the text as must_close_reason. Before the first
// known height it stays silent, as there is nothing to compare an expiry with.
std::optional<std::string> ChannelManager::expired_htlc(Entry& entry) {
    const ChannelState& s = entry.state;
    if (!s.is_persisted_phase() || height_ == 0) return std::nullopt;
    std::optional<std::string> reason;
    // While an update is signed on one side only, an HTLC can be in just one of the two
    // commitments, so both are searched.
    for (const Commitment* c : {&s.local, &s.remote}) {
        for (const auto& h : c->htlcs) {
            // BOLT 2: an offered HTLC still there once its expiry passed must be timed out on
            // the chain, or the peer could claim it after we gave up on it upstream.
            if (h.offerer != Party::Local || !offered_htlc_needs_chain(height_, h.cltv_expiry)) continue;
            const std::string why = "our HTLC " + std::to_string(h.id) + " of " + std::to_string(h.amount_msat) +
                                    " msat expired at block " + std::to_string(h.cltv_expiry) +
                                    " without the peer resolving it: the channel must be closed on the chain";
            // insert reports whether the id is new. That keeps the log to one line per HTLC,
            // though this runs at each snapshot and may meet the same HTLC in both commitments.
            if (entry.expired_htlcs_logged.insert(h.id).second)
                log("channel " + hex::encode(s.channel_id) + ": " + why);
            if (!reason) reason = why;
        }
    }
    // An HTLC we fulfilled that the peer does not remove must be taken on the chain with its
    // preimage before it expires, or the peer takes it back by timeout.
    for (const auto& u : s.updates) {
        const auto* removal = std::get_if<RemoveHtlc>(&u.body);
        if (u.proposer != Party::Local || !removal || removal->kind != Removal::Fulfill) continue;
        // Our own commitment is the one that counts: an HTLC still in it has not been removed by a
        // signature of the peer.
        for (const auto& h : s.local.htlcs) {
            if (h.offerer != Party::Remote || h.id != removal->id) continue;
            if (!fulfilled_htlc_needs_chain(height_, h.cltv_expiry)) continue;
            const std::string why = "the peer did not take our fulfilment of HTLC " + std::to_string(h.id) +
                                    " expiring at block " + std::to_string(h.cltv_expiry) +
                                    ": the channel must be closed on the chain to claim it";
            // The two sides number their HTLCs separately. Flipping the bits of the peer's ids
            // keeps them apart in the shared set, so our logged HTLC 3 does not silence the peer's
            // HTLC 3.
            if (entry.expired_htlcs_logged.insert(~h.id).second) log("channel " + hex::encode(s.channel_id) + ": " + why);
            if (!reason) reason = why;
        }
    }
    return reason;
}

// Carries out what a finished step asks for beyond messages: funding, broadcasts, logging and the
// answer to whoever called open. carry_out calls it after saving and sending. The funding branch
// runs the next step itself, through a nested carry_out.
void ChannelManager::handle_event(Entry& entry, const Event& event) {
    const std::string id = hex::encode(entry.state.channel_id);
    if (const auto* need = std::get_if<NeedFunding>(&event)) {
        auto funded = chain_.fund(need->script, need->amount_sat);
        if (!funded) {
            // Taken out of the entry before the nested step, so that an OpenFailed event there
            // cannot call it too. The caller then gets the wallet's own error, and gets it once.
            auto done = std::move(entry.open_done);
            entry.open_done = nullptr;
            carry_out(entry, funding_failed(entry.state, "the funder could not fund the channel"));
            if (done) done(std::unexpected(funded.error()));
            return;
        }
        // Noted before the nested step: if that step fails the open, the OpenFailed branch needs
        // the txid to give the coins back to the wallet.
        entry.reserved_funding = funded->tx.txid();
        carry_out(entry, funding_ready(entry.state, context_for(entry), funded->tx, funded->output_index));
    } else if (const auto* broadcast = std::get_if<BroadcastTx>(&event)) {
        auto tx = bitcoin::Transaction::parse(broadcast->tx);
        if (!tx) {
            log("channel " + id + ": cannot read our own transaction: " + tx.error().message);
            return;
        }
        const bool funding = broadcast->kind == TxKind::Funding;
        if (crash_point_) crash_point_(funding ? "before-broadcast:funding" : "before-broadcast:closing");
        // A failed broadcast is logged and does not undo the step, because poll_chain sends the
        // transaction again while it is not in a block.
        if (auto sent = chain_.broadcast(*tx, funding); !sent)
            log("channel " + id + ": broadcast failed (tried again later): " + sent.error().message);
        chain_.wallet_changed();
        if (funding) {
            // From now on the coins are not released, even if the broadcast failed, since the
            // transaction may still reach the chain at a later try.
            entry.reserved_funding.reset();
            // The exchange empties the callback before it is called, so it cannot run twice.
            if (entry.open_done) std::exchange(entry.open_done, nullptr)(entry.state.user_channel_id);
        }
    } else if (const auto* failed = std::get_if<OpenFailed>(&event)) {
        log("channel " + id + ": open failed: " + failed->reason);
        if (entry.reserved_funding) chain_.release_funding(*std::exchange(entry.reserved_funding, std::nullopt));
        if (entry.open_done) std::exchange(entry.open_done, nullptr)(fail(failed->reason));
    } else if (std::holds_alternative<ChannelOpened>(event)) {
        log("channel " + id + ": ready");
    } else if (const auto* failure = std::get_if<ChannelFailed>(&event)) {
        log("channel " + id + ": failed: " + failure->reason);
    } else if (std::holds_alternative<ChannelClosed>(event)) {
        log("channel " + id + ": closed");
        chain_.wallet_changed();
    } else if (const auto* fulfilled = std::get_if<HtlcFulfilled>(&event)) {
        log("channel " + id + ": our HTLC " + std::to_string(fulfilled->id) + " was fulfilled");
    } else if (const auto* htlc_failed = std::get_if<HtlcFailed>(&event)) {
        log("channel " + id + ": our HTLC " + std::to_string(htlc_failed->id) + " failed");
    }
}

// Starts a channel of ours and returns its id once the first step has run, long before the channel
// can be used. An error returned from here means that `done` is never called; after that point
// success or failure is reported through `done`, which may already happen inside the carry_out
// below.
Result<UserChannelId> ChannelManager::open(const crypto::PublicKey& peer, std::uint64_t funding_sat,
                                           std::uint64_t push_msat, bool announce, OpenDone done) {
    auto connection = peers_.find(peer);
    if (!connection) return fail("the peer is not connected");
    auto index = next_key_index();
    if (!index) return fail("no channel keys left");
    auto keys = key_root_.channel(*index);
    if (!keys) return std::unexpected(keys.error());
    auto close_script = take_close_script();
    if (!close_script) return std::unexpected(close_script.error());
    refresh_feerate();

    OpenRequest request;
    request.temporary_channel_id = random_value<ChannelId>();
    request.user_channel_id = random_value<UserChannelId>();
    request.peer = peer;
    request.chain_hash = chain_hash_;
    request.funding_sat = funding_sat;
    request.push_msat = push_msat;
    request.announce = announce;
    request.format = connection->negotiated.offers(wire::Feature::Anchors) ? CommitmentFormat::Anchors
                                                                          : CommitmentFormat::StaticRemoteKey;
    // Peers that do not know option_scid_alias refuse a channel_type that names it.
    request.scid_alias = !announce && connection->negotiated.offers(wire::Feature::ScidAlias);
    request.local_alias = random_alias();
    request.close_script = *close_script;
    // Built before there is a channel state, because context_for reads the keys from the entry.
    Entry entry{{}, std::move(*keys), std::move(done), {}, {}, {}, {}, {}, false, false, false, false, {}, {}, false};
    auto opened = open_channel(request, context_for(entry));
    if (!opened) {
        // The open never left the node, so no peer has been told this script and the next channel
        // can take it.
        spare_close_scripts_.push_back(std::move(request.close_script));
        return std::unexpected(opened.error());
    }
    entry.state = std::move(opened->first);
    auto [it, _] = channels_.emplace(request.user_channel_id, std::move(entry));
    log("channel " + hex::encode(request.temporary_channel_id) + ": opening " + std::to_string(funding_sat) +
        " sat to " + hex::encode(peer.bytes()));
    // The result is not needed: after a refused save go_back_to_stored has already reported the
    // failure through open_done.
    carry_out(it->second, std::move(opened->second));
    refresh_snapshot();
    return request.user_channel_id;
}

// Calls off an open its caller no longer waits for. An unknown id, or an open that has gone too
// far, is left alone without an error.
void ChannelManager::abandon_open(const UserChannelId& id, const std::string& reason) {
    Entry* entry = find(id);
    // Until funding_signed the funding is not out: the open can still be called off.
    if (!entry || (entry->state.is_persisted_phase() && entry->state.phase != Phase::FundingCreatedSent)) return;
    // Cleared first, so that the failure this step reports does not call back someone who has
    // given up.
    entry->open_done = nullptr;
    carry_out(*entry, fail_channel(entry->state, reason));
    drop_finished();
    refresh_snapshot();
}

// Answers a peer's request for a channel. The checks that take nothing come first: the id in use,
// the limits on unconfirmed channels, the connection and the height. Then come a key index, the
// machine's own checks and last a wallet script. A refusal sends an error naming the temporary id
// and leaves no entry behind.
void ChannelManager::accept_open(const peer::PeerMessage& message, const wire::OpenChannel& open) {
    const auto refuse = [&](const std::string& why) {
        log("refused a channel from " + hex::encode(message.node_id.bytes()) + ": " + why);
        wire::ErrorMessage error;
        error.channel_id = open.temporary_channel_id;
        error.data.assign(why.begin(), why.end());
        // Goes to the connection the open came on, so a peer that has reconnected since does not
        // get it on the new one.
        if (auto bytes = error.encode()) (void)peers_.send(message.node_id, std::move(*bytes), message.connection);
    };
    if (find(open.temporary_channel_id, message.node_id)) return refuse("temporary_channel_id already in use");
    std::size_t from_peer = 0, unconfirmed = 0;
    bool peer_has_confirmed = false;
    for (const auto& [_, other] : channels_) {
        const ChannelState& s = other.state;
        const bool same_peer = s.peer == message.node_id;
        if (same_peer && !is_finished(s.phase) && (s.funding_confirmations > 0 || s.short_channel_id))
            peer_has_confirmed = true;
        // Channels that are not inbound or are already confirmed do not count against the limits.
        // A confirmed one with the same peer has been noted above, and unconfirmed_inbound_refusal
        // takes that into account.
        if (!is_unconfirmed_inbound(s)) continue;
        ++unconfirmed;
        if (same_peer) ++from_peer;
    }
    if (auto full = unconfirmed_inbound_refusal(from_peer, unconfirmed, peer_has_confirmed)) return refuse(*full);
    auto connection = peers_.find(message.node_id);
    // The funding timeout counts from the tip at the open: without one it would end at once.
    if (!connection || height_ == 0) return refuse("cannot take a channel now");
    // A refused open takes no key index and no wallet script: both are given out only once the
    // open is accepted.
    const auto key_index_before = highest_key_index_;
    auto index = next_key_index();
    if (!index) return refuse("cannot take a channel now");
    auto keys = key_root_.channel(*index);
    if (!keys) {
        highest_key_index_ = key_index_before;
        return refuse("cannot take a channel now");
    }

    InboundOpen inbound;
    inbound.user_channel_id = random_value<UserChannelId>();
    inbound.peer = message.node_id;
    inbound.chain_hash = chain_hash_;
    inbound.both_offer_anchors = connection->negotiated.offers(wire::Feature::Anchors);
    inbound.local_alias = random_alias();
    Entry entry{{}, std::move(*keys), {}, {}, {}, {}, {}, {}, false, false, false, false, {}, {}, false};
    auto accepted = accept_channel(open, inbound, context_for(entry));
    if (!accepted) {
        highest_key_index_ = key_index_before;
        return refuse(accepted.error().message);
    }
    auto close_script = take_close_script();
    if (!close_script) {
        highest_key_index_ = key_index_before;
        log("no wallet script for a channel's close: " + close_script.error().message);
        return refuse("cannot take a channel now");
    }
    // Set after the state was accepted but before carry_out, so that whatever is stored for the
    // channel already has its closing script.
    accepted->first.shutdown.local_script = std::move(*close_script);
    entry.state = std::move(accepted->first);
    auto [it, _] = channels_.emplace(inbound.user_channel_id, std::move(entry));
    log("channel " + hex::encode(open.temporary_channel_id) + ": accepting " + std::to_string(open.funding_satoshis) +
        " sat from " + hex::encode(message.node_id.bytes()));
    carry_out(it->second, std::move(accepted->second));
}

// Id and peer must belong together, so a mistaken pair closes nothing. The feerate is refreshed
// first, so that the context handed to request_close carries a current one.
Result<void> ChannelManager::close(const UserChannelId& id, const crypto::PublicKey& peer) {
    Entry* entry = find(id);
    if (!entry || entry->state.peer != peer || is_finished(entry->state.phase))
        return fail("unknown channel " + hex::encode(id) + " with peer " + hex::encode(peer.bytes()));
    refresh_feerate();
    auto out = request_close(entry->state, context_for(*entry));
    if (!out) return std::unexpected(out.error());
    carry_out(*entry, std::move(*out));
    refresh_snapshot();
    return {};
}

// Sends a decoded message to the entries it concerns. open_channel is handled apart, as no entry
// exists for it yet. The rest are matched by sender and channel id, and announcement_signatures
// bypass the state machine. Finished channels are dropped after the loop, where no reference to
// them is in use.
void ChannelManager::on_message(const peer::PeerMessage& message) {
    auto decoded = wire::decode_message(message.bytes);
    if (!decoded) return;  // the peer layer already refused what does not decode
    if (const auto* open = std::get_if<wire::OpenChannel>(&*decoded)) {
        accept_open(message, *open);
        refresh_snapshot();
        return;
    }
    const crypto::Bytes32* id = channel_id_of(*decoded);
    if (!id) return;
    // An error with an all-zero channel id is meant for every channel with its sender.
    const bool to_all = std::holds_alternative<wire::ErrorMessage>(*decoded) &&
                        std::all_of(id->begin(), id->end(), [](std::uint8_t b) { return b == 0; });
    bool known = false;
    const auto* signatures = std::get_if<wire::AnnouncementSignatures>(&*decoded);
    for (auto& [_, entry] : channels_) {
        if (entry.state.peer != message.node_id || (!to_all && entry.state.channel_id != *id)) continue;
        known = true;
        // Comes after `known` is set, so the peer is not told that the channel is unknown while we
        // wait for it to reconnect.
        if (entry.store_refused) continue;
        if (signatures) {
            on_announcement_signatures(entry, *signatures);
        } else {
            carry_out(entry, channel::on_message(entry.state, context_for(entry), *decoded));
            advance_announcement(entry);  // a reestablished channel sends ours again
        }
    }
    // An error for an unknown channel is not answered with another one, or two nodes could go on
    // sending errors to each other.
    if (!known && !std::holds_alternative<wire::ErrorMessage>(*decoded)) {
        const std::string why = "unknown channel " + hex::encode(*id);
        wire::ErrorMessage error;
        error.channel_id = *id;
        error.data.assign(why.begin(), why.end());
        if (auto bytes = error.encode()) (void)peers_.send(message.node_id, std::move(*bytes), message.connection);
    }
    drop_finished();
    refresh_snapshot();
}

// Clears what belonged to the old connection before the machine's step: our announcement
// signatures may be sent again, and an entry set aside by a refused save takes messages once more.
void ChannelManager::on_connected(const peer::PeerConnected& event) {
    for (auto& [_, entry] : channels_) {
        if (entry.state.peer != event.node_id) continue;
        entry.announcement_sent = false;
        entry.store_refused = false;
        carry_out(entry, channel::on_connected(entry.state, context_for(entry)));
    }
    refresh_snapshot();
}

void ChannelManager::on_disconnected(const peer::PeerDisconnected& event) {
    for (auto& [_, entry] : channels_)
        if (entry.state.peer == event.node_id) {
            // The next connection gets our channel_update afresh, as the peer may have missed the
            // last one.
            entry.own_update_sent = false;
            carry_out(entry, channel::on_disconnected(entry.state));
        }
    drop_finished();
    refresh_snapshot();
}

// One look at the chain for all channels. The height and feerates come first, because the contexts
// below are built from them; if the tip cannot be read, the old height stays. Each channel then
// goes through funding depth, cooperative close, announcement and the steps that depend on the
// block height, and each step works on the state the one before it left.
void ChannelManager::poll_chain() {
    if (auto tip = chain_.tip_height()) height_ = *tip;
    refresh_feerate();
    for (auto& [_, entry] : channels_) {
        ChannelState& s = entry.state;
        const Context ctx = context_for(entry);
        const bool funded = s.phase == Phase::AwaitingReady || s.phase == Phase::Normal || s.phase == Phase::Negotiating;
        // A channel waiting to become ready is asked about at any depth. In the other two phases
        // the question stops at depth_of_interest, which saves a chain query per channel and poll.
        if (funded && (s.phase == Phase::AwaitingReady || s.funding_confirmations < depth_of_interest(s))) {
            const auto script = funding_output_script(s, *entry.keys);
            auto depth = chain_.output_depth(s.funding_outpoint.txid, s.funding_outpoint.index, script, s.funding_sat);
            if (!depth) {
                log("channel " + hex::encode(s.channel_id) + ": " + depth.error().message);
            } else if (depth->wrong_output) {
                // Nothing spending that outpoint can be ours: forgotten, never closed on the chain.
                carry_out(entry, forget_unfunded(s, "the funding transaction does not pay the channel: " +
                                                        *depth->wrong_output));
            } else if (!depth->confirmations) {
                // No confirmations yet: the funder holds the transaction and sends it again in
                // case it was lost. The other side has nothing to send.
                if (s.is_funder && !s.funding_tx.empty()) {
                    if (auto tx = bitcoin::Transaction::parse(s.funding_tx)) (void)chain_.broadcast(*tx, true);
                }
            } else {
                carry_out(entry, on_funding_depth(s, ctx, *depth->confirmations, depth->short_channel_id));
            }
        }
        if (s.phase == Phase::Closing) {
            auto tx = bitcoin::Transaction::parse(s.shutdown.closing_tx);
            if (tx) {
                auto depth = chain_.tx_depth(tx->txid());
                // At least one confirmation ends the cooperative close. Without any, the
                // transaction is sent again below. If the lookup itself failed, nothing is done
                // until the next poll.
                if (depth && depth->confirmations && *depth->confirmations >= 1) {
                    // Watched on as a close on the chain until it is irrevocable.
                    s.onchain = cooperative_close(*tx, *depth->confirmations);
                    // The close was put into the state just before, so a save made by this step
                    // includes it.
                    carry_out(entry, on_closing_confirmed(s));
                } else if (depth && !depth->confirmations) {
                    (void)chain_.broadcast(*tx, false);
                }
            }
        }
        advance_announcement(entry);
        watch_onchain(entry);
        // These three come last, so that they see a funding or a close confirmed in this same
        // poll.
        carry_out(entry, on_block(s, ctx));
        carry_out(entry, drop_unsigned_offers(s, height_));
        carry_out(entry, update_fee_if_needed(s, ctx));
        // Ours closed: out of the graph at once, not at the next look for spent fundings.
        if (announcer_ && s.short_channel_id && !entry.closed_reported && (s.onchain || s.phase == Phase::Closed)) {
            // Set so that the announcer hears of the close once and not again at each poll.
            entry.closed_reported = true;
            announcer_->closed(*s.short_channel_id);
        }
    }
    drop_finished();
    refresh_snapshot();
}

// The gate for everything below: announced_channel reads the short channel id and its callers use
// announcer_ and the keys without testing them, so they must ask here first.
bool ChannelManager::may_announce(const Entry& entry) const {
    const ChannelState& s = entry.state;
    return announcer_ && s.announce && s.phase == Phase::Normal && s.short_channel_id && entry.keys &&
           s.funding_confirmations >= OUR_MINIMUM_DEPTH_ANNOUNCED;
}

namespace {

// Both the digest we sign and the check of the peer's signatures are made from this description.
// Building it in one place keeps them about the same announcement. The short channel id must be
// set.
gossip::AnnouncedChannel announced_channel(const ChannelState& s, const ChannelKeys& keys, const crypto::Bytes32& chain,
                                           const crypto::PublicKey& our_node) {
    return {chain, *s.short_channel_id, our_node, s.peer, keys.basepoints().funding_pubkey,
            s.remote_basepoints.funding_pubkey};
}

gossip::EndSignatures end_signatures(const AnnouncementSignaturePair& pair) { return {pair.node, pair.bitcoin}; }

}  // namespace

// Gives the encoded message, or nothing while we have no signatures or the channel is not
// reestablished on a live connection. The short channel id can be read without a test, because
// advance_announcement makes the signatures after may_announce has found one.
std::optional<std::vector<std::uint8_t>> ChannelManager::our_announcement_signatures(const Entry& entry) const {
    const ChannelState& s = entry.state;
    if (!s.local_announcement || !s.reestablished || !s.peer_connected) return std::nullopt;
    wire::AnnouncementSignatures m;
    m.channel_id = s.channel_id;
    m.short_channel_id = *s.short_channel_id;
    m.node_signature = s.local_announcement->node;
    m.bitcoin_signature = s.local_announcement->bitcoin;
    auto bytes = m.encode();
    if (!bytes) return std::nullopt;
    return std::optional<std::vector<std::uint8_t>>{std::move(*bytes)};
}

void ChannelManager::send_our_announcement_signatures(Entry& entry) {
    if (auto bytes = our_announcement_signatures(entry)) {
        (void)peers_.send(entry.state.peer, std::move(*bytes));
        // Set only when a message could be made, so that a later call tries again.
        entry.announcement_sent = true;
    }
}

// Takes the announcement as far as it can go now: make and store our signatures, use any the peer
// sent early, send ours, and with both pairs in hand pass the whole to the announcer. Each stage
// tests what is already done, so it can be called after every message and every poll.
void ChannelManager::advance_announcement(Entry& entry) {
    if (!may_announce(entry)) return;
    ChannelState& s = entry.state;
    const auto channel = announced_channel(s, *entry.keys, chain_hash_, announcer_->node_id());
    if (!s.local_announcement) {
        auto digest = gossip::announcement_digest(channel);
        if (!digest) return log("channel " + hex::encode(s.channel_id) + ": " + digest.error().message);
        s.local_announcement = AnnouncementSignaturePair{announcer_->sign_with_node_key(*digest),
                                                         entry.keys->funding_key().sign(*digest)};
        // Stored before they go out: after a crash the same signatures are sent again.
        Outcome out;
        out.persist = true;
        auto message = our_announcement_signatures(entry);
        if (message) out.messages.push_back(std::move(*message));
        // After a refused save the state is back to its stored copy, without our new signatures; a
        // later call makes them again.
        if (!carry_out(entry, std::move(out))) return;
        entry.announcement_sent = message.has_value();
    }
    if (!s.remote_announcement && entry.early_announcement) {
        // Taken out before it is used, so that signatures that fail the check are not tried again
        // at each call.
        const auto early = *std::exchange(entry.early_announcement, std::nullopt);
        return on_announcement_signatures(entry, early);
    }
    if (!s.remote_announcement && !entry.announcement_sent) send_our_announcement_signatures(entry);
    if (!s.remote_announcement || entry.announced) return;
    auto whole = gossip::signed_announcement(channel, end_signatures(*s.local_announcement),
                                             end_signatures(*s.remote_announcement));
    if (!whole) return log("channel " + hex::encode(s.channel_id) + ": " + whole.error().message);
    // Not part of the channel's state: a channel loaded from the store starts with false and is
    // passed to the announcer once more.
    entry.announced = true;
    log("channel " + hex::encode(s.channel_id) + " announced");
    announcer_->announced(s, std::move(*whole), hooks_ ? hooks_->own_channel_update(s, false) : std::vector<std::uint8_t>{});
}

// Takes the peer's half of the announcement. For a private channel it is ignored; if it arrives
// too early the latest one is kept for advance_announcement. Signatures that fail the check are
// logged and dropped, and the channel itself carries on.
void ChannelManager::on_announcement_signatures(Entry& entry, const wire::AnnouncementSignatures& theirs) {
    ChannelState& s = entry.state;
    if (!s.announce) return log("channel " + hex::encode(s.channel_id) + ": announcement_signatures for a private channel ignored");
    if (!may_announce(entry)) {
        entry.early_announcement = theirs;  // checked once our side has the funding as deep
        return;
    }
    const auto channel = announced_channel(s, *entry.keys, chain_hash_, announcer_->node_id());
    auto checked = gossip::check_their_signatures(channel, theirs);
    if (!checked) return log("channel " + hex::encode(s.channel_id) + ": " + checked.error().message);
    // The peer sends its signatures until it has ours: it may lack them after a reconnection.
    if (!entry.announcement_sent || s.remote_announcement) send_our_announcement_signatures(entry);
    // Stored before the announcement is built, so that after a restart the peer's half is still
    // there. A repeat from the peer does not replace it.
    if (!s.remote_announcement) {
        s.remote_announcement = AnnouncementSignaturePair{checked->node_signature, checked->bitcoin_signature};
        Outcome out;
        out.persist = true;
        if (!carry_out(entry, std::move(out))) return;
    }
    advance_announcement(entry);
}

// Rebuilds the list that other callers see from the live entries, leaving out finished channels.
// It has to run after a change, or list and the totals go on showing the old state.
void ChannelManager::refresh_snapshot() {
    std::vector<ChannelDetails> list;
    for (auto& [_, entry] : channels_) {
        const ChannelState& s = entry.state;
        if (is_finished(s.phase)) continue;
        ChannelDetails d;
        d.channel_id = s.channel_id;
        d.user_channel_id = s.user_channel_id;
        d.counterparty_node_id = s.peer;
        // Before this phase there is no funding outpoint to show, so the fields keep their
        // defaults; the balance below is reported as 0 for the same reason.
        if (s.is_persisted_phase()) {
            d.funding_txid = bitcoin::hash_to_hex(s.funding_outpoint.txid);
            d.funding_vout = s.funding_outpoint.index;
        }
        d.channel_type = s.format == CommitmentFormat::Anchors ? "anchors_zero_fee_htlc_tx" : "static_remotekey";
        d.channel_value_sats = s.funding_sat;
        const auto cap = capacity(s);
        d.outbound_capacity_msat = cap.outbound_msat;
        d.inbound_capacity_msat = cap.inbound_msat;
        d.balance_msat = s.is_persisted_phase() ? s.local.local_msat : 0;
        d.feerate_per_kw = s.local.feerate_per_kw;
        if (s.is_persisted_phase()) {
            d.confirmations = s.funding_confirmations;
            d.penalty_window_blocks = s.local_params.to_self_delay;
        }
        d.confirmations_required = s.minimum_depth;
        d.is_outbound = s.is_funder;
        d.is_channel_ready = s.ready_sent && s.ready_received;
        d.is_usable = s.is_usable();
        d.is_announced = s.announce;
        d.short_channel_id = s.short_channel_id;
        d.inbound_scid_alias = s.remote_alias;
        d.outbound_scid_alias = s.local_alias;
        d.state = state_name(s);
        if (!s.failure.empty()) d.failure = s.failure;
        // Also writes the log line for a newly expired HTLC, which is why the entry is not const
        // here.
        d.must_close_reason = expired_htlc(entry);
        if (s.onchain) {
            d.claimable_on_close_sats = claimable_sats(*s.onchain);
            d.closing_wait = onchain_wait(*s.onchain, height_);
            d.closing = describe(*d.closing_wait);
        }
        list.push_back(std::move(d));
    }
    // The list is complete before the lock is taken, so readers wait for no more than a move and
    // never see half of it.
    std::lock_guard lock(snapshot_mutex_);
    snapshot_ = std::move(list);
}

std::vector<ChannelDetails> ChannelManager::list() const {
    std::lock_guard lock(snapshot_mutex_);
    return snapshot_;
}

// Counts the channels whose balance is still held in a commitment. One that is opening has none
// yet, and once a closing transaction is out the amount no longer counts here;
// claimable_on_close_sats adds up what a close on the chain leaves to take.
std::uint64_t ChannelManager::lightning_balance_msat() const {
    std::lock_guard lock(snapshot_mutex_);
    std::uint64_t total = 0;
    for (const auto& d : snapshot_)
        if (d.state == "awaiting_confirmation" || d.state == "ready" || d.state == "closing") total += d.balance_msat;
    return total;
}

std::uint64_t ChannelManager::claimable_on_close_sats() const {
    std::lock_guard lock(snapshot_mutex_);
    std::uint64_t total = 0;
    for (const auto& d : snapshot_) total += d.claimable_on_close_sats;
    return total;
}

// A channel counts while its state is "closing", but no longer once its cooperative closing
// transaction has been broadcast. An open that is still under way does not count either.
std::size_t ChannelManager::anchor_channel_count() const {
    std::lock_guard lock(snapshot_mutex_);
    std::size_t count = 0;
    for (const auto& d : snapshot_)
        if (d.channel_type == "anchors_zero_fee_htlc_tx" && d.state != "opening" && d.state != "closing_broadcast")
            ++count;
    return count;
}

}  // namespace ln::channel
