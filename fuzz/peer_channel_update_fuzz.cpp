// Any bytes as a peer's channel_update for one of our channels, as the node keeps it and reads it
// back for our invoices' route hints: checked for its signature, turned into a hint, or refused;
// never a crash. An update that decodes encodes back to the same bytes (its signature covers them).
#include "gossip/own_channel_update.hpp"
#include "payment/route_hints.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    auto update = ln::wire::ChannelUpdate::decode(input);
    if (!update) return 0;
    auto again = update->encode();
    if (!again || again->size() != size + 2 || !std::equal(input.begin(), input.end(), again->begin() + 2))
        __builtin_trap();
    static const auto peer = ln::crypto::PrivateKey::from_bytes(std::vector<std::uint8_t>(32, 0x22)).value().public_key();
    (void)ln::gossip::channel_update_signed_by(*update, peer);
    ln::ChannelDetails channel;
    channel.counterparty_node_id = peer;
    channel.is_channel_ready = true;
    channel.inbound_capacity_msat = 1;
    channel.short_channel_id = update->short_channel_id;
    const auto hints = ln::payment::private_route_hints(
        {channel}, [&](const ln::UserChannelId&) { return std::optional<ln::wire::ChannelUpdate>{*update}; });
    if (hints.size() != 1 || hints[0][0].fee_base_msat != update->fee_base_msat) __builtin_trap();
    return 0;
}
