// The main window of an App on headless frames, showing one page with a given snapshot; the
// worker's end of the command queue is in the test's hands.
#pragma once

#include "app/app_harness.hpp"

namespace korvalt::testing {

class PageHarness : public AppHarness {
public:
    explicit PageHarness(app::Screen screen, NodeSnapshot snapshot = {}, ImVec2 display = ImVec2(1280, 820))
        : AppHarness(true, display, NoFirstFrame{}) {
        app->starting = false;  // straight to the main window
        app->screen = screen;
        app->node_view = std::move(snapshot);
        frame();
    }
};

inline NodeSnapshot running_snapshot() {
    return snapshot_with(NodeStatus::running());
}

}  // namespace korvalt::testing
