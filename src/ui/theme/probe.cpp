// Lookup in the per-frame widget record.
#include "ui/theme/probe.hpp"

namespace korvalt::ui {

// The pointer leads into the probe's own vector, so a later record or clear can invalidate it.
const ProbeItem* WidgetProbe::find(std::string_view label) const {
    for (const ProbeItem& item : items_)
        if (item.label == label) return &item;
    return nullptr;
}

// Matching is case-sensitive, and an empty `part` matches the first item.
const ProbeItem* WidgetProbe::find_containing(std::string_view part) const {
    for (const ProbeItem& item : items_)
        if (item.label.find(part) != std::string::npos) return &item;
    return nullptr;
}

}  // namespace korvalt::ui
