#include "ui/receive/qr_texture.hpp"

#include "ui/receive/qr_image.hpp"

// GLFW brings in the platform's OpenGL header with what it needs first (windows.h on Windows).
#include <GLFW/glfw3.h>

namespace korvalt::ui {

namespace {

void release_texture(std::uint32_t id) {
    const GLuint name = id;
    glDeleteTextures(1, &name);
}

}  // namespace

std::expected<TextureHandle, std::string> make_qr_texture(std::string_view text) {
    auto pixels = render_qr(text);
    if (!pixels) return std::unexpected(std::move(pixels.error()));
    // Without a current GL context (a headless frame) there is nothing to upload to.
    if (glGetString(GL_VERSION) == nullptr) return std::unexpected(std::string("no graphics context for the QR code"));
    GLint previous = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
    GLuint name = 0;
    glGenTextures(1, &name);
    if (name == 0) return std::unexpected(std::string("no texture available for the QR code"));
    glBindTexture(GL_TEXTURE_2D, name);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, pixels->side, pixels->side, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 pixels->rgba.data());
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
    return TextureHandle(name, &release_texture);
}

void update_qr(ReceiveForm& form, const std::string& text) {
    auto texture = make_qr_texture(text);
    if (!texture) return;  // the previous image stays; the page tries again next frame
    form.qr = QrImage{std::move(*texture), text};
}

}  // namespace korvalt::ui
