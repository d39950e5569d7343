// Test helper: an invoice's fields as JSON in the schema of bolt11-vectors.json, which the
// Electrum interop script speaks too, and a comparison key by key.
#pragma once

#include "encoding/hex.hpp"
#include "invoice/invoice.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace ln::invoice::json_fields {

// An invoice is turned into plain JSON so that our decoder, the example file and the Electrum
// script can be compared in one form. The comparison runs one way: it walks the expected keys and
// ignores extra ones in the result. Callers can therefore drop a field from a check by erasing it
// from the expected side.
inline nlohmann::json to_json(const Invoice& inv) {
    using nlohmann::json;
    json out;
    out["network"] = std::string(network_name(inv.network));
    // An absent optional is written as null instead of being left out, so an expected null can be
    // told apart from a missing key.
    out["amount_msat"] = inv.amount_msat ? json(*inv.amount_msat) : json(nullptr);
    out["timestamp"] = inv.timestamp;
    out["payment_hash"] = hex::encode(inv.payment_hash);
    out["payment_secret"] = hex::encode(inv.payment_secret);
    out["description"] = inv.description ? json(*inv.description) : json(nullptr);
    out["description_hash"] = inv.description_hash ? json(hex::encode(*inv.description_hash)) : json(nullptr);
    out["metadata"] = inv.metadata ? json(hex::encode(*inv.metadata)) : json(nullptr);
    out["expiry"] = inv.expiry;
    out["min_final_cltv_expiry"] = inv.min_final_cltv_expiry;
    out["features"] = json::array();
    for (std::size_t bit : inv.features.bits()) out["features"].push_back(bit);
    out["fallbacks"] = json::array();
    for (const auto& f : inv.fallbacks)
        out["fallbacks"].push_back({{"version", f.version}, {"program", hex::encode(f.program)}});
    // Hints are an array of hop arrays, and JSON arrays compare in order, so a reordered hop or
    // hint counts as a difference.
    out["route_hints"] = json::array();
    for (const auto& hint : inv.route_hints) {
        json hops = json::array();
        for (const auto& hop : hint)
            hops.push_back({{"node_id", hex::encode(hop.node_id)},
                            {"short_channel_id", hop.short_channel_id},
                            {"fee_base_msat", hop.fee_base_msat},
                            {"fee_proportional_millionths", hop.fee_proportional_millionths},
                            {"cltv_expiry_delta", hop.cltv_expiry_delta}});
        out["route_hints"].push_back(hops);
    }
    out["payee"] = hex::encode(inv.payee.bytes());
    return out;
}

//! Every field `want` names (other than labels) must be in `got` with the same value.
inline void expect_fields(const nlohmann::json& got, const nlohmann::json& want) {
    for (const auto& [key, value] : want.items()) {
        // These keys label an example and are not invoice fields.
        if (key == "name" || key == "invoice" || key == "note") continue;
        // A missing key ends this function only. The calling test goes on with its next step.
        ASSERT_TRUE(got.contains(key)) << key;
        EXPECT_EQ(got[key], value) << key;
    }
}

}  // namespace ln::invoice::json_fields
