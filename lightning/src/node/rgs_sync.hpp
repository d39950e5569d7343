// Fetching Rapid Gossip Sync snapshots: the first request asks for everything (the configured
// URL, ending in /0), each later one for what changed since the latest-seen time of the last
// snapshot applied. A snapshot is read whole here; applying it is the graph's job.
#pragma once

#include "chain/http_client.hpp"
#include "crypto/hash.hpp"
#include "gossip/network_graph.hpp"
#include "gossip/rgs_snapshot.hpp"
#include "lightning/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace ln::gossip {

//! The URL of the snapshot since `timestamp`: the configured one for 0; otherwise its last path
//! segment (the "0" of ".../snapshot/0") replaced by the timestamp, or the timestamp appended
//! as a new segment when the URL does not end in "/0".
std::string rgs_request_url(std::string_view configured_url, std::uint32_t timestamp);

class RgsSource {
public:
    RgsSource(std::string url, const crypto::Bytes32& chain_hash, chain::HttpLimits limits = {});

    //! The snapshot since `timestamp`. Errors: the transport's, "the RGS server answered HTTP N
    //! for URL", and the snapshot reader's "RGS snapshot: …".
    Result<RgsSnapshot> fetch(std::uint32_t timestamp);

    //! From any thread: a fetch in progress ends at once with an error, as do later ones until
    //! resume().
    void cancel() { http_.cancel(); }
    void resume() { http_.resume(); }

    const std::string& url() const { return url_; }

private:
    std::string url_;
    crypto::Bytes32 chain_hash_;
    chain::HttpClient http_;
};

//! How far ahead of our clock a snapshot's latest-seen may be (clocks drift; a day is generous).
constexpr std::uint32_t MAX_RGS_CLOCK_AHEAD_SECONDS = 86'400;

//! `graph` with `snapshot` applied and stale entries pruned as of `now`, or the reason the
//! snapshot cannot apply (the graph itself is not changed). A snapshot with channel data dated
//! (latest-seen minus a week) over two weeks before `now` is refused as stale, and one whose
//! latest-seen is more than MAX_RGS_CLOCK_AHEAD_SECONDS after `now` as dated ahead.
Result<NetworkGraph> graph_with_snapshot(const NetworkGraph& graph, const RgsSnapshot& snapshot,
                                         std::uint32_t now);

}  // namespace ln::gossip
