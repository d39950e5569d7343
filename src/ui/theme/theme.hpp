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
    UiContext context;
};

//! Bakes the fonts into the current context's atlas (on the CPU), installs the style and
//! attaches the helpers' context. The result must live as long as the toolkit context.
Result<std::unique_ptr<Theme>> install_theme();

}  // namespace korvalt::ui
