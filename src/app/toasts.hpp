// Short notifications at the bottom-right corner: four seconds each (a warning, which asks the
// user to read and act, twelve), the last half second fading out, drawn over both panels by one
// pass at the end of the frame.
#pragma once

#include <string>
#include <vector>

namespace korvalt::app {

inline constexpr float TOAST_SECONDS = 4.0f;
inline constexpr float WARNING_TOAST_SECONDS = 12.0f;
inline constexpr float MAX_TOAST_STEP = 0.1f;

struct Toast {
    std::string message;
    bool is_error = false;
    bool is_warning = false;
    float remaining = TOAST_SECONDS;
};

//! The fill alpha (0–255) of a toast with `remaining` seconds left: opaque until the last
//! half second, then falling linearly to 0.
int toast_alpha(float remaining);

class ToastList {
public:
    //! Appends a toast with four seconds to live; the next pass draws it. A message already
    //! showing gets its four seconds again instead (and comes to the top).
    void push(std::string message, bool is_error);
    //! Appends a warning, in its own colour, with twelve seconds to live.
    void push_warning(std::string message);

    //! Ages every toast by `time_step` (already capped), drops the expired ones and draws the
    //! rest over everything, later ones on top. True when a toast is left, so the caller must
    //! ask for the next frame at once.
    bool pass(float time_step);

    const std::vector<Toast>& items() const { return toasts_; }

private:
    std::vector<Toast> toasts_;
};

}  // namespace korvalt::app
