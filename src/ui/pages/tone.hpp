// The palette colours a page's logic asks for by name; the drawing code maps each to the theme's
// colour, so the page logic stays free of the GUI toolkit.
#pragma once

namespace korvalt::ui {

enum class Tone { TextPrimary, TextSecondary, TextMuted, Accent, Gold, Blue, Green, Red };

}  // namespace korvalt::ui
