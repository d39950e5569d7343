/*
 * Keeps feature bits in a byte vector with the lowest byte first, the reverse of the wire order,
 * so bit n sits in byte n / 8 and the vector grows at its end without moving other bits.
 * from_bytes and to_bytes turn the order round at the edges, while the other methods work on the
 * stored form. our_init_features builds the set this node offers, and check_peer_features reads a
 * peer's set through the same accessors. Two static tables supply the names for error texts and
 * the pairs of features that must come together.
 */
#include "wire/features.hpp"

#include <algorithm>
#include <utility>

namespace ln::wire {

namespace {

struct KnownFeature {
    Feature feature;
    const char* name;
};

constexpr KnownFeature KNOWN_FEATURES[] = {
    {Feature::DataLossProtect, "option_data_loss_protect"},
    {Feature::UpfrontShutdownScript, "option_upfront_shutdown_script"},
    {Feature::GossipQueries, "gossip_queries"},
    {Feature::VarOnionOptin, "var_onion_optin"},
    {Feature::GossipQueriesEx, "gossip_queries_ex"},
    {Feature::StaticRemoteKey, "option_static_remotekey"},
    {Feature::PaymentSecret, "payment_secret"},
    {Feature::BasicMpp, "basic_mpp"},
    {Feature::LargeChannel, "option_support_large_channel"},
    {Feature::Anchors, "option_anchors"},
    {Feature::RouteBlinding, "option_route_blinding"},
    {Feature::ShutdownAnySegwit, "option_shutdown_anysegwit"},
    {Feature::DualFund, "option_dual_fund"},
    {Feature::Quiesce, "option_quiesce"},
    {Feature::AttributionData, "option_attribution_data"},
    {Feature::OnionMessages, "option_onion_messages"},
    {Feature::ProvideStorage, "option_provide_storage"},
    {Feature::ChannelType, "option_channel_type"},
    {Feature::ScidAlias, "option_scid_alias"},
    {Feature::PaymentMetadata, "option_payment_metadata"},
    {Feature::Zeroconf, "option_zeroconf"},
    {Feature::SimpleClose, "option_simple_close"},
    {Feature::Splice, "option_splice"},
};

//! Feature -> the feature it needs, from the dependency column of the feature table.
constexpr std::pair<Feature, Feature> DEPENDENCIES[] = {
    {Feature::BasicMpp, Feature::PaymentSecret},
    {Feature::Zeroconf, Feature::ScidAlias},
    {Feature::SimpleClose, Feature::ShutdownAnySegwit},
};

// A bit without a name is shown by number alone: 17 gives "feature bit 17 (basic_mpp)", 2 gives
// "feature bit 2".
std::string describe_bit(std::size_t bit) {
    std::string name = feature_name(bit);
    return "feature bit " + std::to_string(bit) + (name.empty() ? "" : " (" + name + ")");
}

}  // namespace

std::string feature_name(std::size_t bit) {
    // Clearing the lowest bit maps both forms to the even one in the table, so 16 and 17 find the
    // same entry.
    for (const auto& known : KNOWN_FEATURES)
        if (static_cast<std::size_t>(known.feature) == (bit & ~std::size_t{1})) return known.name;
    return {};
}

FeatureBits FeatureBits::from_bytes(std::span<const std::uint8_t> big_endian) {
    FeatureBits out;
    out.little_.assign(big_endian.rbegin(), big_endian.rend());
    return out;
}

std::vector<std::uint8_t> FeatureBits::to_bytes() const {
    // High zero bytes, left by clear or by a padded input, are dropped, so operator== can compare
    // sets whose vectors differ in length. Stored {0x01, 0x00} is written as {0x01}; no set bits
    // give an empty field.
    std::size_t used = little_.size();
    while (used > 0 && little_[used - 1] == 0) --used;
    return {little_.rend() - static_cast<std::ptrdiff_t>(used), little_.rend()};
}

void FeatureBits::set(std::size_t bit) {
    // Grown one byte at a time: gcc 12 misreports resize() on a small vector as out of bounds.
    while (little_.size() <= bit / 8) little_.push_back(0);
    // Bit 45 is 0x20 in byte 5.
    little_[bit / 8] |= static_cast<std::uint8_t>(1u << (bit % 8));
}

void FeatureBits::clear(std::size_t bit) {
    // A bit past the stored bytes already reads as unset, so clearing it must not grow the vector.
    if (bit / 8 < little_.size()) little_[bit / 8] &= static_cast<std::uint8_t>(~(1u << (bit % 8)));
}

bool FeatureBits::test(std::size_t bit) const {
    // The bound is tested before the byte is read, which lets callers ask about a bit of any size.
    return bit / 8 < little_.size() && (little_[bit / 8] >> (bit % 8)) & 1;
}

std::vector<std::size_t> FeatureBits::bits() const {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < little_.size() * 8; ++i)
        if (test(i)) out.push_back(i);
    return out;
}

FeatureBits FeatureBits::operator|(const FeatureBits& other) const {
    FeatureBits out = *this;
    // Widened first, so the loop can index every byte of the other set.
    if (out.little_.size() < other.little_.size()) out.little_.resize(other.little_.size(), 0);
    for (std::size_t i = 0; i < other.little_.size(); ++i) out.little_[i] |= other.little_[i];
    return out;
}

FeatureBits our_init_features() {
    FeatureBits f;
    f.set_required(Feature::DataLossProtect);
    f.set_optional(Feature::GossipQueries);
    f.set_required(Feature::VarOnionOptin);
    f.set_required(Feature::StaticRemoteKey);
    f.set_required(Feature::PaymentSecret);
    f.set_optional(Feature::BasicMpp);
    // Current nodes require channel_type; without it they cannot even be connected to.
    f.set_optional(Feature::ChannelType);
    f.set_optional(Feature::Anchors);
    f.set_optional(Feature::ShutdownAnySegwit);
    f.set_optional(Feature::ScidAlias);
    // We keep our channel peers' backups (see node/storage_provider.hpp).
    f.set_optional(Feature::ProvideStorage);
    return f;
}

Result<void> check_peer_features(const FeatureBits& theirs, const FeatureBits& ours) {
    for (std::size_t bit : theirs.bits()) {
        if (bit % 2 != 0) continue;
        // Either of our forms satisfies a required bit: with our_init_features, a peer's 22 is met
        // by our 23, while 18 fails because neither 18 nor 19 is set.
        if (!ours.test(bit) && !ours.test(bit + 1))
            return fail("peer requires " + describe_bit(bit) + ", which this node does not support");
    }
    // Either form counts on both sides, so bit 17 needs 14 or 15. The message names the even bits
    // even if the peer set the odd ones.
    for (auto [feature, needs] : DEPENDENCIES) {
        if (theirs.offers(feature) && !theirs.offers(needs))
            return fail("peer sets " + describe_bit(static_cast<std::size_t>(feature)) + " without " +
                        describe_bit(static_cast<std::size_t>(needs)));
    }
    return {};
}

}  // namespace ln::wire
