// Screenshots of every page with a populated snapshot, drawn by the real renderer in a hidden
// window. Runs only when KORVALT_SCREENSHOT_DIR names an output folder and a display exists
// (scripts/page_screenshots runs it under Xvfb); the on-chain receive page's QR code is read
// back from the screenshot with zbarimg. Failed payments show their reason under the pointer, and
// closing channels their wait, in one screenshot per kind.
#include "app/app.hpp"
#include "ui/pages/payment_fixtures.hpp"
#include "ui/theme/theme.hpp"

#include "temp_dir.hpp"

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>
#include <stb/stb_image_write.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

namespace korvalt::ui {
namespace {

using app::Screen;
namespace fs = std::filesystem;

// Draws the app's pages through Dear ImGui's real GLFW and OpenGL backends and writes what lands
// in the framebuffer to PNG files. Both tests skip unless the environment asks for them, then open
// one window and reuse it for many short-lived apps. Each picture starts with a new App whose
// public state is filled in by hand, so no node runs behind it. Three frames are drawn and the
// last one is read back. The first test walks a table of pages; the second walks the enums of
// payment failures and closing waits.
constexpr int WIDTH = 1280, HEIGHT = 820;
// Goes into the snapshot and into the text expected from the QR code, so both sides of that
// comparison stay equal. It is lower case already, as the QR text lower-cases the address.
constexpr const char* ADDRESS = "bcrt1qw508d6qejxtdg4y5r3zarvary0c5xw7kygt080";

// Owns the hidden window, its OpenGL context and the ImGui context. Call open() once and check its
// result before frame() or save_png(), which both need the OpenGL context to be current.
class ScreenshotWindow {
public:
    bool open() {
        if (glfwInit() != GLFW_TRUE) return false;
        // OpenGL 3.0 goes with the GLSL version 130 given to the renderer below; change the two
        // together.
        glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
        glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
        glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
        window_ = glfwCreateWindow(WIDTH, HEIGHT, "pages", nullptr, nullptr);
        if (window_ == nullptr) return false;
        // The context must be current before the OpenGL backend starts, because that backend makes
        // GL calls on whatever context the thread has.
        glfwMakeContextCurrent(window_);
        context_ = ImGui::CreateContext();
        // Without a file name ImGui neither loads nor saves window positions, so one run cannot
        // change the layout of the next.
        ImGui::GetIO().IniFilename = nullptr;
        auto theme = install_theme();
        if (!theme) return false;
        theme_ = std::move(*theme);
        // With false the backend installs no GLFW callbacks; input comes from frame() instead.
        ImGui_ImplGlfw_InitForOpenGL(window_, false);
        ImGui_ImplOpenGL3_Init("#version 130");
        return true;
    }
    // Teardown runs in reverse of open(): the backends need a live ImGui context and the renderer
    // frees its objects in a live GL context, so both go before the window. The null checks cover
    // an open() that stopped before creating either one.
    ~ScreenshotWindow() {
        if (context_ != nullptr) {
            ImGui_ImplOpenGL3_Shutdown();
            ImGui_ImplGlfw_Shutdown();
            ImGui::DestroyContext(context_);
        }
        if (window_ != nullptr) glfwDestroyWindow(window_);
        glfwTerminate();
    }

