/*
 * Holds the rules that the offer forms share when they are read: allowed TLV types, valid text,
 * known features and usable paths. Each check stops at the first breach and puts the caller's form
 * or field name in the error.
 */
#include "offers/field_rules.hpp"

#include "invoice/utf8.hpp"
#include "offers/merkle.hpp"
#include "wire/features.hpp"

#include <string>

namespace ln::offers {

Result<std::vector<wire::TlvRecord>> read_records(crypto::ByteView bytes, std::initializer_list<TypeRange> ranges,
                                                  bool signatures_allowed, std::string_view form) {
    // Accepts every type at this stage, leaving the ranges below to decide which ones belong.
    auto records = wire::read_tlv_stream(bytes, [](std::uint64_t) { return true; });
    if (!records) return fail(std::string(form) + ": " + records.error().message);
    for (const auto& record : *records) {
        if (signatures_allowed && is_signature_type(record.type)) continue;
        bool inside = false;
        // Both ends are inclusive: a range of 1 to 79 takes 79 and refuses 80.
        for (const auto& [low, high] : ranges) inside = inside || (record.type >= low && record.type <= high);
        if (!inside)
            return fail(std::string(form) + ": type " + std::to_string(record.type) + " is outside the form's ranges");
    }
    return records;
}

Result<void> check_utf8(crypto::ByteView text, std::string_view field) {
    const std::string_view view(reinterpret_cast<const char*>(text.data()), text.size());
    if (!invoice::is_valid_utf8(view)) return fail(std::string(field) + " is not valid UTF-8");
    return {};
}

Result<void> check_features(crypto::ByteView features, std::initializer_list<std::size_t> known_even,
                            std::string_view field) {
    for (std::size_t bit : wire::FeatureBits::from_bytes(features).bits()) {
        // Odd bits mark optional features and may be unknown. Bit 17 passes, while bit 16 must be
        // listed in `known_even`.
        if (bit % 2 != 0) continue;
        bool known = false;
        for (std::size_t k : known_even) known = known || k == bit;
        if (!known) return fail(std::string(field) + " requires unknown feature " + std::to_string(bit));
    }
    return {};
}

Result<void> check_paths(const std::vector<wire::BlindedPath>& paths, std::string_view field) {
    // An empty list passes; only a path without hops is refused, counted from 1 in the message.
    for (std::size_t i = 0; i < paths.size(); ++i)
        if (paths[i].path.empty())
            return fail(std::string(field) + ": blinded path " + std::to_string(i + 1) + " has no hops");
    return {};
}

}  // namespace ln::offers
