// What Electrum's daemon answers about its wallet and channels, read into plain values. Electrum
// writes amounts as decimal BTC texts (Python's str(Decimal), so "0.0005" or "1E-8"); they are read
// into exact satoshis here, never through a float.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ln::test {

//! Exact satoshis of a decimal BTC text; throws on anything else, or on a fraction of a satoshi.
inline std::uint64_t btc_text_to_sats(std::string_view text) {
    const auto fail = [&] {
        return std::invalid_argument("not a BTC amount: \"" + std::string(text) + "\"");
    };
    std::string digits;
    int exponent = 8;  // satoshis per BTC, as a power of ten
    std::size_t i = 0;
    bool seen_point = false;
    for (; i < text.size() && text[i] != 'E' && text[i] != 'e'; ++i) {
        if (text[i] == '.' && !seen_point) {
            seen_point = true;
        } else if (text[i] >= '0' && text[i] <= '9') {
            digits += text[i];
            if (seen_point) --exponent;
        } else {
            throw fail();
        }
    }
    if (digits.empty() || digits.size() > 30) throw fail();
    if (i < text.size()) {
        const std::string_view power = text.substr(i + 1);
        if (power.empty() || power.size() > 3) throw fail();
        const std::size_t sign = (power[0] == '-' || power[0] == '+') ? 1 : 0;
        if (sign == power.size()) throw fail();
        int value = 0;
        for (char c : power.substr(sign)) {
            if (c < '0' || c > '9') throw fail();
            value = value * 10 + (c - '0');
        }
        exponent += power[0] == '-' ? -value : value;
    }
    for (; exponent < 0; ++exponent) {
        if (digits.back() != '0') throw fail();
        digits.pop_back();
        if (digits.empty()) return 0;
    }
    digits.append(static_cast<std::size_t>(exponent), '0');
    const auto first = digits.find_first_not_of('0');
    if (first == std::string::npos) return 0;
    if (digits.size() - first > 19) throw fail();
    return std::stoull(digits.substr(first));
}

//! The BTC text Electrum's commands take for `sats`, e.g. 200000 -> "0.00200000".
inline std::string sats_to_btc_text(std::uint64_t sats) {
    std::string fraction = std::to_string(sats % 100'000'000);
    fraction.insert(0, 8 - fraction.size(), '0');
    return std::to_string(sats / 100'000'000) + "." + fraction;
}

//! Electrum's `getbalance`: on-chain amounts its wallet counts, and what it holds in channels.
struct ElectrumBalance {
    std::uint64_t confirmed_sat = 0;    // in verified blocks
    std::uint64_t unconfirmed_sat = 0;  // in the mempool
    std::uint64_t lightning_sat = 0;    // its side of its open channels

    static ElectrumBalance from_json(const nlohmann::json& answer) {
        const auto amount = [&](const char* key) {
            return answer.contains(key) ? btc_text_to_sats(answer.at(key).get<std::string>()) : 0;
        };
        return {amount("confirmed"), amount("unconfirmed"), amount("lightning")};
    }
    bool operator==(const ElectrumBalance&) const = default;
};

//! One entry of Electrum's `list_channels`. `state` is Electrum's ChannelState name: PREOPENING,
//! OPENING (funding sent, unconfirmed), FUNDED (deep enough, waiting for the peer's
//! channel_ready), OPEN, SHUTDOWN, CLOSING (closing transaction out), FORCE_CLOSING, CLOSED,
//! REDEEMED.
struct ElectrumChannel {
    std::string channel_point;  // funding "TXID:VOUT"
    std::string channel_id;     // hex
    std::string state;
    std::string peer_state;                       // DISCONNECTED, REESTABLISHING, GOOD, BAD
    std::string remote_pubkey;                    // hex
    std::optional<std::string> short_channel_id;  // "BLOCKxTXxOUTPUT" once the funding is deep enough
    std::uint64_t local_balance_sat = 0;          // before the commitment fee
    std::uint64_t remote_balance_sat = 0;
    std::uint64_t local_ctn = 0;  // commitment numbers: each signed update moves them on
    std::uint64_t remote_ctn = 0;

    static ElectrumChannel from_json(const nlohmann::json& entry) {
        ElectrumChannel channel;
        channel.channel_point = entry.at("channel_point").get<std::string>();
        channel.channel_id = entry.at("channel_id").get<std::string>();
        channel.state = entry.at("state").get<std::string>();
        channel.peer_state = entry.at("peer_state").get<std::string>();
        channel.remote_pubkey = entry.at("remote_pubkey").get<std::string>();
        if (!entry.at("short_channel_id").is_null()) {
            channel.short_channel_id = entry.at("short_channel_id").get<std::string>();
        }
        channel.local_balance_sat = entry.at("local_balance").get<std::uint64_t>();
        channel.remote_balance_sat = entry.at("remote_balance").get<std::uint64_t>();
        channel.local_ctn = entry.at("local_ctn").get<std::uint64_t>();
        channel.remote_ctn = entry.at("remote_ctn").get<std::uint64_t>();
        return channel;
    }

    //! The channels of a `list_channels` answer, leaving out imported channel backups.
    static std::vector<ElectrumChannel> list_from_json(const nlohmann::json& answer) {
        std::vector<ElectrumChannel> channels;
        for (const auto& entry : answer) {
            if (entry.at("type") == "CHANNEL") channels.push_back(from_json(entry));
        }
        return channels;
    }
};

//! Electrum's `lnpay` answer.
struct ElectrumPayment {
    bool success = false;
    std::string payment_hash;  // hex
    std::string preimage;      // hex, empty unless paid
    nlohmann::json log;        // Electrum's attempts, for failure messages

    static ElectrumPayment from_json(const nlohmann::json& answer) {
        ElectrumPayment payment;
        payment.success = answer.at("success").get<bool>();
        payment.payment_hash = answer.at("payment_hash").get<std::string>();
        if (!answer.at("preimage").is_null()) payment.preimage = answer.at("preimage").get<std::string>();
        payment.log = answer.value("log", nlohmann::json::array());
        return payment;
    }
};

}  // namespace ln::test
