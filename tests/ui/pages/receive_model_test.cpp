// The receive page: invoice request, displayed data and URI, address pick-up, copy feedback, and
// QR images read back by an independent decoder (zbarimg).
#include "ui/receive/qr_image.hpp"
#include "ui/receive/receive_model.hpp"

#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

namespace korvalt::ui {
namespace {

// Drives the receive form through its free functions, as the page would, and checks the returned
// command, text or flag. An invoice or address enters the form, the chosen tab decides which one
// is displayed, and from that comes the URI that render_qr() turns into pixels. The QR tests check
// those pixels directly and then through zbarimg, so the encoder is not judged by its own code. No
// window or GPU is needed, as texture release is a callback.
TEST(ReceiveModel, InvoiceAmountTable) {
    const struct {
        const char* amount;
        std::optional<std::uint64_t> msat;
    } cases[] = {
        {"", std::nullopt},     {"0", 0},          {" 2500 ", 2500000},       {"+7", 7000},
        {"abc", std::nullopt},  {"1,000", std::nullopt},
        {"18446744073709551", 18446744073709551000ull},
        {"18446744073709552", std::nullopt},  // its millisatoshis would not fit
    };
    for (const auto& c : cases) {
        ReceiveForm form;
        form.amount_text = c.amount;
        form.description_text = " Кофе ";
        const NodeCommand command = create_invoice_clicked(form);
        const auto* create = command.get_if<NodeCommand::CreateInvoice>();
        // A null pointer means another kind of command; the test must stop before reading through
        // it.
        ASSERT_NE(create, nullptr);
        // Satoshis are multiplied by 1000. 18446744073709551 still fits in 64 bits as
        // millisatoshis and one more does not. Empty, unreadable and overflowing text all give no
        // amount.
        EXPECT_EQ(create->amount_msat, c.msat) << '"' << c.amount << '"';
        EXPECT_EQ(create->description, " Кофе ");  // not trimmed
        EXPECT_EQ(create->expiry_secs, 3600u);
        // The click leaves the typed text in place.
        EXPECT_EQ(form.amount_text, c.amount);
    }
}

TEST(ReceiveModel, DisplayedDataUriAndShortening) {
    ReceiveForm form;
    EXPECT_FALSE(wanted_qr_text(form));  // "Ожидание данных..."
    invoice_created(form, "LNBCRT1ABC");
    // The QR text gets a scheme and is lower-cased, while displayed_data() below keeps the case as
    // received.
    EXPECT_EQ(wanted_qr_text(form), "lightning:lnbcrt1abc");
    form.onchain = true;
    EXPECT_FALSE(wanted_qr_text(form));  // no address yet

    NodeSnapshot snapshot;
    snapshot.onchain_address = "BCRT1QADDRESS";
    // The result says whether the form's address changed, so a repeated snapshot reports false.
    EXPECT_TRUE(take_address(form, snapshot));
    EXPECT_FALSE(take_address(form, snapshot));  // unchanged
    EXPECT_EQ(wanted_qr_text(form), "bitcoin:bcrt1qaddress");
    EXPECT_EQ(*displayed_data(form), "BCRT1QADDRESS");

    EXPECT_EQ(short_data(std::string(20, 'x')), std::string(20, 'x'));
    EXPECT_EQ(short_data(std::string(32, 'x')), std::string(32, 'x'));
    // 12 + 9 + 12 is 33 characters, one over the limit of 32, so the first and last 12 stay.
    EXPECT_EQ(short_data("abcdefghijkl" + std::string(9, '-') + "ABCDEFGHIJKL"), "abcdefghijkl...ABCDEFGHIJKL");
}

TEST(ReceiveModel, CopyFeedbackLastsTwoSecondsWithoutInput) {
    ReceiveForm form;
    EXPECT_FALSE(copy_clicked(form));  // nothing to copy
    invoice_created(form, "LNBC1Exact");
    EXPECT_EQ(copy_clicked(form), "LNBC1Exact");  // the data as received, no prefix
    EXPECT_EQ(copy_label(form), "✔ Ок!");
    float elapsed = 0;
    int frames = 0;
    // Two seconds take about 120 steps. The limit of 1000 ends the loop if the feedback does not
    // expire, and the tolerance of 0.05 s is three frames, enough for the uncounted last call and
    // rounding.
    while (age_copy_feedback(form, 1.0f / 60)) {  // each call asks for the next frame itself
        elapsed += 1.0f / 60;
        if (++frames > 1000) break;
    }
    EXPECT_NEAR(elapsed, 2.0f, 0.05f);
    EXPECT_FALSE(form.copied);
    EXPECT_EQ(copy_label(form), "⧉ Копировать");
}

TEST(ReceiveModel, TextureHandleReleasesOnReplace) {
    // Static, so the lambda can use it without a capture; cleared because its contents would
    // survive a repeated run in the same process.
    static std::vector<std::uint32_t> released;
    released.clear();
    auto release = [](std::uint32_t id) { released.push_back(id); };
    {
        ReceiveForm form;
        form.qr = QrImage{TextureHandle(7, release), "a"};
        form.qr = QrImage{TextureHandle(8, release), "b"};
        // Assigning the second image releases texture 7 at once, and the moved-from temporaries
        // must not release 8. That happens once, when the form goes out of scope.
        EXPECT_EQ(released, std::vector<std::uint32_t>{7});
    }
    EXPECT_EQ(released, (std::vector<std::uint32_t>{7, 8}));
}

// Writes the grey values as a binary PGM, one byte per pixel, and lets zbarimg decode it. Failures
// come back as text in angle brackets, so the caller's comparison shows what went wrong.
std::string zbar_read(const QrPixels& pixels) {
    korvalt::testing::TempDir dir;
    const auto path = dir.path() / "qr.pgm";
    {
        // The block closes the stream, so the whole image is on disk before the other program
        // opens it.
        std::ofstream out(path, std::ios::binary);
        out << "P5\n" << pixels.side << ' ' << pixels.side << "\n255\n";
        for (int y = 0; y < pixels.side; ++y)
            for (int x = 0; x < pixels.side; ++x) out.put(static_cast<char>(pixels.grey(x, y)));
    }
    const std::string command = "zbarimg --quiet --raw -Sbinary '" + path.string() + "' 2>/dev/null";
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return "<popen failed>";
    std::string out;
    char buffer[512];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    // A non-zero status covers a missing zbarimg as well as an image in which it found no code.
    if (pclose(pipe) != 0) return "<zbarimg failed: " + out + ">";
    // Older zbarimg releases end a raw result with a line break; the data itself has none.
    if (out.ends_with('\n')) out.pop_back();
    return out;
}

TEST(QrImage, GeometryAndColours) {
    const auto pixels = render_qr("bitcoin:bcrt1qexample");
    ASSERT_TRUE(pixels) << pixels.error();
    ASSERT_EQ(pixels->side % 8, 0);
    // A module is 8 pixels wide and the quiet zone takes 4 modules on each side. The smallest
    // code, 21 modules, is thus (21 + 8) × 8 = 232 pixels wide.
    const int modules = pixels->side / 8 - 8;
    EXPECT_GE(modules, 21);
    EXPECT_EQ((modules - 17) % 4, 0);  // a valid QR version's side
    EXPECT_EQ(pixels->rgba.size(), static_cast<std::size_t>(pixels->side) * pixels->side * 4);
    // Steps by whole RGBA pixels: each must be pure black or white and fully opaque.
    for (std::size_t i = 0; i < pixels->rgba.size(); i += 4) {
        const auto v = pixels->rgba[i];
        ASSERT_TRUE(v == 0 || v == 255);
        ASSERT_EQ(pixels->rgba[i + 1], v);
        ASSERT_EQ(pixels->rgba[i + 2], v);
        ASSERT_EQ(pixels->rgba[i + 3], 255);
    }
    // Quiet zone white; the finder pattern's corner module black, a whole 8 × 8 block of it.
    EXPECT_EQ(pixels->grey(31, 31), 255);
    // The quiet zone covers pixels 0 to 31, so the first module spans 32 to 39.
    EXPECT_EQ(pixels->grey(32, 32), 0);
    EXPECT_EQ(pixels->grey(39, 39), 0);
}

TEST(QrImage, ZbarReadsBackTheExactUri) {
    ReceiveForm form;
    invoice_created(form,
                    "LNBCRT25U1PJ9ZQ4PP5QQQSYQCYQ5RQWZQFQQQSYQCYQ5RQWZQFQQQSYQCYQ5RQWZQFQYPQDQ5XYSXXATSYP3K7ENXV4JSXQZPU"
                    "SP5ZYG3ZYG3ZYG3ZYG3ZYG3ZYG3ZYG3ZYG3ZYG3ZYG3ZYG3ZYG3ZYG3ZYGS9QYYSSQ");
    NodeSnapshot snapshot;
    snapshot.onchain_address = "bcrt1qw508d6qejxtdg4y5r3zarvary0c5xw7kygt080";
    take_address(form, snapshot);
    // One form holds both the invoice and the address, and switching the tab alone must change the
    // URI.
    for (bool onchain : {false, true}) {
        form.onchain = onchain;
        const auto uri = wanted_qr_text(form);
        ASSERT_TRUE(uri);
        const auto pixels = render_qr(*uri);
        ASSERT_TRUE(pixels) << pixels.error();
        EXPECT_EQ(zbar_read(*pixels), *uri);
    }
}

TEST(QrImage, TooLongTextFailsWithTheEncoderError) {
    // This byte is outside the QR alphanumeric set, so byte mode applies, where version 40 at
    // level M holds 2,331 bytes.
    const auto pixels = render_qr(std::string(3000, '\x7f'));  // beyond version 40 at level M
    ASSERT_FALSE(pixels);
    EXPECT_FALSE(pixels.error().empty());
}

}  // namespace
}  // namespace korvalt::ui
