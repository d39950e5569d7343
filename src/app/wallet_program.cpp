// Start-up in order: the data directory (a failure ends start-up before any window shows), the
// queues and the worker, the window with its icon and stored geometry, the look, the App; then
// frames until the window closes. The worker is detached and never waited for.
#include "app/wallet_program.hpp"

#include "app/app.hpp"
#include "app/ui_scale.hpp"
#include "app/window_geometry.hpp"
#include "app/window_icon.hpp"
#include "app/worker_start.hpp"
#include "storage/data_dir.hpp"
#include "storage/seed_vault.hpp"
#include "ui/theme/embedded_data.hpp"
#include "ui/theme/theme.hpp"

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace korvalt::app {

namespace {

constexpr const char* WINDOW_TITLE = "Korvalt Wallet  ⚡  Bitcoin Lightning";
// After input the toolkit needs a few frames to settle (hover, a layout that changed on a click).
constexpr int FRAMES_AFTER_INPUT = 2;

// The toolkit's GLFW layer keeps keys as a down/up state read once per frame, so a key pressed and
// released between two frames (a quick tap, or synthetic input) would never be seen. Releases of
// keys pressed since the last frame are therefore held back until that frame has been drawn.
struct KeyRelay {
    std::vector<int> pressed_since_frame;
    std::vector<std::array<int, 4>> held_releases;  // key, scancode, action, mods

    static void on_key(GLFWwindow* window, int key, int scancode, int action, int mods) {
        auto* relay = static_cast<KeyRelay*>(glfwGetWindowUserPointer(window));
        if (action == GLFW_RELEASE &&
            std::ranges::find(relay->pressed_since_frame, key) != relay->pressed_since_frame.end()) {
            relay->held_releases.push_back({key, scancode, action, mods});
            return;
        }
        if (action == GLFW_PRESS) relay->pressed_since_frame.push_back(key);
        ImGui_ImplGlfw_KeyCallback(window, key, scancode, action, mods);
    }

    //! After a frame: pass the held releases on. True when there were any (they need a frame).
    bool release_held(GLFWwindow* window) {
        pressed_since_frame.clear();
        const bool any = !held_releases.empty();
        for (const auto& [key, scancode, action, mods] : held_releases)
            ImGui_ImplGlfw_KeyCallback(window, key, scancode, action, mods);
        held_releases.clear();
        return any;
    }
};

void report_glfw_error(int code, const char* description) {
    std::fprintf(stderr, "GLFW: error %d: %s\n", code, description);
}

// Pixels per point: the content scale of the monitor the window is on (GLFW reports it again
// when the window moves to another monitor).
float pixels_per_point(GLFWwindow* window) {
    float x = 1.0f, y = 1.0f;
    glfwGetWindowContentScale(window, &x, &y);
    if (!std::isfinite(x) || x <= 0) return 1.0f;
    return std::clamp(x, ui::MIN_PIXELS_PER_POINT, ui::MAX_PIXELS_PER_POINT);
}

float units_per_point(GLFWwindow* window) {
    int window_width = 0, window_height = 0, framebuffer_width = 0, framebuffer_height = 0;
    glfwGetWindowSize(window, &window_width, &window_height);
    glfwGetFramebufferSize(window, &framebuffer_width, &framebuffer_height);
    return screen_units_per_point(pixels_per_point(window), window_width, framebuffer_width);
}

void limit_window_size(GLFWwindow* window) {
    const float units = units_per_point(window);
    glfwSetWindowSizeLimits(window, to_screen_units(WINDOW_MIN_WIDTH, units),
                            to_screen_units(WINDOW_MIN_HEIGHT, units), GLFW_DONT_CARE, GLFW_DONT_CARE);
}

// The size is kept in points, so the window reopens as large on a monitor of another scale.
WindowGeometry current_geometry(GLFWwindow* window, const WindowGeometry& restored) {
    WindowGeometry geometry = restored;
    geometry.maximized = glfwGetWindowAttrib(window, GLFW_MAXIMIZED) == GLFW_TRUE;
    if (!geometry.maximized) {
        int x = 0, y = 0, width = 0, height = 0;
        glfwGetWindowPos(window, &x, &y);
        geometry.x = x;
        geometry.y = y;
        glfwGetWindowSize(window, &width, &height);
        const float units = units_per_point(window);
        geometry.width = static_cast<int>(std::lround(static_cast<float>(width) / units));
        geometry.height = static_cast<int>(std::lround(static_cast<float>(height) / units));
    }
    return geometry;
}

GLFWwindow* open_window(const WindowGeometry& geometry) {
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    glfwWindowHint(GLFW_MAXIMIZED, geometry.maximized ? GLFW_TRUE : GLFW_FALSE);
    // The size is given in points: GLFW multiplies it by the monitor's scale, and resizes the
    // window when it moves to a monitor of another scale.
    glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
    GLFWwindow* window = glfwCreateWindow(geometry.width, geometry.height, WINDOW_TITLE, nullptr, nullptr);
    if (window == nullptr) return nullptr;
    limit_window_size(window);
    if (geometry.x && geometry.y) glfwSetWindowPos(window, *geometry.x, *geometry.y);

    const IconImage icon = decode_largest_icon(ui::embedded::icon_ico());
    if (!icon.empty()) {
        GLFWimage image{icon.width, icon.height, const_cast<unsigned char*>(icon.rgba.data())};
        glfwSetWindowIcon(window, 1, &image);
    }
    glfwMakeContextCurrent(window);
    glfwSwapInterval(1);
    glfwShowWindow(window);
    return window;
}

void wait_for_next_frame(NextFrame next, int& settle_frames) {
    switch (next) {
        case NextFrame::AtOnce:
            glfwPollEvents();
            return;
        case NextFrame::Within200ms:
            if (settle_frames > 0) {
                --settle_frames;
                glfwPollEvents();
            } else {
                glfwWaitEventsTimeout(0.2);
            }
            return;
        case NextFrame::OnInput:
            if (settle_frames > 0) {
                --settle_frames;
                glfwPollEvents();
            } else {
                glfwWaitEvents();
                settle_frames = FRAMES_AFTER_INPUT;
            }
            return;
    }
}

// After the window moved to a monitor of another scale: fonts baked for the new density, the
// atlas uploaded again, the minimum size in the new units.
void follow_display_scale(GLFWwindow* window, ui::Theme& theme) {
    const float scale = pixels_per_point(window);
    if (std::fabs(scale - theme.pixels_per_point) < 0.01f) return;
    if (auto baked = ui::rebake_fonts(theme, scale); !baked)
        std::fprintf(stderr, "Korvalt Wallet: %s\n", baked.error().describe().c_str());
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    ImGui_ImplOpenGL3_CreateFontsTexture();
    ImGui::GetIO().Fonts->ClearTexData();
    limit_window_size(window);
}

void draw_frame(GLFWwindow* window, App& app) {
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    measure_frame_in_points(ImGui::GetIO(), units_per_point(window));
    ImGui::NewFrame();
    app.update();
    ImGui::Render();
    int width = 0, height = 0;
    glfwGetFramebufferSize(window, &width, &height);
    glViewport(0, 0, width, height);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(window);
}

}  // namespace

int run_wallet_program() {
    auto data_dir = resolve_data_dir();
    if (!data_dir) {
        std::fprintf(stderr, "Не удалось открыть хранилище: %s\n", data_dir.error().describe().c_str());
        return 1;
    }

    glfwSetErrorCallback(report_glfw_error);
    if (glfwInit() != GLFW_TRUE) {
        std::fprintf(stderr, "GLFW: the window system could not be started\n");
        return 1;
    }
    const auto geometry_path = geometry_file();
    const WindowGeometry restored = load_geometry(geometry_path);
    GLFWwindow* window = open_window(restored);
    if (window == nullptr) {
        glfwTerminate();
        return 1;
    }

    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;               // the panels are fixed; only the window geometry is kept
    io.ConfigInputTextCursorBlink = false;  // a blinking cursor would need frames while idle
    auto theme = ui::install_theme(pixels_per_point(window));
    if (!theme) {
        std::fprintf(stderr, "Korvalt Wallet: %s\n", theme.error().describe().c_str());
        return 1;
    }
    ImGui_ImplGlfw_InitForOpenGL(window, true);
    ImGui_ImplOpenGL3_Init("#version 130");
    KeyRelay key_relay;
    glfwSetWindowUserPointer(window, &key_relay);
    glfwSetKeyCallback(window, &KeyRelay::on_key);

    auto [command_sender, command_receiver] = make_queue<NodeCommand>();
    auto [event_sender, event_receiver] = make_queue<NodeEvent>();
    start_worker(std::move(command_receiver), std::move(event_sender), *data_dir,
                 [] { glfwPostEmptyEvent(); });
    App app(AppSetup{*data_dir, std::move(command_sender), std::move(event_receiver),
                     SeedVault::exists(*data_dir)});

    int settle_frames = FRAMES_AFTER_INPUT;
    draw_frame(window, app);
    // The atlas now lives in a texture; its pixels on the CPU side (about 10 MB) are not needed.
    io.Fonts->ClearTexData();
    while (glfwWindowShouldClose(window) == GLFW_FALSE) {
        follow_display_scale(window, **theme);
        draw_frame(window, app);
        if (key_relay.release_held(window)) settle_frames = std::max(settle_frames, 1);
        wait_for_next_frame(app.next_frame(), settle_frames);
    }
    save_geometry(geometry_path, current_geometry(window, restored));

    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    glfwDestroyWindow(window);
    glfwTerminate();
    return 0;
}

}  // namespace korvalt::app
