// What the widget helpers need from outside the toolkit: the baked fonts and, in tests, the
// widget probe. It hangs off the toolkit context (io.UserData), so each context has its own.
#pragma once

#include "ui/theme/fonts.hpp"
#include "ui/theme/probe.hpp"

namespace korvalt::ui {

struct UiContext {
    const FontSet* fonts = nullptr;
    WidgetProbe* probe = nullptr;  // set by tests only
    bool centre_items = false;     // lay items out centred in the available width
};

//! Attaches `context` to the current toolkit context; it must outlive that context's use.
void attach_ui_context(UiContext* context);
UiContext& ui_context();

//! The font for a size and face from the attached font set (the toolkit's default without one).
ImFont* font(float size, Face face = Face::Regular, std::string_view shown = {});

//! Lays the items inside its scope out centred in the available width (as in the onboarding and
//! start cards), or left-aligned again with `centred` false.
class CentredItems {
public:
    explicit CentredItems(bool centred = true) : previous_(ui_context().centre_items) {
        ui_context().centre_items = centred;
    }
    ~CentredItems() { ui_context().centre_items = previous_; }
    CentredItems(const CentredItems&) = delete;
    CentredItems& operator=(const CentredItems&) = delete;

private:
    bool previous_;
};

}  // namespace korvalt::ui
