// What a connection may use: the features both sides agreed on in their `init` messages.
#pragma once

#include "wire/features.hpp"

namespace ln::peer {

//! BOLT 1's negotiated set: a feature is negotiated when both sides offered it, or when we
//! offered it as required (a peer that stayed connected accepts it). Each negotiated feature
//! appears once, as its even bit when either side required it, else as its odd bit, so
//! `offers` and `requires_feature` read it directly.
wire::FeatureBits negotiated_features(const wire::FeatureBits& ours, const wire::FeatureBits& theirs);

}  // namespace ln::peer
