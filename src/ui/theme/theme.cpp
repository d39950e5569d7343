// Installing the look once at start.
#include "ui/theme/theme.hpp"

#include "ui/theme/style.hpp"

namespace korvalt::ui {

Result<std::unique_ptr<Theme>> install_theme() {
    ImGuiIO& io = ImGui::GetIO();
    auto fonts = FontSet::build(*io.Fonts);
    if (!fonts) return std::unexpected(fonts.error());
    auto theme = std::make_unique<Theme>();
    theme->fonts = std::move(*fonts);
    theme->context.fonts = &theme->fonts;
    io.FontDefault = theme->fonts.body();
    install_style(ImGui::GetStyle());
    attach_ui_context(&theme->context);
    return theme;
}

}  // namespace korvalt::ui
