// The settings page's form and logic: filling it from the settings file, choosing a network,
// building the record to save, and the guarded removal of the wallet's data.
#pragma once

#include "node_manager/protocol.hpp"
#include "storage/wallet_config.hpp"

#include <optional>
#include <string>

namespace korvalt::ui {

//! The confirmation step of "🗑 Удалить данные кошелька".
struct WipeConfirm {
    bool open = false;
    std::string typed;  // must read exactly WIPE_CONFIRM_WORD
};

inline constexpr std::string_view WIPE_CONFIRM_WORD = "УДАЛИТЬ";

//! The start of every toast that says the settings were not saved.
inline constexpr std::string_view SETTINGS_SAVE_FAILED = "Ошибка сохранения настроек: ";

struct SettingsForm {
    Network network = Network::Mainnet;
    std::string esplora_text;
    std::string rgs_text;
    std::string port_text;
    std::string alias_text;
    bool show_usd = false;
    bool loaded = false;
    WipeConfirm wipe;
};

//! Copies a loaded settings record into the form and marks it loaded.
void fill_settings_form(SettingsForm& form, const WalletConfig& config);

//! A network button: selects it and puts its default Esplora and RGS URLs in the fields (also
//! when it was already selected); alias, port and the checkbox stay.
void choose_network(SettingsForm& form, Network network);

//! The record "💾 Сохранить настройки" writes: trimmed texts, an absent RGS URL for blanks, the
//! port or 9735, and the fixed values of the fields the page does not edit.
WalletConfig settings_record(const SettingsForm& form);

//! Why the form cannot be saved as it stands (the text after "Ошибка сохранения настроек: "):
//! an alias the node could not announce, or a server URL it could not use. Nothing when it can.
std::optional<std::string> settings_refusal(const SettingsForm& form);

//! The mainnet warning follows the network chosen on the page, not the saved one.
inline bool mainnet_warning_shown(const SettingsForm& form) { return form.network == Network::Mainnet; }

//! Removing the wallet's data is offered only while the worker holds no node, so nothing has the
//! node's store open: stopped, or after a failed start (when a wipe may be the way out).
inline bool wipe_allowed(const NodeStatus& status) {
    return status.is(NodeStatus::Kind::Stopped) || status.is(NodeStatus::Kind::Error);
}

inline bool wipe_confirmed_text(const WipeConfirm& wipe) { return wipe.typed == WIPE_CONFIRM_WORD; }

}  // namespace korvalt::ui
