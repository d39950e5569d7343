/*
 * Carries the settings from the stored record to the editable texts of the form, and back.
 * `settings_refusal` checks the record that `settings_record` builds, so what is checked is
 * exactly what would be saved. The page asks for the refusal first, because `settings_record`
 * itself reports no errors.
 */
#include "ui/settings/settings_model.hpp"

#include "ui/pages/page_text.hpp"

namespace korvalt::ui {

void fill_settings_form(SettingsForm& form, const WalletConfig& config) {
    form.network = config.network;
    form.esplora_text = config.esplora_url;
    // Absent and empty stand for each other: `settings_record` turns a blank text back into an
    // absent URL.
    form.rgs_text = config.rgs_url.value_or("");
    form.port_text = std::to_string(config.listening_port);
    form.alias_text = config.alias;
    form.show_usd = config.show_amounts_in_usd;
    form.loaded = true;
}

void choose_network(SettingsForm& form, Network network) {
    form.network = network;
    NetworkEndpoints endpoints = default_endpoints(network);
    form.esplora_text = std::move(endpoints.esplora_url);
    form.rgs_text = endpoints.rgs_url.value_or("");
}

WalletConfig settings_record(const SettingsForm& form) {
    // Starts from defaults, not from the loaded record, so a field not set below is saved with its
    // default.
    WalletConfig config;
    config.network = form.network;
    config.esplora_url = std::string(trim(form.esplora_text));
    if (const std::string_view rgs = trim(form.rgs_text); !rgs.empty()) config.rgs_url = std::string(rgs);
    config.listening_port = parse_port(form.port_text).value_or(9735);
    config.alias = std::string(trim(form.alias_text));
    config.auto_connect_peers = {};
    config.max_channel_size_sats = 16777215;
    config.fee_rate_sat_vb = 5;
    config.show_amounts_in_usd = form.show_usd;
    config.has_wallet = true;
    return config;
}

std::optional<std::string> settings_refusal(const SettingsForm& form) {
    const WalletConfig record = settings_record(form);
    // Counts bytes, not letters: ten Cyrillic letters make 20.
    if (record.alias.size() > NODE_ALIAS_MAX_BYTES) {
        return "псевдоним узла длиннее " + std::to_string(NODE_ALIAS_MAX_BYTES) + " байт UTF-8 (сейчас " +
               std::to_string(record.alias.size()) + ")";
    }
    // An empty URL gets its own message before the form of the URL is tested.
    if (record.esplora_url.empty()) return std::string("укажите URL Esplora");
    if (!is_server_url(record.esplora_url)) {
        return std::string("URL Esplora должен начинаться с http:// или https:// и не содержать пробелов");
    }
    if (record.rgs_url && !is_server_url(*record.rgs_url)) {
        return std::string("URL RGS должен начинаться с http:// или https:// и не содержать пробелов");
    }
    return std::nullopt;
}

}  // namespace korvalt::ui
