// Number texts shared by the screens: satoshi amounts with thousands commas and dollar values.
#pragma once

#include <cstdint>
#include <string>

namespace korvalt::ui {

//! Decimal digits grouped by three with "," ("1,234,567"); no sign, no unit.
std::string format_sats(std::uint64_t sats);

//! "$" and the dollar value of `sats` at `btc_usd_price`: 2 decimals from one dollar up,
//! 4 below; no thousands separators ("$90000.00", "$0.5000").
std::string format_usd(std::uint64_t sats, double btc_usd_price);

}  // namespace korvalt::ui
