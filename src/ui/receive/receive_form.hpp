// What the receive page keeps between frames: the amount and description fields, the last
// invoice and address, the selected tab, the copy confirmation and the QR code texture.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace korvalt::ui {

//! A GPU texture owned by the page; dropping or replacing it releases the texture.
class TextureHandle {
public:
    using Release = void (*)(std::uint32_t id);

    TextureHandle() = default;
    TextureHandle(std::uint32_t id, Release release) : id_(id), release_(release) {}
    TextureHandle(TextureHandle&& other) noexcept
        : id_(std::exchange(other.id_, 0)), release_(std::exchange(other.release_, nullptr)) {}
    TextureHandle& operator=(TextureHandle&& other) noexcept {
        if (this != &other) {
            reset();
            id_ = std::exchange(other.id_, 0);
            release_ = std::exchange(other.release_, nullptr);
        }
        return *this;
    }
    TextureHandle(const TextureHandle&) = delete;
    TextureHandle& operator=(const TextureHandle&) = delete;
    ~TextureHandle() { reset(); }

    std::uint32_t id() const { return id_; }

private:
    void reset() {
        if (id_ != 0 && release_ != nullptr) release_(id_);
        id_ = 0;
    }

    std::uint32_t id_ = 0;
    Release release_ = nullptr;
};

//! The QR code on screen ("qr_code") and the exact text it encodes.
struct QrImage {
    TextureHandle texture;
    std::string text;
};

struct ReceiveForm {
    std::optional<QrImage> qr;
    std::string amount_text;
    std::string description_text;
    std::optional<std::string> invoice;
    std::optional<std::string> address_seen;
    std::uint32_t expiry_minutes = 60;
    float copy_feedback_secs = 0;
    bool onchain = false;
    bool copied = false;
};

//! A new invoice from the worker becomes the page's current one. Its QR code is built the next
//! time the page is drawn (the shell switches to the page at once), since only drawing may touch
//! the GPU.
inline void invoice_created(ReceiveForm& form, std::string invoice) { form.invoice = std::move(invoice); }

}  // namespace korvalt::ui
