// Helpers the channel transitions share: queuing messages, failing a channel.
#pragma once

#include "channel/channel_machine.hpp"

#include <string>

namespace ln::channel::detail {

//! Queues `message`; a message that cannot be encoded (never for the values we build) fails the
//! channel instead of being dropped silently.
template <class M>
void send(ChannelState& state, Outcome& out, const M& message);

//! The peer broke the protocol (or we cannot go on): an `error` naming `reason`, the channel
//! marked failed (or, before it existed on the chain, forgotten).
Outcome fail_with(ChannelState& state, const std::string& reason);

//! The encoded error for `channel_id`.
std::vector<std::uint8_t> error_message(const ChannelId& channel_id, const std::string& reason);

template <class M>
void send(ChannelState& state, Outcome& out, const M& message) {
    auto bytes = message.encode();
    if (!bytes) {
        out.append(fail_with(state, "cannot encode message " + std::to_string(M::TYPE) + ": " +
                                        bytes.error().message));
        return;
    }
    out.messages.push_back(std::move(*bytes));
}

//! The message that proposes `update` to the peer.
void send_update(ChannelState& state, Outcome& out, const UpdateBody& update);
//! The commitment fee the funder pays on `commitment` as `holder` builds it (untrimmed HTLCs
//! included), and what the funder's balance must cover with anchors.
std::uint64_t funder_fee_msat(const ChannelState& state, const Commitment& commitment, Party holder);

//! The next commitment of `holder` from its current one and the updates that go into it now;
//! fails when an update takes more than a balance holds (never for updates checked on arrival).
Result<Commitment> next_commitment(const ChannelState& state, Party holder);
//! True when an update sits in the log that the peer's next commitment would take.
bool has_changes_for_remote(const ChannelState& state);
//! Signs the peer's next commitment when there is something to sign and we may (connected,
//! reestablished, not waiting for a revocation).
void maybe_send_commitment(ChannelState& state, const Context& ctx, Outcome& out);
//! Sends shutdown once allowed, and starts the closing negotiation once both sides are clean.
void advance_shutdown(ChannelState& state, const Context& ctx, Outcome& out);
//! Our closing_signed for `fee_sat`.
void send_closing_signed(ChannelState& state, const Context& ctx, Outcome& out, std::uint64_t fee_sat);
//! The channel_ready we send (with our second point and our alias).
void send_channel_ready(ChannelState& state, const Context& ctx, Outcome& out);
//! Records that channel_ready went both ways.
void become_normal_if_ready(ChannelState& state, Outcome& out);

}  // namespace ln::channel::detail
