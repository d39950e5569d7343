// Which of our channels go into the backup, and how each is described there: every channel
// whose state is stored and not finished (from a sent funding_created to a close not yet
// resolved), since each can still hold money of ours.
#pragma once

#include "backup/backup_record.hpp"
#include "channel/channel_state.hpp"

#include <functional>
#include <span>
#include <string>
#include <vector>

namespace ln::backup {

//! The addresses we know a peer by, the one we last reached it at first.
using PeerAddresses = std::function<std::vector<std::string>(const crypto::PublicKey&)>;

//! The backup's channels, ordered by channel id so that the same set always reads the same.
//! Addresses are written in their canonical form; unreadable ones, repeats, those past
//! MAX_PEER_ADDRESSES and those longer than MAX_ADDRESS_LENGTH are left out.
std::vector<BackupChannel> backup_channels(std::span<const channel::ChannelState* const> states,
                                           const PeerAddresses& addresses_of);

}  // namespace ln::backup
