// A per-frame record of the labelled items the widget helpers drew (label, rectangle, enabled
// state, text colour), so that tests can find a button by its label and click it.
#pragma once

#include "ui/theme/palette.hpp"

#include <imgui.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvalt::ui {

enum class ProbeKind { Label, Button, TextField, RadioButton, Checkbox };

//! How an item painted in a widget state (text field, radio button, check box) looked: its fill,
//! its outline and the colour of its mark (the radio dot or the tick, drawn only when selected).
struct ProbePaint {
    Colour fill;
    float stroke_width;
    Colour stroke;
    Colour mark;
};

struct ProbeItem {
    ProbeKind kind;
    std::string label;  // the text as given by the screen (before any glyph remapping)
    ImVec2 min, max;
    bool enabled;
    Colour colour;  // the text colour
    const ImFont* font = nullptr;  // the font the label is drawn with; none for fields
    std::optional<ProbePaint> paint{};

    ImVec2 centre() const { return ImVec2((min.x + max.x) / 2, (min.y + max.y) / 2); }
};

class WidgetProbe {
public:
    void clear() { items_.clear(); }
    void record(ProbeItem item) { items_.push_back(std::move(item)); }
    const std::vector<ProbeItem>& items() const { return items_; }

    //! The first item of the frame whose label equals `label`, or nullptr.
    const ProbeItem* find(std::string_view label) const;
    //! The first item whose label contains `part`, or nullptr.
    const ProbeItem* find_containing(std::string_view part) const;

private:
    std::vector<ProbeItem> items_;
};

}  // namespace korvalt::ui
