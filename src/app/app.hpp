// The application object the window drives once per frame: the window's copy of the node data,
// the page and onboarding state, the ends of the two queues to the worker and the toasts.
#pragma once

#include "app/onboarding_state.hpp"
#include "app/toasts.hpp"
#include "node_manager/protocol.hpp"
#include "ui/channels/channels_model.hpp"
#include "ui/history/history_model.hpp"
#include "ui/receive/receive_form.hpp"
#include "ui/send/send_model.hpp"
#include "ui/settings/settings_model.hpp"

#include "lightning/secure_memory.hpp"

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace korvalt::app {

//! The pages of the main window, in sidebar order.
enum class Screen { Dashboard, Channels, Send, Receive, History, Settings };

//! When the window needs its next frame without user input.
enum class NextFrame { OnInput, Within200ms, AtOnce };

struct AppSetup {
    std::filesystem::path data_dir;
    CommandSender commands;
    EventReceiver events;
    bool seed_exists = false;
};

class App {
public:
    explicit App(AppSetup setup);

    //! One frame: drain the worker's events, draw the layout the state calls for (onboarding
    //! card, start card or main window), send the page's command, run the toast pass and decide
    //! when the next frame is due. Runs between the toolkit's NewFrame and Render.
    void update();

    //! Puts a command on the worker's queue; dropped silently when the worker is gone.
    void send_command(NodeCommand command);
    void push_toast(std::string message, bool is_error) { toasts.push(std::move(message), is_error); }
    //! `Start` with a copy of the password kept from the last unlock or onboarding.
    void send_start() { send_command(NodeCommand::Start{wallet_password}); }

    NextFrame next_frame() const { return next_frame_; }
    //! Asks for the next frame at once (a page that changes without input).
    void request_frame() { next_frame_ = NextFrame::AtOnce; }
    const std::filesystem::path& data_dir() const { return data_dir_; }

    NodeSnapshot node_view;
    Screen screen = Screen::Dashboard;
    OnboardingStep phase = OnboardingStep::Welcome;
    bool starting = false;
    ln::SecureString wallet_password;
    std::optional<std::string> start_error;
    OnboardingState onboarding;
    ui::SendForm send;
    ui::ReceiveForm receive;
    ui::HistoryFilter history;
    ui::ChannelsForm channels;
    ui::SettingsForm settings;
    ToastList toasts;
    //! The warning that the wallet was closed too long went out in this run.
    bool absence_warned = false;

private:
    void drain_events();
    void handle(NodeEvent event);

    std::filesystem::path data_dir_;
    CommandSender commands_;
    std::mutex events_mutex_;
    EventReceiver events_;
    NextFrame next_frame_ = NextFrame::OnInput;
};

}  // namespace korvalt::app
