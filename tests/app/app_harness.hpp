// An App driven by headless frames, with the worker's ends of both queues in the test's hands.
#pragma once

#include "app/app.hpp"
#include "temp_dir.hpp"
#include "ui/headless.hpp"

#include <functional>
#include <memory>
#include <vector>

namespace korvalt::testing {

class AppHarness {
public:
    explicit AppHarness(bool seed_exists = false) : AppHarness(seed_exists, ImVec2(1280, 820), NoFirstFrame{}) {
        frame();
    }

    std::function<void()> draw() {
        return [this] { app->update(); };
    }
    void frame(float delta_time = 1.0f / 60.0f) { ui.frame(draw(), delta_time); }
    bool click(std::string_view label) { return ui.click(label, draw()); }
    bool type_into(std::string_view field, std::string_view text) { return ui.type_into(field, text, draw()); }
    void press_enter() { ui.press_enter(draw()); }
    //! An event from the worker, handled by the next frame.
    void send_event(NodeEvent event) { events_.send(std::move(event)); }

    //! The commands the App sent since the last call, in order.
    std::vector<NodeCommand> sent() {
        std::vector<NodeCommand> out;
        while (auto command = commands_.try_receive()) out.push_back(std::move(*command));
        return out;
    }

    const ui::ProbeItem* find(std::string_view label) const { return ui.probe().find(label); }
    std::size_t count(std::string_view label) const {
        std::size_t n = 0;
        for (const auto& item : ui.probe().items()) n += item.label == label;
        return n;
    }
    bool any_containing(std::string_view part) const { return ui.probe().find_containing(part) != nullptr; }

    TempDir dir;
    HeadlessUi ui;
    std::unique_ptr<app::App> app;

protected:
    //! For harnesses that set the App up further before its first frame.
    struct NoFirstFrame {};
    AppHarness(bool seed_exists, ImVec2 display, NoFirstFrame) : ui(display) {
        auto [command_sender, command_receiver] = make_queue<NodeCommand>();
        auto [event_sender, event_receiver] = make_queue<NodeEvent>();
        commands_ = std::move(command_receiver);
        events_ = std::move(event_sender);
        app = std::make_unique<app::App>(
            app::AppSetup{dir.path(), std::move(command_sender), std::move(event_receiver), seed_exists});
    }

private:
    CommandReceiver commands_;
    EventSender events_;
};

inline NodeSnapshot snapshot_with(NodeStatus status) {
    NodeSnapshot snapshot;
    snapshot.status = std::move(status);
    return snapshot;
}

}  // namespace korvalt::testing
