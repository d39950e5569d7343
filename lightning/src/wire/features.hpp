// Feature bits as `init` messages and invoices carry them: a big-endian bit field where each
// feature has an even (required) and an odd (optional) bit, and the rules for accepting a
// peer's features.
#pragma once

#include "lightning/result.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace ln::wire {

//! Each feature is named by its even bit; the odd bit above it is the optional form.
enum class Feature : int {
    DataLossProtect = 0,
    UpfrontShutdownScript = 4,
    GossipQueries = 6,
    VarOnionOptin = 8,
    GossipQueriesEx = 10,
    StaticRemoteKey = 12,
    PaymentSecret = 14,
    BasicMpp = 16,
    LargeChannel = 18,
    Anchors = 22,
    RouteBlinding = 24,
    ShutdownAnySegwit = 26,
    DualFund = 28,
    Quiesce = 34,
    AttributionData = 36,
    OnionMessages = 38,
    ProvideStorage = 42,
    ChannelType = 44,
    ScidAlias = 46,
    PaymentMetadata = 48,
    Zeroconf = 50,
    SimpleClose = 60,
    Splice = 62,
};

//! The name the BOLTs give the feature, or empty if the bit is not one we know.
std::string feature_name(std::size_t bit);

class FeatureBits {
public:
    FeatureBits() = default;
    //! Reads the big-endian field (bit 0 is the lowest bit of the last byte).
    static FeatureBits from_bytes(std::span<const std::uint8_t> big_endian);
    //! The shortest big-endian field holding every set bit.
    std::vector<std::uint8_t> to_bytes() const;

    void set(std::size_t bit);
    void clear(std::size_t bit);
    bool test(std::size_t bit) const;

    void set_required(Feature f) { set(static_cast<std::size_t>(f)); }
    void set_optional(Feature f) { set(static_cast<std::size_t>(f) + 1); }
    //! Offered in either form.
    bool offers(Feature f) const { return test(static_cast<std::size_t>(f)) || test(static_cast<std::size_t>(f) + 1); }
    bool requires_feature(Feature f) const { return test(static_cast<std::size_t>(f)); }

    //! Every set bit, lowest first.
    std::vector<std::size_t> bits() const;
    bool empty() const { return bits().empty(); }

    FeatureBits operator|(const FeatureBits& other) const;
    bool operator==(const FeatureBits& other) const { return to_bytes() == other.to_bytes(); }

private:
    std::vector<std::uint8_t> little_;  // byte i holds bits 8i .. 8i+7
};

//! The features this node offers in `init`.
FeatureBits our_init_features();

//! Checks a peer's features (global and local combined) against ours: every even bit the peer
//! sets must be a feature we offer, and every feature it sets must come with the features it
//! depends on. The error names the offending bit.
Result<void> check_peer_features(const FeatureBits& theirs, const FeatureBits& ours);

}  // namespace ln::wire
