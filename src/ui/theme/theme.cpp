// Installing the look once at start, and the fonts again when the display's scale changes.
#include "ui/theme/theme.hpp"

#include "ui/theme/style.hpp"

namespace korvalt::ui {

Result<std::unique_ptr<Theme>> install_theme(float pixels_per_point) {
    ImGuiIO& io = ImGui::GetIO();
    auto fonts = FontSet::build(*io.Fonts, pixels_per_point);
    if (!fonts) return std::unexpected(fonts.error());
    auto theme = std::make_unique<Theme>();
    theme->fonts = std::move(*fonts);
    theme->pixels_per_point = pixels_per_point;
    theme->context.fonts = &theme->fonts;
    io.FontDefault = theme->fonts.body();
    install_style(ImGui::GetStyle());
    attach_ui_context(&theme->context);
    return theme;
}

Result<void> rebake_fonts(Theme& theme, float pixels_per_point) {
    ImGuiIO& io = ImGui::GetIO();
    io.Fonts->Clear();
    auto fonts = FontSet::build(*io.Fonts, pixels_per_point);
    if (!fonts) {
        // Keep a usable atlas: the previous scale is known to build.
        io.Fonts->Clear();
        if (auto previous = FontSet::build(*io.Fonts, theme.pixels_per_point)) {
            theme.fonts = std::move(*previous);
            io.FontDefault = theme.fonts.body();
        }
        return std::unexpected(fonts.error());
    }
    theme.fonts = std::move(*fonts);
    theme.pixels_per_point = pixels_per_point;
    io.FontDefault = theme.fonts.body();
    return {};
}

}  // namespace korvalt::ui
