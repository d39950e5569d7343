/*
 * Encodes a text into a grid of QR modules and paints the grid into a white RGBA image, leaving a
 * light margin around it.
 */
#include "ui/receive/qr_image.hpp"

#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace korvalt::ui {

std::expected<QrPixels, std::string> render_qr(std::string_view text) {
    const std::string data(text);  // the encoder wants a terminated string
    // Failure shows only as a null result with the reason in errno, so an old ERANGE must not
    // survive to be read below.
    errno = 0;
    // The deleter frees the code on each way out.
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeString(data.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), &QRcode_free);
    if (!code) {
        if (errno == ERANGE) return std::unexpected(std::string("input data is too large for a QR code"));
        return std::unexpected(std::string("QR encoding failed: ") + std::strerror(errno));
    }

    const int modules = code->width;
    QrPixels pixels;
    // The margin counts on both sides: 21 modules give (21 + 2 * 4) * 8 = 232 pixels.
    pixels.side = (modules + 2 * QR_QUIET_MODULES) * QR_MODULE_PIXELS;
    // Filling with 255 makes each pixel white and opaque, so the loops need to paint only dark
    // modules.
    pixels.rgba.assign(static_cast<std::size_t>(pixels.side) * pixels.side * 4, 255);
    for (int my = 0; my < modules; ++my) {
        for (int mx = 0; mx < modules; ++mx) {
            // Bit 0 of each module byte is its colour: 1 dark, 0 light.
            if ((code->data[my * modules + mx] & 1) == 0) continue;
            const int x0 = (mx + QR_QUIET_MODULES) * QR_MODULE_PIXELS;
            const int y0 = (my + QR_QUIET_MODULES) * QR_MODULE_PIXELS;
            for (int y = y0; y < y0 + QR_MODULE_PIXELS; ++y) {
                std::uint8_t* row = &pixels.rgba[(static_cast<std::size_t>(y) * pixels.side + x0) * 4];
                for (int x = 0; x < QR_MODULE_PIXELS; ++x) {
                    row[x * 4 + 0] = 0;
                    row[x * 4 + 1] = 0;
                    row[x * 4 + 2] = 0;  // alpha stays 255
                }
            }
        }
    }
    return pixels;
}

}  // namespace korvalt::ui
