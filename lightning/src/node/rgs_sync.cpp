#include "node/rgs_sync.hpp"

namespace ln::gossip {

std::string rgs_request_url(std::string_view configured_url, std::uint32_t timestamp) {
    if (timestamp == 0) return std::string(configured_url);
    std::string_view base = configured_url;
    if (base.ends_with("/0")) {
        base.remove_suffix(1);
    } else {
        while (base.ends_with('/')) base.remove_suffix(1);
        return std::string(base) + "/" + std::to_string(timestamp);
    }
    return std::string(base) + std::to_string(timestamp);
}

RgsSource::RgsSource(std::string url, const crypto::Bytes32& chain_hash, chain::HttpLimits limits)
    : url_(std::move(url)), chain_hash_(chain_hash), http_(limits) {}

Result<RgsSnapshot> RgsSource::fetch(std::uint32_t timestamp) {
    const auto url = rgs_request_url(url_, timestamp);
    auto response = http_.perform(chain::HttpRequest::get(url));
    if (!response)
        return fail("could not fetch the RGS snapshot from " + url + ": " + response.error().message);
    if (response->status != 200)
        return fail("the RGS server answered HTTP " + std::to_string(response->status) + " for " + url);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(response->body.data());
    return parse_rgs_snapshot(crypto::ByteView(bytes, response->body.size()), chain_hash_);
}

Result<NetworkGraph> graph_with_snapshot(const NetworkGraph& graph, const RgsSnapshot& snapshot,
                                         std::uint32_t now) {
    // Its data comes dated a week before latest-seen: past two weeks from that date, pruning
    // would take it all out again as soon as it went in.
    // Dated ahead of our clock, its latest-seen would be the time of our next request: every
    // request until then would ask for nothing, and its updates would outrank honest ones.
    if (snapshot.latest_seen > now && snapshot.latest_seen - now > MAX_RGS_CLOCK_AHEAD_SECONDS)
        return fail("RGS snapshot: dated ahead of our clock (latest-seen " +
                    std::to_string(snapshot.latest_seen) + ", our clock " + std::to_string(now) + ")");
    const bool carries_data = !snapshot.channels.empty() || !snapshot.updates.empty();
    const std::uint64_t dated =
        snapshot.latest_seen > RGS_BACKDATE_SECONDS ? snapshot.latest_seen - RGS_BACKDATE_SECONDS : 0;
    if (carries_data && dated + STALE_AFTER_SECONDS < now)
        return fail("RGS snapshot: stale (latest-seen " + std::to_string(snapshot.latest_seen) +
                    "; its updates are more than two weeks old)");
    NetworkGraph next = graph;
    auto applied = next.apply(snapshot);
    if (!applied) return std::unexpected(applied.error());
    next.prune_stale(now);
    return next;
}

}  // namespace ln::gossip
