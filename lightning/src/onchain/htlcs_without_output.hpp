// Our HTLCs that the transaction closing a channel on the chain carries no output for: too small
// for the commitment that confirmed (trimmed), or not in it at all (added after it, or never
// signed). No claim will ever tell how they ended, so they are failed once that transaction is
// deep enough. Pure.
#pragma once

#include "channel/channel_state.hpp"

#include <cstdint>
#include <set>
#include <vector>

namespace ln::onchain {

//! The ids of every HTLC we offered that any commitment or the update log still holds.
std::set<std::uint64_t> offered_htlc_ids(const channel::ChannelState& state);

//! The ids, in increasing order, of the HTLCs we offered (in any commitment or the update log)
//! that no output of the confirmed transaction carries and that were not failed for it yet.
//! Nothing for a transaction we cannot place, whose outputs we cannot read.
std::vector<std::uint64_t> offered_htlcs_without_output(const channel::ChannelState& state);

}  // namespace ln::onchain
