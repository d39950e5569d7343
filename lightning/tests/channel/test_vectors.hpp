// The BOLT 3 key and per-commitment secret vectors (Appendices D and E), loaded once.
#pragma once

#include "encoding/hex.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <vector>

namespace ln::channel::test {

inline const nlohmann::json& bolt3_key_vectors() {
    static const nlohmann::json data = [] {
        std::ifstream in(std::string(LN_TEST_DATA_DIR) + "/bolt03-keys-vectors.json");
        return nlohmann::json::parse(in);
    }();
    return data;
}

inline std::vector<std::uint8_t> unhex(const std::string& text) { return ln::hex::decode(text).value(); }

}  // namespace ln::channel::test
