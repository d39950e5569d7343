#include "payment/route_hints.hpp"

#include <algorithm>

namespace ln::payment {

std::vector<invoice::RouteHint> private_route_hints(const std::vector<ChannelDetails>& channels,
                                                    const PeerUpdateLookup& peer_update) {
    std::vector<invoice::RouteHint> hints;
    for (const auto& c : channels) {
        // A channel that cannot receive now is named too: its balance may have moved by the time
        // the invoice is paid, and a payer that finds it short learns that and tries elsewhere.
        if (c.is_announced || !c.is_channel_ready) continue;
        const auto scid = c.inbound_scid_alias ? c.inbound_scid_alias : c.short_channel_id;
        if (!scid) continue;
        invoice::RouteHop hop;
        std::copy(c.counterparty_node_id.bytes().begin(), c.counterparty_node_id.bytes().end(), hop.node_id.begin());
        hop.short_channel_id = *scid;
        hop.fee_base_msat = HINT_DEFAULT_FEE_BASE_MSAT;
        hop.fee_proportional_millionths = HINT_DEFAULT_FEE_PROPORTIONAL_MILLIONTHS;
        hop.cltv_expiry_delta = HINT_DEFAULT_CLTV_EXPIRY_DELTA;
        if (auto update = peer_update(c.user_channel_id)) {
            hop.fee_base_msat = update->fee_base_msat;
            hop.fee_proportional_millionths = update->fee_proportional_millionths;
            hop.cltv_expiry_delta = update->cltv_expiry_delta;
        }
        hints.push_back(invoice::RouteHint{hop});
    }
    return hints;
}

}  // namespace ln::payment
