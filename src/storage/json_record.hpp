// Strict reading of the wallet's small JSON records (settings, sealed seed): one value only,
// no key twice, and a record may be given as an object of named members or as an array of
// its values in field order.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvalt::json_record {

using Json = nlohmann::json;

//! Parses `text` as exactly one JSON value. Errors (as text): the parser's own message,
//! or "duplicate field `name`".
std::expected<Json, std::string> parse_strict(std::string_view text);

//! The members of a record with the given field names, in field order. An object yields
//! each named member or nullptr when missing (unknown keys are skipped); an array must hold
//! exactly one value per field. Anything else is an error.
std::expected<std::vector<const Json*>, std::string> fields(const Json& value, std::span<const std::string_view> names);

// Typed member readers; `member` may be nullptr (missing). Errors name the field.
std::expected<std::string, std::string> read_string(const Json* member, std::string_view name);
std::expected<std::optional<std::string>, std::string> read_optional_string(const Json* member, std::string_view name);
std::expected<bool, std::string> read_bool(const Json* member, std::string_view name);
//! A whole number in [0, max]; a number written with a fraction or exponent is refused.
std::expected<std::uint64_t, std::string> read_unsigned(const Json* member, std::string_view name, std::uint64_t max);
std::expected<std::vector<std::string>, std::string> read_string_list(const Json* member, std::string_view name);

//! A JSON string literal for `text` (quotes and escapes); invalid UTF-8 is replaced.
std::string quote(std::string_view text);

}  // namespace korvalt::json_record
