// The QR code as a GPU texture ("qr_code"): uploaded once per text with linear filtering.
#pragma once

#include "ui/receive/receive_form.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace korvalt::ui {

//! Encodes `text` and uploads it as an opaque RGBA texture. Fails with the encoder's message.
std::expected<TextureHandle, std::string> make_qr_texture(std::string_view text);

//! Rebuilds the form's QR code for `text`; on failure the previous image stays.
void update_qr(ReceiveForm& form, const std::string& text);

}  // namespace korvalt::ui
