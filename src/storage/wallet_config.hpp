// The settings record and its file "config.json" in the data directory.
#pragma once

#include "common/error.hpp"
#include "storage/network.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvalt {

struct WalletConfig {
    Network network = Network::Mainnet;
    std::string esplora_url;
    std::optional<std::string> rgs_url;
    std::uint16_t listening_port = 9735;
    std::string alias;
    std::vector<std::string> auto_connect_peers;
    std::uint64_t max_channel_size_sats = 16777215;
    std::uint64_t fee_rate_sat_vb = 5;
    bool show_amounts_in_usd = true;
    bool has_wallet = false;

    bool operator==(const WalletConfig&) const = default;

    //! Mainnet with its default servers, port 9735, alias "KorvaltWallet".
    static WalletConfig defaults();

    //! Reads data_dir/config.json; a missing file gives the defaults and writes nothing.
    //! Errors: "Не удалось прочитать конфиг", "Не удалось разобрать конфиг" (cause chained).
    static Result<WalletConfig> load(const std::filesystem::path& data_dir);

    //! Replaces data_dir/config.json atomically. Error: "Не удалось сохранить конфиг".
    static Result<void> save(const std::filesystem::path& data_dir, const WalletConfig& config);

    //! The file's text: ten keys in field order, two-space indent, no trailing newline.
    std::string to_json_text() const;

    //! Parses the file's text; the error is the reader's own message.
    static std::expected<WalletConfig, std::string> from_json_text(std::string_view text);
};

inline constexpr std::string_view CONFIG_FILE_NAME = "config.json";

//! The longest alias a node announces (BOLT 7 gives it 32 bytes of UTF-8).
inline constexpr std::size_t NODE_ALIAS_MAX_BYTES = 32;

//! A server URL the node can use: "http://" or "https://" with a host after it, and no blanks
//! or control characters anywhere.
bool is_server_url(std::string_view url);

}  // namespace korvalt
