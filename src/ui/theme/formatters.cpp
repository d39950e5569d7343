// Number texts shared by the screens.
#include "ui/theme/formatters.hpp"

#include <cstdio>

namespace korvalt::ui {

std::string format_sats(std::uint64_t sats) {
    const std::string digits = std::to_string(sats);
    std::string out;
    out.reserve(digits.size() + digits.size() / 3);
    for (std::size_t i = 0; i < digits.size(); ++i) {
        const std::size_t left_of_group_end = digits.size() - i;
        // A comma goes in where the digits left, this one included, are a multiple of three:
        // "1234567" gets one at i = 1 (six left) and i = 4 (three left). The i > 0 test keeps
        // "123456" from starting with a comma.
        if (i > 0 && left_of_group_end % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return out;
}

std::string format_usd(std::uint64_t sats, double btc_usd_price) {
    // 1,000 sats at a price of 50000 give 0.5, printed as "$0.5000".
    const double usd = static_cast<double>(sats) / 100000000.0 * btc_usd_price;
    char text[64];
    std::snprintf(text, sizeof text, usd >= 1.0 ? "$%.2f" : "$%.4f", usd);
    return text;
}

}  // namespace korvalt::ui
