// The Bitcoin network the wallet runs on, with its display label, accent colour and the
// default chain and gossip servers for it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvalt {

enum class Network { Mainnet, Testnet, Signet, Regtest };

inline constexpr std::array<Network, 4> ALL_NETWORKS = {Network::Mainnet, Network::Testnet, Network::Signet,
                                                        Network::Regtest};

struct Rgb {
    std::uint8_t r, g, b;
    bool operator==(const Rgb&) const = default;
};

//! The label shown on the sidebar badge and the settings buttons; also the JSON text.
std::string_view network_label(Network network);
Rgb network_accent(Network network);

//! The network named by its exact JSON text ("Mainnet", …); lower-case forms are not names.
std::optional<Network> network_from_json_text(std::string_view text);

struct NetworkEndpoints {
    std::string esplora_url;
    std::optional<std::string> rgs_url;
};

//! The public Esplora and Rapid Gossip Sync servers the wallet uses unless told otherwise.
NetworkEndpoints default_endpoints(Network network);

}  // namespace korvalt
