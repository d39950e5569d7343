// Any bytes as config.json: the reader returns a value or an error, never crashes or hangs.
#include "storage/wallet_config.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto config = korvalt::WalletConfig::from_json_text(text);
    if (config) {
        // Whatever loads must survive a save and load unchanged.
        auto again = korvalt::WalletConfig::from_json_text(config->to_json_text());
        if (!again || !(*again == *config)) __builtin_trap();
    }
    return 0;
}
