// Process entry of Korvalt Wallet.
#include "storage/data_dir.hpp"
#include "storage/seed_vault.hpp"

#include <cstdio>

int main() {
    auto data_dir = korvalt::resolve_data_dir();
    if (!data_dir) {
        std::fprintf(stderr, "Не удалось открыть хранилище: %s\n", data_dir.error().describe().c_str());
        return 1;
    }
    std::printf("Korvalt Wallet: data in %s, sealed seed %s\n", data_dir->string().c_str(),
                korvalt::SeedVault::exists(*data_dir) ? "present" : "absent");
    return 0;
}
