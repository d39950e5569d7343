/*
 * Maps each network to its label, accent colour and default servers through plain switches. The
 * label doubles as the stored name, so the reverse lookup compares labels and needs no table of
 * its own. A value outside the enumeration is treated as Mainnet by all three switches.
 */
#include "storage/network.hpp"

namespace korvalt {

std::string_view network_label(Network network) {
    switch (network) {
        case Network::Mainnet: return "Mainnet";
        case Network::Testnet: return "Testnet";
        case Network::Signet: return "Signet";
        case Network::Regtest: return "Regtest";
    }
    return "Mainnet";
}

Rgb network_accent(Network network) {
    switch (network) {
        case Network::Mainnet: return {247, 147, 26};
        case Network::Testnet: return {0, 155, 220};
        case Network::Signet: return {130, 80, 200};
        case Network::Regtest: return {60, 180, 100};
    }
    return {247, 147, 26};
}

// Changing a label also changes which stored texts are recognised. "Testnet" is found; "testnet"
// gives nullopt, and the caller decides what that means.
std::optional<Network> network_from_json_text(std::string_view text) {
    for (Network n : ALL_NETWORKS)
        if (network_label(n) == text) return n;
    return std::nullopt;
}

NetworkEndpoints default_endpoints(Network network) {
    switch (network) {
        case Network::Mainnet:
            return {"https://blockstream.info/api", "https://rapidsync.lightningdevkit.org/snapshot/0"};
        case Network::Testnet:
            return {"https://blockstream.info/testnet/api", "https://rapidsync.lightningdevkit.org/testnet/snapshot/0"};
        case Network::Signet:
            // No gossip snapshot server is set for this network or for Regtest, so users of
            // rgs_url must handle an empty value.
            return {"https://mutinynet.com/api", std::nullopt};
        case Network::Regtest:
            return {"http://127.0.0.1:3000", std::nullopt};
    }
    return default_endpoints(Network::Mainnet);
}

}  // namespace korvalt
