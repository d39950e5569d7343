// The widget helpers' context, stored with the toolkit context.
#include "ui/theme/ui_context.hpp"

#include <cstdlib>

namespace korvalt::ui {

void attach_ui_context(UiContext* context) { ImGui::GetIO().UserData = context; }

UiContext& ui_context() {
    auto* context = static_cast<UiContext*>(ImGui::GetIO().UserData);
    // Drawing without the theme installed is a programming error that no input can cause.
    if (context == nullptr) std::abort();
    return *context;
}

ImFont* font(float size, Face face, std::string_view shown) {
    const FontSet* fonts = ui_context().fonts;
    ImFont* found = fonts != nullptr ? fonts->get(size, face, shown) : nullptr;
    return found != nullptr ? found : ImGui::GetFont();
}

}  // namespace korvalt::ui
