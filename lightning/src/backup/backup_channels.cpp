/*
 * Walks the channel states, skips those not stored or already finished, and describes the rest as
 * backup entries, sorted by channel id and ready for encode_record.
 */
#include "backup/backup_channels.hpp"

#include "lightning/peer_address.hpp"

#include <algorithm>

namespace ln::backup {

std::vector<BackupChannel> backup_channels(std::span<const channel::ChannelState* const> states,
                                           const PeerAddresses& addresses_of) {
    std::vector<BackupChannel> out;
    for (const channel::ChannelState* s : states) {
        if (!s->is_persisted_phase() || channel::is_finished(s->phase)) continue;
        BackupChannel c;
        c.peer = s->peer;
        for (const auto& address : addresses_of(s->peer)) {
            // Counts only addresses already kept, so unreadable or repeated ones use up no place
            // and the caller's order decides which stay.
            if (c.peer_addresses.size() == MAX_PEER_ADDRESSES) break;
            // Kept in the form the record's reader accepts, or the whole record would not read.
            auto parsed = peer::parse_peer_address(address);
            if (!parsed) continue;
            // Repeats are looked for in canonical form, so two spellings of one onion host that
            // differ only in case are kept once.
            auto canonical = parsed->to_string();
            if (canonical.size() <= MAX_ADDRESS_LENGTH &&
                std::find(c.peer_addresses.begin(), c.peer_addresses.end(), canonical) == c.peer_addresses.end())
                c.peer_addresses.push_back(std::move(canonical));
        }
        c.channel_id = s->channel_id;
        c.user_channel_id = s->user_channel_id;
        c.funding_outpoint = s->funding_outpoint;
        c.funding_sat = s->funding_sat;
        c.format = s->format;
        c.key_index = s->key_index;
        c.is_funder = s->is_funder;
        out.push_back(std::move(c));
    }
    // rank_copy compares channel lists in order, so without the sort the same set could look like
    // a conflict.
    std::sort(out.begin(), out.end(),
              [](const BackupChannel& a, const BackupChannel& b) { return a.channel_id < b.channel_id; });
    return out;
}

}  // namespace ln::backup
