// Installs the wallet's look into the current toolkit context: fonts, style and the widget
// helpers' context.
#pragma once

#include "common/error.hpp"
#include "ui/theme/fonts.hpp"
#include "ui/theme/ui_context.hpp"

#include <memory>

namespace korvalt::ui {

struct Theme {
    FontSet fonts;
    float pixels_per_point = 1.0f;  // the display scale the fonts are baked for
    UiContext context;
};

//! Bakes the fonts into the current context's atlas (on the CPU) with `pixels_per_point` pixels
//! per point, installs the style and attaches the helpers' context. The result must live as long
//! as the toolkit context.
Result<std::unique_ptr<Theme>> install_theme(float pixels_per_point = 1.0f);

//! Bakes the fonts again for a new display scale (between frames; the renderer must upload the
//! atlas afterwards). On failure the fonts of the previous scale are baked again.
Result<void> rebake_fonts(Theme& theme, float pixels_per_point);

}  // namespace korvalt::ui
