// The frame: events in, one layout drawn, commands out, toasts, and the next frame's timing.
#include "app/app.hpp"

#include "app/absence_warning.hpp"
#include "app/main_window.hpp"
#include "app/secret_text.hpp"
#include "app/onboarding_card.hpp"
#include "app/start_card.hpp"
#include "ui/pages/payment_failure_text.hpp"
#include "ui/theme/widgets.hpp"

#include <imgui.h>

#include <algorithm>
#include <vector>

namespace korvalt::app {

// An existing seed skips onboarding: phase begins at Ready with starting set, so update() draws
// the start card until a Running snapshot arrives.
App::App(AppSetup setup)
    : phase(setup.seed_exists ? OnboardingStep::Ready : OnboardingStep::Welcome),
      starting(setup.seed_exists),
      data_dir_(std::move(setup.data_dir)),
      commands_(std::move(setup.commands)),
      events_(std::move(setup.events)) {}

void App::send_command(NodeCommand command) { commands_.send(std::move(command)); }

void App::drain_events() {
    std::vector<NodeEvent> arrived;
    {
        // The lock covers just the move out of the queue. The handlers run after it is released,
        // in the order the events were received.
        std::lock_guard lock(events_mutex_);
        while (auto event = events_.try_receive()) arrived.push_back(std::move(*event));
    }
    for (NodeEvent& event : arrived) handle(std::move(event));
}

void App::handle(NodeEvent event) {
    std::visit(
        [this](auto&& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, NodeEvent::Snapshot>) {
                if (e.snapshot.status.is(NodeStatus::Kind::Running) && starting) {
                    starting = false;
                    // The card is gone for good: its password field has no more use.
                    wipe(onboarding.unlock_password);
                    ui::wipe_edit_buffers();
                }
                // Once per run: the node judges its absence at the first chain tip after the unlock.
                if (e.snapshot.long_absence && !absence_warned) {
                    // The flag is set on the first finding, so later snapshots that still carry it
                    // raise no second toast.
                    absence_warned = true;
                    toasts.push_warning(long_absence_warning(*e.snapshot.long_absence));
                }
                // The snapshot is moved away here, so the checks above must read it first. It
                // replaces the whole view, including an address stored by AddressGenerated.
                node_view = std::move(e.snapshot);
            } else if constexpr (std::is_same_v<E, NodeEvent::InvoiceCreated>) {
                ui::invoice_created(receive, std::move(e.invoice));
                screen = Screen::Receive;
            } else if constexpr (std::is_same_v<E, NodeEvent::AddressGenerated>) {
                node_view.onchain_address = std::move(e.address);
            } else if constexpr (std::is_same_v<E, NodeEvent::PaymentSent>) {
                push_toast("⚡ Платёж отправлен!", false);
            } else if constexpr (std::is_same_v<E, NodeEvent::PaymentRefused>) {
                push_toast("Платёж не удался: " + ui::payment_failure_text(e.failure), true);
            } else if constexpr (std::is_same_v<E, NodeEvent::Error>) {
                // The text is copied for the start card before the next line moves it into the
                // toast.
                if (starting) start_error = e.text;
                push_toast(std::move(e.text), true);
            } else if constexpr (std::is_same_v<E, NodeEvent::Info>) {
                push_toast(std::move(e.text), false);
            }
        },
        event.value);
}

void App::update() {
    // Frames may be far apart while the window waits for input. The cap keeps such a gap from
    // ageing the toasts by its full length in one pass.
    const float time_step = std::min(ImGui::GetIO().DeltaTime, MAX_TOAST_STEP);
    drain_events();
    // Reset before drawing, because a page may call request_frame() while it draws and a later
    // reset would lose that.
    next_frame_ = NextFrame::OnInput;

    if (phase != OnboardingStep::Ready) {
        // Toasts wait, unaged, until the start card or the main window shows.
        draw_onboarding_card(*this);
        return;
    }
    if (starting) {
        draw_start_card(*this);
    } else {
        draw_main_window(*this);
    }
    const bool toasts_left = toasts.pass(time_step);
    // Remaining toasts need continuous frames to age, so they win over the slower 200 ms pace used
    // while the node starts. With neither, the value set earlier in the frame stays.
    if (toasts_left) {
        next_frame_ = NextFrame::AtOnce;
    } else if (node_view.status.is(NodeStatus::Kind::Starting)) {
        next_frame_ = NextFrame::Within200ms;
    }
}

}  // namespace korvalt::app