    //! One frame; `mouse` puts the pointer there (the hidden window has no pointer of its own).
    void frame(app::App& app, std::optional<ImVec2> mouse = std::nullopt) {
        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplGlfw_NewFrame();
        // Placed after the GLFW backend's own update, which could overwrite it, and before
        // ImGui::NewFrame, which works out what the pointer hovers.
        if (mouse) ImGui::GetIO().MousePos = *mouse;
        // Replaces the size the backend took from the window. With a scale of 1, one layout unit
        // is one pixel, so the page fills exactly the 1280 × 820 area that save_png() reads, even
        // on a high-density display.
        ImGui::GetIO().DisplaySize = ImVec2(WIDTH, HEIGHT);
        ImGui::GetIO().DisplayFramebufferScale = ImVec2(1, 1);
        ImGui::NewFrame();
        app.update();
        ImGui::Render();
        glViewport(0, 0, WIDTH, HEIGHT);
        glClearColor(0, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    }

    // Saves the last frame drawn and returns false if the file cannot be written.
    bool save_png(const fs::path& path) {
        std::vector<unsigned char> pixels(static_cast<std::size_t>(WIDTH) * HEIGHT * 4);
        // frame() does not swap buffers, so the finished picture is still in the back buffer.
        glReadBuffer(GL_BACK);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glReadPixels(0, 0, WIDTH, HEIGHT, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
        // OpenGL hands over the bottom row first while PNG starts at the top; without the flip the
        // page would be upside down and its text unreadable.
        stbi_flip_vertically_on_write(1);
        return stbi_write_png(path.string().c_str(), WIDTH, HEIGHT, 4, pixels.data(), WIDTH * 4) != 0;
    }

private:
    GLFWwindow* window_ = nullptr;
    ImGuiContext* context_ = nullptr;
    std::unique_ptr<Theme> theme_;
};

// Returns the decoded text, or an empty string if the pipe cannot be opened or nothing is decoded,
// which then fails the caller's comparison. Error output is dropped.
std::string zbar_read(const fs::path& png) {
    const std::string command = "zbarimg --quiet --raw -Sbinary '" + png.string() + "' 2>/dev/null";
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return {};
    std::string out;
    char buffer[512];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    pclose(pipe);
    // Takes off the one line break that zbarimg may add after the data.
    if (out.ends_with('\n')) out.pop_back();
    return out;
}

TEST(PageScreenshots, EveryPage) {
    const char* out_dir = std::getenv("KORVALT_SCREENSHOT_DIR");
    // Checked before any window is made, so a machine without a display reports a skip and not a
    // failed open().
    if (out_dir == nullptr || std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs KORVALT_SCREENSHOT_DIR and a display";
    const fs::path out(out_dir);
    fs::create_directories(out);
    ScreenshotWindow window;
    ASSERT_TRUE(window.open());

    // The trailing flags default to false, so a row names just what differs: "history_empty" sets
    // the fourth value, "channels_closing" the fifth.
    const struct {
        const char* name;
        Screen screen;
        bool onchain_tab;
        bool empty = false;    // a node with nothing yet: the pages' empty states
        bool closing = false;  // a channel closing on the chain, its money on its way back
    } pages[] = {{"dashboard", Screen::Dashboard, false},
                 {"channels", Screen::Channels, false},
                 {"send", Screen::Send, false},
                 {"receive_lightning", Screen::Receive, false},
                 {"receive_onchain", Screen::Receive, true},
                 {"history", Screen::History, false},
                 {"settings", Screen::Settings, false},
                 {"history_empty", Screen::History, false, true},
                 {"channels_empty", Screen::Channels, false, true},
                 {"channels_closing", Screen::Channels, false, false, true}};
    for (const auto& page : pages) {
        // Declared before the app so that it is destroyed after it; the app holds this path. The
        // unused queue ends likewise live until the page is done.
        korvalt::testing::TempDir dir;
        auto [command_sender, command_receiver] = make_queue<NodeCommand>();
        auto [event_sender, event_receiver] = make_queue<NodeEvent>();
        app::App app(app::AppSetup{dir.path(), std::move(command_sender), std::move(event_receiver), true});
        app.starting = false;
        app.screen = page.screen;
        app.node_view = ui::testing::populated_snapshot(ADDRESS);
        if (page.empty) {
            app.node_view.payments.clear();
            app.node_view.channels.clear();
        }
        app.send.invoice_text =
            "lnbc1pvjluezsp5zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zygspp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsyq"
            "cyq5rqwzqfqypqdpl2pkx2ctnv5sxxmmwwd5kgetjypeh2ursdae8g6twvus8g6rfwvs8qun0dfjkxaq9qrsgq357wnc5r2ueh7ck6q93dj32"
            "dlqnls087fxdwk8qakdyafkq3yap9us6v52vjjsrvywa6rt52cm9r9zqt8r2t7mlcwspyetp5h2tztugp9lfyql";
        // The text was written straight into the form, with no typing to trigger the change
        // handler, so it is called by hand.
        invoice_changed(app.send);
        app.receive.onchain = page.onchain_tab;
        app.receive.amount_text = "2500";
        app.receive.description_text = "Кофе";
        invoice_created(app.receive,
                        "lnbcrt25u1pj9zq4pp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqypqdq5xysxxatsyp3k7enxv4jsxqz"
                        "pusp5zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zygs9qyyssq");
        if (page.closing) {
            // The last fixture channel has 300,000 sat on our side, so 296,240 sat coming back is
            // a plausible amount. The wait and the row's claimable sum carry the same figure and
            // should be changed together.
            ChannelRow& closing = app.node_view.channels.back();
            closing.closing = ClosingWait{ClosingWait::Kind::TimeLock, 296'240, 143};
            closing.claimable_on_close_sats = 296'240;
        }
        // Open for "channels", shut for "channels_empty" and "channels_closing", so the pictures
        // show the page both ways.
        app.channels.form_open = !page.empty && !page.closing;
        for (int i = 0; i < 3; ++i) window.frame(app);  // let the layout settle
        const fs::path png = out / (std::string(page.name) + ".png");
        ASSERT_TRUE(window.save_png(png)) << png;
        if (page.onchain_tab) {
            // Tells a QR image that was not made apart from one that was drawn but cannot be read.
            ASSERT_TRUE(app.receive.qr);
            EXPECT_EQ(zbar_read(png), std::string("bitcoin:") + ADDRESS);
        }
    }
}

// The app with a populated snapshot, on `screen`.
std::unique_ptr<app::App> populated_app(const korvalt::testing::TempDir& dir, Screen screen) {
    // The receiver of commands and the sender of events end with this function, so the returned
    // app serves for drawing from the state set here. The caller must keep `dir` alive longer than
    // the app.
    auto [command_sender, command_receiver] = make_queue<NodeCommand>();
    auto [event_sender, event_receiver] = make_queue<NodeEvent>();
    auto app = std::make_unique<app::App>(app::AppSetup{dir.path(), std::move(command_sender), std::move(event_receiver), true});
    app->starting = false;
    app->screen = screen;
    app->node_view = ui::testing::populated_snapshot(ADDRESS);
    return app;
}

// Asserts just that each picture was written; the wording is there to be looked at, while
// payment_failure_text has its own tests.
TEST(PageScreenshots, EveryPaymentFailureAndClosingWaitInRussian) {
    const char* out_dir = std::getenv("KORVALT_SCREENSHOT_DIR");
    if (out_dir == nullptr || std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs KORVALT_SCREENSHOT_DIR and a display";
    const fs::path out = fs::path(out_dir) / "reasons";
    fs::create_directories(out);
    ScreenshotWindow window;
    ASSERT_TRUE(window.open());

    std::array<std::uint8_t, 33> node{};
    node.fill(0x03);
    // A compressed public key starts with 02 or 03, so the first byte is set apart from the
    // filler.
    node[0] = 0x02;
    for (const auto kind : ln::ALL_PAYMENT_FAILURE_KINDS) {
        korvalt::testing::TempDir dir;
        auto app = populated_app(dir, Screen::History);
        // The newest payment, first in the list, failed for this reason.
        PaymentRow& failed = app->node_view.payments.back();
        failed.kind = PaymentRowKind::LightningSent;
        failed.status = PaymentRowStatus::Failed;
        // One set of figures serves every kind, and each sentence picks the fields it needs. Above
        // the fee limit, for example, 25'000 and 31'500 msat read as 25 sat and 31.500 sat.
        failed.failure = ln::PaymentFailure{.kind = kind,
                                            .amount_msat = 25'000,
                                            .needed_msat = 31'500,
                                            .attempts = 3,
                                            .last = ln::PaymentFailureKind::RouteRefused,
                                            .refusal = ln::PaymentRefusal{2, 3, node, 0x1007}};
        // The point has to lie on the first row of the history list for the reason to appear; if
        // the layout moves that row, move the point too.
        for (int i = 0; i < 3; ++i) window.frame(*app, ImVec2(600, 165));
        const fs::path png = out / ("payment_failure_" + std::to_string(static_cast<int>(kind)) + ".png");
        ASSERT_TRUE(window.save_png(png)) << png;
    }
    // Counts through LAST_KIND itself, which relies on the kinds being numbered from 0 without
    // gaps.
    for (int k = 0; k <= static_cast<int>(ClosingWait::LAST_KIND); ++k) {
        const auto kind = static_cast<ClosingWait::Kind>(k);
        korvalt::testing::TempDir dir;
        auto app = populated_app(dir, Screen::Channels);
        ChannelRow& closing = app->node_view.channels.back();
        closing.closing = ClosingWait{kind, 296'240, 143};
        closing.claimable_on_close_sats = 296'240;
        for (int i = 0; i < 3; ++i) window.frame(*app);
        const fs::path png = out / ("closing_wait_" + std::to_string(static_cast<int>(kind)) + ".png");
        ASSERT_TRUE(window.save_png(png)) << png;
    }
}

}  // namespace
}  // namespace korvalt::ui
