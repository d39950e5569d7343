// An open channel fed a random story: the funder's fee proposals, HTLCs offered either way and
// settled (fulfilled or failed), deliveries either way, lost connections, restarts from the
// store, closes, messages made of the fuzzer's own bytes thrown at the fundee, and a hostile peer's
// well-formed updates: HTLCs of any amount (far beyond the sender's balance, or dust) and fee
// updates of any feerate, met with any fee estimate (unknown too). Whatever happens: no crash; a
// side that has not failed keeps balances that add up, can build both next commitments from its
// log (no balance below zero), and a state that survives its stored form; a failed side's
// commitments still add up; and when nothing is in flight the two sides agree.
#include "../lightning/tests/channel/channel_pair.hpp"

#include "channel/machine_support.hpp"

#include <cstddef>
#include <cstdint>
#include <array>
#include <span>

namespace {

using namespace ln::channel;
using namespace ln::channel::test;

[[noreturn]] void broken(const std::string&) { __builtin_trap(); }

// Preimages are the sha256 of the HTLC's amount: whoever receives an HTLC can fulfil it.
ln::crypto::Bytes32 preimage_of(std::uint64_t amount) {
    std::array<std::uint8_t, 8> bytes{};
    for (int i = 0; i < 8; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(amount >> (8 * i));
    return ln::crypto::sha256(bytes);
}

void offer(Peer& payer, std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 3) return;
    const std::uint64_t amount = 1 + (std::uint64_t{bytes[0]} << 16 | bytes[1] << 8 | bytes[2]) * 64;
    const std::vector<std::uint8_t> onion(ONION_PACKET_SIZE, 0x42);
    auto added = add_htlc(payer.state, payer.ctx(), amount, ln::crypto::sha256(preimage_of(amount)), 700, onion);
    if (added) payer.apply(std::move(added->outcome));
}

// Settles every HTLC the side has been given so far: fulfils, or fails when `fail` says so.
void settle_received(Peer& side, bool fail) {
    for (const auto& event : side.events) {
        const auto* received = std::get_if<HtlcReceived>(&event);
        if (!received) continue;
        RemoveHtlc removal;
        removal.id = received->htlc.id;
        removal.kind = fail ? Removal::Fail : Removal::Fulfill;
        removal.preimage = preimage_of(received->htlc.amount_msat);
        if (auto out = remove_htlc(side.state, side.ctx(), removal)) side.apply(std::move(*out));
    }
}

// What a hostile peer sends `to`: an update_add_htlc with the next id and any amount, or an
// update_fee of any feerate, as if from the other side.
void hostile_update(Peer& to, bool add, std::span<const std::uint8_t> bytes) {
    std::uint64_t value = 0;
    for (auto b : bytes) value = value << 8 | b;
    ln::wire::Message message;
    if (add) {
        ln::wire::UpdateAddHtlc m;
        m.channel_id = to.state.channel_id;
        m.id = to.state.next_remote_htlc_id;
        m.amount_msat = value;
        m.payment_hash = ln::crypto::sha256(preimage_of(value));
        m.cltv_expiry = 700;
        m.onion_routing_packet.fill(0x42);
        message = m;
    } else {
        ln::wire::UpdateFee m;
        m.channel_id = to.state.channel_id;
        m.feerate_per_kw = static_cast<std::uint32_t>(value);
        message = m;
    }
    to.apply(on_message(to.state, to.ctx(), message));
}

bool still_running(const Peer& p) {
    return p.state.phase == Phase::Normal || p.state.phase == Phase::Negotiating;
}

void check_side(const Peer& p) {
    // Failing never touches what both sides signed.
    if (p.state.phase == Phase::Failed &&
        (!adds_up(p.state.local, p.state.funding_sat) || !adds_up(p.state.remote, p.state.funding_sat)))
        __builtin_trap();
    if (!still_running(p)) return;
    if (!adds_up(p.state.local, p.state.funding_sat) || !adds_up(p.state.remote, p.state.funding_sat))
        __builtin_trap();
    // Every update the side took in fits the balances of the commitments it goes into.
    for (Party holder : {Party::Local, Party::Remote})
        if (!detail::next_commitment(p.state, holder)) __builtin_trap();
    auto back = parse_state(serialize_state(p.state));
    if (!back || back->local != p.state.local || back->remote != p.state.remote || back->updates != p.state.updates)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Opening costs a few milliseconds of signatures: done once, then copied for every input.
    static const ChannelPair opened = [] {
        ChannelPair pair(broken);
        pair.open(1'000'000, 200'000'000);
        return pair;
    }();
    ChannelPair pair = opened;
    // The fundee meets garbage; its failures are fine, the funder's are not while it behaves.
    pair.report = [](const std::string&) {};
    std::span<const std::uint8_t> in(data, size);
    const auto take = [&](std::size_t n) {
        auto part = in.first(std::min(n, in.size()));
        in = in.subspan(part.size());
        return part;
    };
    while (!in.empty()) {
        const std::uint8_t action = take(1)[0];
        switch (action % 14) {
            case 11: hostile_update(action & 0x80 ? pair.alice : pair.bob, true, take(8)); break;
            case 12: hostile_update(pair.bob, false, take(4)); break;
            case 13: {
                // The fundee's own view of the chain's feerate, unknown included.
                static constexpr std::uint32_t estimates[] = {0, 253, 2'500, 20'000, 400'000};
                pair.bob.feerate = estimates[(action >> 4) % std::size(estimates)];
                break;
            }
            case 8: offer(action & 0x80 ? pair.alice : pair.bob, take(3)); break;
            case 9: settle_received(pair.bob, action & 0x80); break;
            case 10: settle_received(pair.alice, action & 0x80); break;
            case 0: pair.deliver(pair.alice, pair.bob); break;
            case 1: pair.deliver(pair.bob, pair.alice); break;
            case 2: {
                auto b = take(2);
                const std::uint32_t rate = 253 + (b.size() == 2 ? (b[0] << 8 | b[1]) * 8 : 0);
                if (auto out = propose_fee(pair.alice.state, pair.alice.ctx(), rate)) pair.alice.apply(std::move(*out));
                break;
            }
            case 3: {
                // With the high bit the fundee stays away until every unsigned offer of the
                // funder fails; the next ones take their ids again.
                if (action & 0x80) {
                    pair.alice.outbox.clear();
                    pair.bob.outbox.clear();
                    pair.alice.apply(on_disconnected(pair.alice.state));
                    pair.bob.apply(on_disconnected(pair.bob.state));
                    pair.alice.apply(drop_unsigned_offers(pair.alice.state, 4'000'000'000));
                }
                pair.reconnect();
                break;
            }
            case 4: {
                Peer& p = action & 0x80 ? pair.alice : pair.bob;
                if (p.persisted) (void)p.restart();
                break;
            }
            case 5: {
                Peer& p = action & 0x80 ? pair.alice : pair.bob;
                if (auto out = request_close(p.state, p.ctx())) p.apply(std::move(*out));
                break;
            }
            case 6: {
                // A message of the fuzzer's making, for the fundee's channel.
                auto length = take(1);
                auto body = take(length.empty() ? 0 : length[0]);
                std::vector<std::uint8_t> bytes(body.begin(), body.end());
                if (bytes.size() >= 34) std::copy(pair.bob.state.channel_id.begin(), pair.bob.state.channel_id.end(),
                                                  bytes.begin() + 2);
                if (auto message = ln::wire::decode_message(bytes))
                    pair.bob.apply(on_message(pair.bob.state, pair.bob.ctx(), *message));
                break;
            }
            default: pair.settle(); break;
        }
        check_side(pair.alice);
        check_side(pair.bob);
    }
    // A clean connection at the end: two sides that are still running must agree.
    pair.reconnect();
    pair.settle();
    if (pair.alice.state.phase == Phase::Normal && pair.bob.state.phase == Phase::Normal &&
        pair.alice.outbox.empty() && pair.bob.outbox.empty() && !agreement_problems(pair).empty())
        __builtin_trap();
    return 0;
}
