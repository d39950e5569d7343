/*
 * Turns the settings record into JSON text and back, and reads or replaces that text on disk.
 * Loading passes the bytes through a UTF-8 check and then the parser, while saving writes what the
 * serialiser builds. On a file failure, both put a headline over the underlying cause. The writer
 * spells out its keys by hand and the parser picks members by index, so a new setting has to be
 * added to the name list, the writer and the parser at the same position. Nothing is kept between
 * calls.
 */
#include "storage/wallet_config.hpp"

#include "common/utf8.hpp"
#include "platform/files.hpp"
#include "storage/json_record.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <system_error>

namespace korvalt {

namespace {

// Positions matter: from_json_text hands this list to json_record::fields and then reads m[0] to
// m[9] with the same indexes, so m[3] is paired with "listening_port".
constexpr std::array<std::string_view, 10> FIELD_NAMES = {
    "network",         "esplora_url",           "rgs_url",         "listening_port",      "alias",
    "auto_connect_peers", "max_channel_size_sats", "fee_rate_sat_vb", "show_amounts_in_usd", "has_wallet"};

// Unwraps a reader result inside from_json_text, returning its error text on failure.
#define KORVALT_TRY_FIELD(target, expr)                  \
    do {                                                 \
        auto read_result = (expr);                       \
        if (!read_result) return std::unexpected(read_result.error()); \
        target = std::move(*read_result);                \
    } while (false)

}  // namespace

// Members not set here keep the initialisers from the struct. The network is one of them, so the
// endpoints requested here must stay those of that initial network.
WalletConfig WalletConfig::defaults() {
    WalletConfig config;
    auto endpoints = default_endpoints(Network::Mainnet);
    config.esplora_url = std::move(endpoints.esplora_url);
    config.rgs_url = std::move(endpoints.rgs_url);
    config.alias = "KorvaltWallet";
    return config;
}

std::string WalletConfig::to_json_text() const {
    using json_record::quote;
    std::string out = "{\n";
    out += "  \"network\": " + quote(network_label(network)) + ",\n";
    out += "  \"esplora_url\": " + quote(esplora_url) + ",\n";
    // An absent URL is written as the bare word null, which keeps the key present. In quotes it
    // would be an ordinary string.
    out += "  \"rgs_url\": " + (rgs_url ? quote(*rgs_url) : std::string("null")) + ",\n";
    out += "  \"listening_port\": " + std::to_string(listening_port) + ",\n";
    out += "  \"alias\": " + quote(alias) + ",\n";
    if (auto_connect_peers.empty()) {
        out += "  \"auto_connect_peers\": [],\n";
    } else {
        out += "  \"auto_connect_peers\": [\n";
        // JSON allows no comma after the last element: with three peers, entries 0 and 1 end in
        // ",\n" and entry 2 in "\n" alone.
        for (std::size_t i = 0; i < auto_connect_peers.size(); ++i)
            out += "    " + quote(auto_connect_peers[i]) + (i + 1 < auto_connect_peers.size() ? ",\n" : "\n");
        out += "  ],\n";
    }
    out += "  \"max_channel_size_sats\": " + std::to_string(max_channel_size_sats) + ",\n";
    out += "  \"fee_rate_sat_vb\": " + std::to_string(fee_rate_sat_vb) + ",\n";
    out += "  \"show_amounts_in_usd\": " + std::string(show_amounts_in_usd ? "true" : "false") + ",\n";
    out += "  \"has_wallet\": " + std::string(has_wallet ? "true" : "false") + "\n";
    out += "}";
    return out;
}

std::expected<WalletConfig, std::string> WalletConfig::from_json_text(std::string_view text) {
    auto value = json_record::parse_strict(text);
    if (!value) return std::unexpected(value.error());
    auto members = json_record::fields(*value, FIELD_NAMES);
    if (!members) return std::unexpected(members.error());
    const auto& m = *members;

    // Filled step by step but returned only after all the reads succeed. Each failed read leaves
    // through the macro's return, so a caller gets a complete record or an error text.
    WalletConfig config;
    std::string network_text;
    KORVALT_TRY_FIELD(network_text, json_record::read_string(m[0], FIELD_NAMES[0]));
    auto network = network_from_json_text(network_text);
    if (!network)
        return std::unexpected("unknown variant `" + network_text +
                               "`, expected one of `Mainnet`, `Testnet`, `Signet`, `Regtest`");
    config.network = *network;
    KORVALT_TRY_FIELD(config.esplora_url, json_record::read_string(m[1], FIELD_NAMES[1]));
    KORVALT_TRY_FIELD(config.rgs_url, json_record::read_optional_string(m[2], FIELD_NAMES[2]));
    std::uint64_t port = 0;
    // Read into 64 bits with 65535 as the limit, because the target has only 16 bits and the cast
    // below would silently wrap a larger number.
    KORVALT_TRY_FIELD(port, json_record::read_unsigned(m[3], FIELD_NAMES[3], std::numeric_limits<std::uint16_t>::max()));
    config.listening_port = static_cast<std::uint16_t>(port);
    KORVALT_TRY_FIELD(config.alias, json_record::read_string(m[4], FIELD_NAMES[4]));
    KORVALT_TRY_FIELD(config.auto_connect_peers, json_record::read_string_list(m[5], FIELD_NAMES[5]));
    constexpr auto U64_MAX = std::numeric_limits<std::uint64_t>::max();
    KORVALT_TRY_FIELD(config.max_channel_size_sats, json_record::read_unsigned(m[6], FIELD_NAMES[6], U64_MAX));
    KORVALT_TRY_FIELD(config.fee_rate_sat_vb, json_record::read_unsigned(m[7], FIELD_NAMES[7], U64_MAX));
    KORVALT_TRY_FIELD(config.show_amounts_in_usd, json_record::read_bool(m[8], FIELD_NAMES[8]));
    KORVALT_TRY_FIELD(config.has_wallet, json_record::read_bool(m[9], FIELD_NAMES[9]));
    return config;
}

Result<WalletConfig> WalletConfig::load(const std::filesystem::path& data_dir) {
    const auto path = data_dir / CONFIG_FILE_NAME;
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as present and goes on to
    // the read instead of silently yielding defaults.
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return defaults();
    auto text = platform::read_file(path);
    if (!text) return failure("Не удалось прочитать конфиг", text.error());
    if (!utf8::is_valid(*text)) return failure("Не удалось прочитать конфиг", "the file is not UTF-8 text");
    auto config = from_json_text(*text);
    if (!config) return failure("Не удалось разобрать конфиг", config.error());
    return *config;
}

Result<void> WalletConfig::save(const std::filesystem::path& data_dir, const WalletConfig& config) {
    auto written = platform::write_file_atomically(data_dir / CONFIG_FILE_NAME, config.to_json_text(),
                                                   platform::FileAccess::Shared);
    if (!written) return failure("Не удалось сохранить конфиг", written.error());
    return {};
}

bool is_server_url(std::string_view url) {
    while (url.ends_with('/')) url.remove_suffix(1);
    const bool has_scheme = (url.starts_with("http://") && url.size() > 7) || (url.starts_with("https://") && url.size() > 8);
    // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative there and
    // pass for control characters.
    const bool clean = std::ranges::none_of(url, [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; });
    return has_scheme && clean;
}

}  // namespace korvalt
