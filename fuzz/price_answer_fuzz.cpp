// The price feed's reading of a server's answer: any bytes give a price or nothing, never a crash.
#include "node_manager/price_feed.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)korvalt::parse_btc_usd_price(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
