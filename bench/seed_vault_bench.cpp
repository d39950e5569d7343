// Cost of sealing and opening the seed vault against the key derivation alone: opening
// should cost nothing beyond the 100 000-round derivation.
#include "storage/seed_vault.hpp"

#include <benchmark/benchmark.h>

#include <array>
#include <filesystem>
#include <random>

namespace {

// One fixed phrase for both vault benchmarks, so differences between runs don't come from the
// input.
const char* const PHRASE = "legal winner thank year wave sausage worth useful legal winner thank yellow";

std::filesystem::path bench_dir() {
    // The random suffix keeps concurrent runs out of each other's vaults; the caller removes the
    // directory.
    auto dir = std::filesystem::temp_directory_path() / ("korvalt-bench-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir);
    return dir;
}

void BM_DeriveSeedKey(benchmark::State& state) {
    std::array<std::uint8_t, 32> salt{};
    for (auto _ : state) benchmark::DoNotOptimize(korvalt::derive_seed_key("password", salt));
}

void BM_Seal(benchmark::State& state) {
    const auto dir = bench_dir();
    // Directory setup and removal stay outside the loop, so only sealing is timed.
    for (auto _ : state) benchmark::DoNotOptimize(korvalt::SeedVault::seal(dir, PHRASE, "password"));
    std::filesystem::remove_all(dir);
}

void BM_Open(benchmark::State& state) {
    const auto dir = bench_dir();
    // Sealed once, untimed. After SkipWithError the loop below runs no iterations, but the
    // directory is still removed.
    if (!korvalt::SeedVault::seal(dir, PHRASE, "password")) state.SkipWithError("seal failed");
    for (auto _ : state) benchmark::DoNotOptimize(korvalt::SeedVault::open(dir, "password"));
    std::filesystem::remove_all(dir);
}

}  // namespace

// Each benchmark repeats five times and reports only aggregates such as mean and median, which
// makes the derivation directly comparable with seal and open.
BENCHMARK(BM_DeriveSeedKey)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Seal)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Open)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
