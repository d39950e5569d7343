// The toast pass: one floating window per toast, all anchored 16 points in from the
// bottom-right corner, so several live toasts lie on top of each other.
#include "app/toasts.hpp"

#include "ui/theme/widgets.hpp"

#include <imgui_internal.h>

#include <algorithm>

namespace korvalt::app {

using namespace korvalt::ui;

int toast_alpha(float remaining) {
    const float alpha = std::min(remaining, 0.5f) * 2.0f * 255.0f;
    return static_cast<int>(std::clamp(alpha, 0.0f, 255.0f));
}

void ToastList::push(std::string message, bool is_error) {
    // Toasts of one message share one window: a repeat restarts the one showing, on top again,
    // rather than drawing its line a second time in that window.
    const auto same = std::find_if(toasts_.begin(), toasts_.end(), [&](const Toast& t) { return t.message == message; });
    if (same != toasts_.end()) {
        Toast repeated = std::move(*same);
        toasts_.erase(same);
        repeated.is_error = is_error;
        repeated.remaining = TOAST_SECONDS;
        toasts_.push_back(std::move(repeated));
        return;
    }
    toasts_.push_back(Toast{std::move(message), is_error});
}

void ToastList::push_warning(std::string message) {
    toasts_.push_back(Toast{std::move(message), false, true, WARNING_TOAST_SECONDS});
}

namespace {

void draw_toast(const Toast& toast, int alpha) {
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    const Colour fill = toast.is_error     ? Colour{80, 20, 20}
                        : toast.is_warning ? Colour{80, 56, 10}
                                           : Colour{20, 60, 30};
    const Colour stroke = toast.is_error ? RED : toast.is_warning ? ACCENT : GREEN;

    ImGui::SetNextWindowPos(ImVec2(display.x - 16, display.y - 16), ImGuiCond_Always, ImVec2(1, 1));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(14, 8));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 8);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, fill.with_alpha(static_cast<std::uint8_t>(alpha)).to_vec4());
    ImGui::PushStyleColor(ImGuiCol_Border, stroke.to_vec4());
    const std::string id = "toast_" + toast.message;
    constexpr ImGuiWindowFlags flags =
        ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings |
        ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav | ImGuiWindowFlags_NoInputs;
    if (ImGui::Begin(id.c_str(), nullptr, flags)) {
        label(toast.message, 13, WHITE);
        // Later toasts lie over earlier ones and every toast over the panels.
        ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
    }
    ImGui::End();
    ImGui::PopStyleColor(2);
    ImGui::PopStyleVar(3);
}

}  // namespace

bool ToastList::pass(float time_step) {
    if (toasts_.empty()) return false;
    std::vector<Toast> alive;
    alive.reserve(toasts_.size());
    for (Toast& toast : toasts_) {
        toast.remaining -= time_step;
        if (toast.remaining <= 0) continue;
        draw_toast(toast, toast_alpha(toast.remaining));
        alive.push_back(std::move(toast));
    }
    toasts_ = std::move(alive);
    return !toasts_.empty();
}

}  // namespace korvalt::app
