// Frame cost of the history and dashboard pages with long payment lists, drawn headless (no GPU):
// the whole main-window frame (sidebar, page, toasts) as the window would run it.
#include "app/app.hpp"
#include "ui/theme/theme.hpp"

#include <benchmark/benchmark.h>
#include <imgui.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>

namespace {

using korvalt::NodeSnapshot;
using korvalt::PaymentRow;

// Rows are computed from their index alone, so runs with the same count draw the same list. Row
// 10, for example, gets kind 2, status 1, 1370 sats, an id of 64 'a' characters, a description
// ending in 10, a fee of 10 and a time 600 seconds after row 0.
NodeSnapshot snapshot_with_payments(std::size_t count) {
    NodeSnapshot snapshot;
    snapshot.status = korvalt::NodeStatus::running();
    snapshot.btc_usd_price = 97123.6;
    snapshot.payments.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        PaymentRow row;
        row.kind = static_cast<korvalt::PaymentRowKind>(i % 4);
        row.status = static_cast<korvalt::PaymentRowStatus>(i % 3);
        row.amount_sats = 1000 + i * 37;
        row.payment_id = std::string(64, "0123456789abcdef"[i % 16]);
        if (i % 2 == 0) row.description = "Оплата №" + std::to_string(i);
        if (i % 5 == 0) row.fee_sats = i % 100;
        row.timestamp = korvalt::UtcTime{std::chrono::seconds{1700000000 + static_cast<long>(i) * 60}};
        snapshot.payments.push_back(std::move(row));
    }
    return snapshot;
}

// Keep one alive at a time: CreateContext leaves an already current context in place, and GetIO
// here acts on whichever is current.
class HeadlessWindow {
public:
    HeadlessWindow() : context_(ImGui::CreateContext()) {
        ImGuiIO& io = ImGui::GetIO();
        // With no ini file, a window layout saved by an earlier run cannot change what is
        // measured.
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(1280, 820);
        auto theme = korvalt::ui::install_theme();
        if (!theme) std::abort();
        theme_ = std::move(*theme);
        unsigned char* pixels = nullptr;
        int width = 0, height = 0;
        // Asking for the pixels builds the font atlas, which NewFrame needs when no renderer does
        // it. It follows the theme so that fonts added there are included; the pixels themselves
        // go unused.
        io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    }
    // The context goes first, while theme_ is still alive, because members are destroyed after
    // this body.
    ~HeadlessWindow() { ImGui::DestroyContext(context_); }

    void frame(korvalt::app::App& app) {
        // No platform backend measures time here, so a fixed step stands in and each frame
        // advances the clock equally.
        ImGui::GetIO().DeltaTime = 1.0f / 60.0f;
        ImGui::NewFrame();
        app.update();
        ImGui::Render();
    }

private:
    ImGuiContext* context_;
    std::unique_ptr<korvalt::ui::Theme> theme_;
};

//! The App of a wallet in its own data folder, past the start card, with `node_view` as given.
class BenchApp {
public:
    explicit BenchApp(korvalt::NodeSnapshot node_view)
        : dir_(std::filesystem::temp_directory_path() /
               ("korvalt-bench-" + std::to_string(std::random_device{}()))) {
        std::filesystem::create_directories(dir_);
        // The far ends of both queues die with this constructor, so no node answers the App and
        // its pages show the node_view set below.
        auto [command_sender, command_receiver] = korvalt::make_queue<korvalt::NodeCommand>();
        auto [event_sender, event_receiver] = korvalt::make_queue<korvalt::NodeEvent>();
        app = std::make_unique<korvalt::app::App>(
            korvalt::app::AppSetup{dir_, std::move(command_sender), std::move(event_receiver), true});
        app->starting = false;
        app->node_view = std::move(node_view);
    }
    ~BenchApp() {
        // The App must go before its folder is deleted, as it may still use files there.
        app.reset();
        std::filesystem::remove_all(dir_);
    }

    std::unique_ptr<korvalt::app::App> app;

private:
    std::filesystem::path dir_;
};

void page_frames(benchmark::State& state, korvalt::app::Screen screen, const char* search = "") {
    // Declared before the App, so the ImGui context outlives it.
    HeadlessWindow window;
    BenchApp bench(snapshot_with_payments(static_cast<std::size_t>(state.range(0))));
    bench.app->screen = screen;
    bench.app->history.search_text = search;
    window.frame(*bench.app);  // first frame lays the windows out
    for (auto _ : state) window.frame(*bench.app);
}

// The main window on its dashboard with a large wallet: 1 000 payments and 100 channels.
void BM_MainWindowFrame(benchmark::State& state) {
    HeadlessWindow window;
    BenchApp bench(snapshot_with_payments(1000));
    korvalt::app::App& app = *bench.app;
    for (int i = 0; i < 100; ++i) {
        korvalt::ChannelRow channel;
        channel.channel_id = std::string(32, "0123456789abcdef"[i % 16]);
        channel.counterparty_node_id = "02" + std::string(64, "0123456789abcdef"[(i * 7) % 16]);
        channel.capacity_sats = 1000000 + static_cast<std::uint64_t>(i) * 1000;
        channel.local_balance_sats = channel.capacity_sats / 3;
        // The remainder keeps the two balances summing to the capacity despite integer division:
        // 1001000 splits into 333666 and 667334.
        channel.remote_balance_sats = channel.capacity_sats - channel.local_balance_sats;
        channel.is_usable = i % 4 != 0;
        app.node_view.channels.push_back(std::move(channel));
    }
    window.frame(app);
    for (auto _ : state) window.frame(app);
}
BENCHMARK(BM_MainWindowFrame)->Unit(benchmark::kMicrosecond);

void BM_HistoryFrame(benchmark::State& state) { page_frames(state, korvalt::app::Screen::History); }
void BM_DashboardFrame(benchmark::State& state) { page_frames(state, korvalt::app::Screen::Dashboard); }
// A Cyrillic query in capitals: every description is lower-cased by the Unicode rules.
void BM_HistorySearchFrame(benchmark::State& state) {
    // Only even rows have descriptions, so this text occurs, ignoring case, in none of 100 rows,
    // five of 1000 (990 to 998) and 55 of 10000.
    page_frames(state, korvalt::app::Screen::History, "ОПЛАТА №99");
}

BENCHMARK(BM_HistoryFrame)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DashboardFrame)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HistorySearchFrame)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
