/*
 * Works out which of our offered HTLCs the confirmed close leaves without a claim. It gathers ids
 * from the commitments and the update log into one set, so an HTLC held in several places counts
 * once, then strikes out those already claimed or failed.
 */
#include "onchain/htlcs_without_output.hpp"

#include <algorithm>
#include <set>

namespace ln::onchain {

std::set<std::uint64_t> offered_htlc_ids(const channel::ChannelState& s) {
    using namespace channel;
    std::set<std::uint64_t> ids;
    const auto take = [&](const Commitment& c) {
        for (const auto& h : c.htlcs)
            if (h.offerer == Party::Local) ids.insert(h.id);
    };
    take(s.local);
    take(s.remote);
    if (s.remote_unrevoked) take(*s.remote_unrevoked);
    for (const auto& u : s.updates)
        if (const auto* add = std::get_if<AddHtlc>(&u.body); add && u.proposer == Party::Local)
            ids.insert(add->htlc.id);
    return ids;
}

std::vector<std::uint64_t> offered_htlcs_without_output(const channel::ChannelState& s) {
    using namespace channel;
    if (!s.onchain || s.onchain->kind == CloseKind::Unknown) return {};
    std::set<std::uint64_t> ids = offered_htlc_ids(s);
    // Each side numbers its own HTLCs, so a claim on one the peer offered may bear the same id and
    // must not strike ours out.
    for (const auto& c : s.onchain->claims)
        if (c.htlc && c.htlc->offered_by_us) ids.erase(c.htlc->id);
    for (const auto id : s.onchain->failed_without_output) ids.erase(id);
    return {ids.begin(), ids.end()};
}

}  // namespace ln::onchain
