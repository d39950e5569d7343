/*
 * Merges two feature sets pair by pair, an even bit with the odd bit above it, into one bit per
 * negotiated feature.
 */
#include "peer/peer_features.hpp"

#include <algorithm>

namespace ln::peer {

wire::FeatureBits negotiated_features(const wire::FeatureBits& ours, const wire::FeatureBits& theirs) {
    auto highest = [](const wire::FeatureBits& f) {
        auto bits = f.bits();
        return bits.empty() ? std::size_t{0} : bits.back() + 1;
    };
    // One past the highest bit; this relies on bits() being in ascending order. Highest bit 5
    // gives 6, so the pair 4/5 is still visited.
    const std::size_t end = std::max(highest(ours), highest(theirs));
    wire::FeatureBits out;
    for (std::size_t even = 0; even < end; even += 2) {
        const bool we_offer = ours.test(even) || ours.test(even + 1);
        const bool they_offer = theirs.test(even) || theirs.test(even + 1);
        if (!(we_offer && they_offer) && !ours.test(even)) continue;
        out.set(ours.test(even) || theirs.test(even) ? even : even + 1);
    }
    return out;
}

}  // namespace ln::peer
