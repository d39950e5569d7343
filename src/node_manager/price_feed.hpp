// The BTC/USD price from CoinGecko's simple-price API: one plain GET per fetch, every failure
// silent (the caller keeps its last good price).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvalt {

inline constexpr std::string_view COINGECKO_PRICE_URL =
    "https://api.coingecko.com/api/v3/simple/price?ids=bitcoin&vs_currencies=usd";
inline constexpr std::string_view PRICE_USER_AGENT = "KorvaltWallet/0.0.1";
inline constexpr long PRICE_TIMEOUT_MS = 10000;

//! libcurl's global set-up (and with it OpenSSL's). libcurl wants it done before a second thread
//! exists: done first on the worker's thread, it could still be running while the process ends
//! and OpenSSL tears itself down, a crash at exit. start_node_worker calls it on its caller's
//! thread; later calls do nothing.
void init_http_once();

//! The number at bitcoin → usd of a JSON body, integer or fraction; nothing for anything else.
std::optional<double> parse_btc_usd_price(std::string_view body);

class PriceFeed {
public:
    explicit PriceFeed(std::string url = std::string(COINGECKO_PRICE_URL)) : url_(std::move(url)) {}

    //! One request (at most 10 s in all). The status code is not looked at: whatever body comes
    //! back is parsed. Nothing on any failure.
    std::optional<double> fetch() const;

private:
    std::string url_;
};

}  // namespace korvalt
