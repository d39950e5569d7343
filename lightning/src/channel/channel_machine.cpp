/*
 * Offers each peer message to the handler groups and decides how a channel ends when either side
 * reports an error. Errors, warnings and channels already in a final phase are dealt with first;
 * the rest goes to four groups in turn, and a message that none of them claims fails the channel.
 * The state changes in place, while messages and events gather in an Outcome for the caller to
 * carry out.
 */
#include "channel/channel_machine.hpp"

#include "channel/machine_support.hpp"

namespace ln::channel {

// Each group of messages has its own file; these find the group a message belongs to.
Outcome on_establish_message(ChannelState& s, const Context& ctx, const wire::Message& message, bool& handled);
Outcome on_dance_message(ChannelState& s, const Context& ctx, const wire::Message& message, bool& handled);
Outcome on_closing_message(ChannelState& s, const Context& ctx, const wire::Message& message, bool& handled);
Outcome on_reestablish_message(ChannelState& s, const Context& ctx, const wire::Message& message, bool& handled);

void Outcome::emit(Event event) { events.push_back(std::move(event)); }

void Outcome::append(Outcome other) {
    // Once either step asks for storage the merged outcome does too; the other's messages and
    // events follow ours, keeping the send order.
    persist = persist || other.persist;
    for (auto& m : other.messages) messages.push_back(std::move(m));
    for (auto& e : other.events) events.push_back(std::move(e));
    for (auto& c : other.revoked) revoked.push_back(std::move(c));
}

namespace {

std::string printable(const std::vector<std::uint8_t>& data) {
    std::string text;
    // Keeps 0x20 to 0x7e, so a newline or each byte of a UTF-8 letter becomes '?'.
    for (auto byte : data) text += (byte >= 0x20 && byte < 0x7f) ? static_cast<char>(byte) : '?';
    // Every character is one byte by now, so the cut splits none: 300 stay whole, 301 become 300
    // and the ellipsis.
    if (text.size() > 300) text = text.substr(0, 300) + "…";
    return text;
}

bool is_final(Phase phase) {
    return phase == Phase::Closed || phase == Phase::Failed || phase == Phase::DataLoss || phase == Phase::Forgotten ||
           phase == Phase::OnChain;
}

}  // namespace

namespace detail {

std::vector<std::uint8_t> error_message(const ChannelId& channel_id, const std::string& reason) {
    wire::ErrorMessage error;
    error.channel_id = channel_id;
    error.data.assign(reason.begin(), reason.end());
    auto bytes = error.encode();
    return bytes ? std::move(*bytes) : std::vector<std::uint8_t>{};
}

Outcome fail_with(ChannelState& s, const std::string& reason) {
    Outcome out;
    // A second failure changes nothing: the first reason stays and no further error is sent.
    // go_onchain relies on this for a channel already Failed and sets persist itself.
    if (is_final(s.phase)) return out;
    out.messages.push_back(error_message(s.channel_id, reason));
    s.failure = reason;
    if (!s.is_persisted_phase() || s.phase == Phase::FundingCreatedSent) {
        // The funding never reached the chain: nothing to close, only to forget.
        s.phase = Phase::Forgotten;
        out.persist = true;
        out.emit(OpenFailed{reason});
        return out;
    }
    s.phase = Phase::Failed;
    out.persist = true;
    out.emit(ChannelFailed{reason});
    return out;
}

}  // namespace detail

Outcome fail_channel(ChannelState& s, const std::string& reason) { return detail::fail_with(s, reason); }

Outcome on_message(ChannelState& s, const Context& ctx, const wire::Message& message) {
    // Tested before the Closing filter below, so an error still counts in that phase. It gets no
    // error in reply, unlike fail_with.
    if (const auto* error = std::get_if<wire::ErrorMessage>(&message)) {
        Outcome out;
        if (is_final(s.phase)) return out;
        const std::string said = printable(error->data);
        s.failure = "the peer sent an error: " + said;
        if (!s.is_persisted_phase() || s.phase == Phase::FundingCreatedSent) {
            s.phase = Phase::Forgotten;
            s.failure = "the peer refused the channel: " + said;
            out.emit(OpenFailed{s.failure});
        } else {
            s.phase = Phase::Failed;
            out.emit(ChannelFailed{s.failure});
        }
        out.persist = true;
        return out;
    }
    if (std::holds_alternative<wire::WarningMessage>(message)) return {};  // logged by the peer layer
    if (is_final(s.phase)) return {};
    // With the closing transaction agreed, only a reconnection matters: it resends our part.
    if (s.phase == Phase::Closing && !std::holds_alternative<wire::ChannelReestablish>(message)) return {};

    bool handled = false;
    for (auto* group : {on_establish_message, on_dance_message, on_closing_message, on_reestablish_message}) {
        // An outcome returned without setting handled is dropped, so a group must leave the state
        // alone unless it claims the message.
        Outcome out = group(s, ctx, message, handled);
        if (handled) return out;
    }
    return detail::fail_with(s, "unexpected message for a channel");
}

}  // namespace ln::channel
