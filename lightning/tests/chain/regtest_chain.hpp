// Access to the regtest chain that CTest starts (tools/regtest): its Esplora URL and the
// harness-only endpoints that mine blocks, take blocks off the chain and send coins from the
// harness's funded wallet.
#pragma once

#include "chain/http_client.hpp"
#include "crypto/random.hpp"
#include "encoding/bech32.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace ln::test {

//! A fresh P2WPKH regtest address nobody holds the key of: enough to receive and to be looked up.
inline std::string random_address() {
    std::array<std::uint8_t, 20> program{};
    crypto::secure_random_bytes(program);
    auto data = bech32::convert_bits(program, 8, 5, true).value();
    data.insert(data.begin(), 0);
    return bech32::encode("bcrt", data, bech32::Variant::Bech32);
}

//! What the test nodes ask their peers to wait after a force close, instead of the default two
//! weeks: the tests mine that many blocks.
inline constexpr std::uint16_t REGTEST_TO_SELF_DELAY = 144;

class RegtestChain {
public:
    //! The Esplora URL of the running chain. Throws (failing the test) when the test was
    //! started without the chain fixture.
    static std::string esplora_url() {
        const char* file = std::getenv("KORVALT_REGTEST_URL_FILE");
        if (file == nullptr) throw std::runtime_error("KORVALT_REGTEST_URL_FILE is not set: run through ctest");
        std::ifstream in(file);
        std::string url;
        if (!(in >> url)) throw std::runtime_error(std::string("no regtest chain URL in ") + file);
        return url;
    }

    RegtestChain() : url_(esplora_url()) {}

    const std::string& url() const { return url_; }

    //! Mines `blocks` blocks (to the harness's own address when `address` is empty) and
    //! returns the new tip height.
    std::uint32_t mine(int blocks, const std::string& address = "") {
        nlohmann::json request = {{"blocks", blocks}};
        if (!address.empty()) request["address"] = address;
        return post("/regtest/mine", request).at("height").get<std::uint32_t>();
    }

    //! Sends `sats` from the harness's wallet to `address`; returns the txid (in the mempool).
    std::string send(const std::string& address, std::uint64_t sats) {
        return post("/regtest/send", {{"address", address}, {"sats", sats}}).at("txid").get<std::string>();
    }

    //! Takes the block `block_hash` and every block after it off the chain, their transactions
    //! back to the mempool (Bitcoin Core's invalidateblock); returns the new tip height. Mining
    //! afterwards builds a competing branch.
    std::uint32_t invalidate(const std::string& block_hash) {
        return post("/regtest/invalidate", {{"hash", block_hash}}).at("height").get<std::uint32_t>();
    }
    //! The same, but the blocks' transactions are lost with them (not back in the mempool): room
    //! for a transaction that conflicts with one of them.
    std::uint32_t invalidate_dropping(const std::string& block_hash) {
        return post("/regtest/invalidate", {{"hash", block_hash}, {"drop", true}}).at("height").get<std::uint32_t>();
    }

    //! Scales the chain's fee estimates (1 restores them).
    void scale_fees(double scale) { post("/regtest/fees", {{"scale", scale}}); }
    //! Blocks take only transactions whose package pays at least `sat_per_vb` (0: all of them).
    void set_min_mine_rate(double sat_per_vb) { post("/regtest/min-mine-rate", {{"sat_per_vb", sat_per_vb}}); }

    //! GET on the Esplora facade; the body of a 2xx answer, else the test fails.
    std::string get(const std::string& path) {
        auto response = http_.perform(chain::HttpRequest::get(url_ + path));
        if (!response || response->status / 100 != 2) {
            throw std::runtime_error("GET " + path + " failed: " +
                                     (response ? response->body : response.error().message));
        }
        return response->body;
    }

private:
    nlohmann::json post(const std::string& path, const nlohmann::json& body) {
        auto response = http_.perform(chain::HttpRequest::post(url_ + path, body.dump()));
        if (!response || response->status != 200) {
            throw std::runtime_error("POST " + path + " failed: " +
                                     (response ? response->body : response.error().message));
        }
        return nlohmann::json::parse(response->body);
    }

    std::string url_;
    chain::HttpClient http_;
};

}  // namespace ln::test
