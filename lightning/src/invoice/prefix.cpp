/*
 * Translates between the readable start of an invoice and a network with an optional amount in
 * millisatoshis. Reading matches a currency code first and hands what follows to parse_amount,
 * which scales it by its last character; writing picks the largest unit that leaves no remainder.
 * Both directions use the one currency table, whose order matters for reading.
 */
#include "invoice/prefix.hpp"

#include <array>
#include <limits>

namespace ln::invoice {

namespace {

struct Currency {
    std::string_view code;
    Network network;
};

// Longer codes first: "bcrt" and "tbs" begin like "bc" and "tb".
constexpr std::array<Currency, 4> CURRENCIES = {{{"bcrt", Network::Regtest},
                                                 {"bc", Network::Mainnet},
                                                 {"tbs", Network::Signet},
                                                 {"tb", Network::Testnet}}};

std::string_view currency_code(Network network) {
    for (const auto& c : CURRENCIES)
        if (c.network == network) return c.code;
    // A network without an entry in the table is written as "bc".
    return "bc";
}

//! Millisatoshis in one unit of each multiplier; pico-bitcoin are a tenth of a millisatoshi.
std::optional<std::uint64_t> msat_per_unit(char multiplier) {
    switch (multiplier) {
        case 'm':
            return 100'000'000;
        case 'u':
            return 100'000;
        case 'n':
            return 100;
        default:
            return std::nullopt;
    }
}

Result<std::uint64_t> parse_digits(std::string_view digits) {
    if (digits.empty()) return fail("invoice amount has no digits before its multiplier");
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return fail("invoice amount is not a number");
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so a number too long for 64 bits is refused instead of
        // wrapping round to a small amount.
        if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
            return fail("invoice amount exceeds 21 million bitcoin");
        value = value * 10 + d;
    }
    return value;
}

// `text` must not be empty, since back() needs a character; parse_prefix returns before this call
// when there is no amount.
Result<std::uint64_t> parse_amount(std::string_view text) {
    const char last = text.back();
    std::uint64_t msat = 0;
    if (last >= '0' && last <= '9') {
        auto whole = parse_digits(text);
        if (!whole) return std::unexpected(whole.error());
        constexpr std::uint64_t MSAT_PER_BTC = 100'000'000'000;
        // The bound is 21,000,000 whole bitcoin. Dividing the limit, not multiplying the input,
        // keeps the product below from overflowing.
        if (*whole > MAX_AMOUNT_MSAT / MSAT_PER_BTC) return fail("invoice amount exceeds 21 million bitcoin");
        msat = *whole * MSAT_PER_BTC;
    } else if (last == 'p') {
        // The last digit counts tenths of a millisatoshi and must be zero.
        const auto digits = text.substr(0, text.size() - 1);
        if (!digits.empty() && digits.back() >= '1' && digits.back() <= '9')
            return fail("invoice amount in pico-bitcoin must end in 0 (no fractions of a millisatoshi)");
        // A lone "0" would have no digits left after the cut below and be reported as missing
        // digits, not as zero.
        if (digits.size() == 1 && digits.front() == '0') return fail("invoice amount is zero");
        auto whole = parse_digits(digits.empty() ? digits : digits.substr(0, digits.size() - 1));
        if (!whole) return std::unexpected(whole.error());
        // Without its final 0 the number is already in millisatoshis: "2500p" leaves 250.
        msat = *whole;
    } else if (const auto unit = msat_per_unit(last)) {
        auto count = parse_digits(text.substr(0, text.size() - 1));
        if (!count) return std::unexpected(count.error());
        // For 'u' the count may reach 21,000,000,000,000; "2500u" gives 2500 * 100,000 =
        // 250,000,000 millisatoshis.
        if (*count > MAX_AMOUNT_MSAT / *unit) return fail("invoice amount exceeds 21 million bitcoin");
        msat = *count * *unit;
    } else {
        return fail(std::string("invoice amount has an unknown multiplier '") + last + "'");
    }
    if (msat == 0) return fail("invoice amount is zero");
    if (msat > MAX_AMOUNT_MSAT) return fail("invoice amount exceeds 21 million bitcoin");
    return msat;
}

}  // namespace

Result<Prefix> parse_prefix(std::string_view hrp) {
    if (!hrp.starts_with("ln")) return fail("not a Lightning invoice: it must start with \"ln\"");
    const auto rest = hrp.substr(2);
    for (const auto& currency : CURRENCIES) {
        if (!rest.starts_with(currency.code)) continue;
        const auto amount = rest.substr(currency.code.size());
        // "lnbcrt" must not read as "bc" with amount "rt": an amount starts with a digit.
        if (!amount.empty() && (amount.front() < '0' || amount.front() > '9')) continue;
        Prefix out{currency.network, std::nullopt};
        // No amount text leaves the field absent, which is different from zero: zero is refused.
        if (amount.empty()) return out;
        auto msat = parse_amount(amount);
        if (!msat) return std::unexpected(msat.error());
        out.amount_msat = *msat;
        return out;
    }
    return fail("unknown invoice prefix \"" + std::string(hrp.substr(0, 8)) +
                "\": expected lnbc, lntb, lntbs or lnbcrt");
}

std::string format_prefix(const Prefix& prefix) {
    std::string out = "ln";
    out += currency_code(prefix.network);
    if (!prefix.amount_msat) return out;
    const std::uint64_t msat = *prefix.amount_msat;
    // The largest unit that divides the amount gives the shortest text.
    constexpr std::array<std::pair<std::uint64_t, const char*>, 4> UNITS = {
        {{100'000'000'000, ""}, {100'000'000, "m"}, {100'000, "u"}, {100, "n"}}};
    for (const auto& [unit, letter] : UNITS) {
        // 250,000,000 is no multiple of 100,000,000 but is one of 100,000, so it is written
        // "2500u".
        if (msat % unit == 0) return out + std::to_string(msat / unit) + letter;
    }
    // The added 0 multiplies by ten, the number of pico-bitcoin in a millisatoshi, so 1 becomes
    // "10p".
    return out + std::to_string(msat) + "0p";
}

}  // namespace ln::invoice
