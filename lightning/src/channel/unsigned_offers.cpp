// Our HTLCs stranded in the update log by a peer that went away before we signed them.

#include "channel/channel_machine.hpp"
#include "channel/htlc_deadlines.hpp"

#include <algorithm>

namespace ln::channel {
namespace {

const AddHtlc* unsigned_offer(const Update& u) {
    const auto* add = std::get_if<AddHtlc>(&u.body);
    return add && u.proposer == Party::Local && !u.in_remote ? add : nullptr;
}

}  // namespace

Outcome drop_unsigned_offers(ChannelState& s, std::uint32_t block_height) {
    Outcome out;
    if (s.phase != Phase::Normal || s.peer_connected || block_height == 0) return out;
    const bool due = std::any_of(s.updates.begin(), s.updates.end(), [&](const Update& u) {
        const auto* add = unsigned_offer(u);
        return add && offered_htlc_needs_chain(block_height, add->htlc.cltv_expiry);
    });
    if (!due) return out;
    // Offers are signed in order: the unsigned ones are the latest ids, so the ids start again
    // at the lowest of them.
    for (const auto& u : s.updates) {
        const auto* add = unsigned_offer(u);
        if (!add) continue;
        s.next_htlc_id = std::min(s.next_htlc_id, add->htlc.id);
        RemoveHtlc removal;
        removal.id = add->htlc.id;
        removal.kind = Removal::Fail;
        out.emit(HtlcFailed{add->htlc.id, removal});
    }
    std::erase_if(s.updates, [](const Update& u) { return unsigned_offer(u) != nullptr; });
    out.persist = true;
    return out;
}

}  // namespace ln::channel
