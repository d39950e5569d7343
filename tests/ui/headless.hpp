// A toolkit context without a window for tests: the theme installed, the font atlas built on
// the CPU, and frames driven by hand (mouse and keys fed through the toolkit's input state).
#pragma once

#include "ui/theme/probe.hpp"
#include "ui/theme/theme.hpp"

#include <imgui.h>

#include <functional>
#include <memory>
#include <string_view>

namespace korvalt::testing {

class HeadlessUi {
public:
    explicit HeadlessUi(ImVec2 display = ImVec2(1280, 820));
    ~HeadlessUi();
    HeadlessUi(const HeadlessUi&) = delete;
    HeadlessUi& operator=(const HeadlessUi&) = delete;

    //! One frame of `draw` with the given time step; the probe holds that frame's items.
    void frame(const std::function<void()>& draw, float delta_time = 1.0f / 60.0f);

    //! Clicks the item labelled `label` found in the last frame: moves the mouse there and
    //! presses it on one frame, releases it on the next. False when no enabled item has it.
    bool click(std::string_view label, const std::function<void()>& draw);

    //! Types text into the item labelled `label` (clicks it first to focus it).
    bool type_into(std::string_view label, std::string_view text, const std::function<void()>& draw);

    //! Presses and releases Enter over two frames.
    void press_enter(const std::function<void()>& draw);

    //! Presses and releases a key over two frames, with Ctrl held when `ctrl` (Backspace, Delete,
    //! the arrows, Home, End, A, C, V, X are mapped).
    void press_key(ImGuiKey key, const std::function<void()>& draw, bool ctrl = false);

    const ui::WidgetProbe& probe() const { return probe_; }
    const ui::FontSet& fonts() const { return theme_->fonts; }

private:
    ImGuiContext* context_;
    std::unique_ptr<ui::Theme> theme_;
    ui::WidgetProbe probe_;
};

}  // namespace korvalt::testing
