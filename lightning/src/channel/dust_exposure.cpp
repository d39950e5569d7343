/*
 * Decides which HTLCs of a commitment have no output, from that commitment's feerate and its
 * holder's dust limit, and adds up their amounts.
 */
#include "channel/dust_exposure.hpp"

#include "channel/amounts.hpp"
#include "channel/fees.hpp"

namespace ln::channel {

bool is_trimmed_on(const ChannelState& s, const Commitment& c, Party holder, const Htlc& h) {
    const std::uint64_t dust_limit = holder == Party::Local ? s.local_params.dust_limit_sat : s.remote_params.dust_limit_sat;
    // Direction is relative to the holder: an HTLC we offered is Received on the peer's
    // commitment, where another fee applies.
    const auto direction = h.offerer == holder ? HtlcDirection::Offered : HtlcDirection::Received;
    return is_trimmed(direction, h.amount_msat, c.feerate_per_kw, dust_limit, s.format);
}

std::uint64_t dust_exposure_msat(const ChannelState& s, const Commitment& c, Party holder,
                                 const std::function<bool(const Htlc&)>& counts) {
    std::uint64_t total = 0;
    for (const auto& h : c.htlcs)
        if ((!counts || counts(h)) && is_trimmed_on(s, c, holder, h)) total = saturating_add(total, h.amount_msat);
    return total;
}

}  // namespace ln::channel
