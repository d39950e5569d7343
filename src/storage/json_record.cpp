/*
 * Turns JSON text into checked C++ values in three steps. The text is parsed with repeated keys
 * refused, the record's members are lined up in the order of the wanted names, and typed readers
 * then check and copy each one. Failures travel back as text and not as exceptions. The member
 * pointers lead into the parsed value, so it must outlive them.
 */
#include "storage/json_record.hpp"

#include <set>

namespace korvalt::json_record {

namespace {

std::string missing(std::string_view name) { return "missing field `" + std::string(name) + "`"; }

std::string wrong_type(const Json& value, std::string_view name, std::string_view expected) {
    return "invalid type: " + std::string(value.type_name()) + ", expected " + std::string(expected) + " for field `" +
           std::string(name) + "`";
}

// Thrown from the parser's callback to stop at once with the key's name; returning false there
// would only drop the element and let parsing go on.
struct DuplicateKey {
    std::string key;
};

}  // namespace

std::expected<Json, std::string> parse_strict(std::string_view text) {
    // One set of seen keys per open object or array; arrays keep an unused set so that the
    // stack depth always matches the nesting.
    std::vector<std::set<std::string>> seen;
    // Each opening bracket pushes a set and each closing one pops it, so a key is compared only
    // with keys of its own object. {"a":1,"a":2} is refused at the second "a", while
    // [{"a":1},{"a":2}] passes. Without this the parser would quietly accept the repeated key.
    auto watch_keys = [&seen](int, Json::parse_event_t event, Json& parsed) -> bool {
        switch (event) {
            case Json::parse_event_t::object_start:
            case Json::parse_event_t::array_start:
                seen.emplace_back();
                break;
            case Json::parse_event_t::object_end:
            case Json::parse_event_t::array_end:
                if (!seen.empty()) seen.pop_back();
                break;
            case Json::parse_event_t::key:
                if (!seen.empty() && !seen.back().insert(parsed.get<std::string>()).second)
                    throw DuplicateKey{parsed.get<std::string>()};
                break;
            case Json::parse_event_t::value:
                break;
        }
        return true;
    };
    try {
        // The two flags make syntax errors throw, to be caught below, and keep comments a syntax
        // error.
        return Json::parse(text.begin(), text.end(), watch_keys, true, false);
    } catch (const DuplicateKey& dup) {
        return std::unexpected("duplicate field `" + dup.key + "`");
    } catch (const Json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// Output position i belongs to names[i] whatever order an object uses: for the names salt and
// nonce, {"nonce":"b","salt":"a"} and ["a","b"] both yield "a", then "b". An absent member becomes
// nullptr in the object form, but in the array form a wrong count fails as a whole. The pointers
// are valid only while the value lives unchanged.
std::expected<std::vector<const Json*>, std::string> fields(const Json& value, std::span<const std::string_view> names) {
    std::vector<const Json*> out;
    out.reserve(names.size());
    if (value.is_object()) {
        for (auto name : names) {
            auto it = value.find(name);
            out.push_back(it == value.end() ? nullptr : &*it);
        }
        return out;
    }
    if (value.is_array()) {
        if (value.size() != names.size())
            return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected an array of " +
                                   std::to_string(names.size()) + " values");
        for (const auto& element : value) out.push_back(&element);
        return out;
    }
    return std::unexpected("invalid type: " + std::string(value.type_name()) + ", expected an object or an array");
}

std::expected<std::string, std::string> read_string(const Json* member, std::string_view name) {
    if (member == nullptr) return std::unexpected(missing(name));
    if (!member->is_string()) return std::unexpected(wrong_type(*member, name, "a string"));
    return member->get<std::string>();
}

// A missing member and an explicit null both give an empty optional; a wrong type is still an
// error, so a damaged value is not taken for an unset one.
std::expected<std::optional<std::string>, std::string> read_optional_string(const Json* member, std::string_view name) {
    if (member == nullptr || member->is_null()) return std::optional<std::string>{};
    if (!member->is_string()) return std::unexpected(wrong_type(*member, name, "a string or null"));
    return std::optional<std::string>{member->get<std::string>()};
}

std::expected<bool, std::string> read_bool(const Json* member, std::string_view name) {
    if (member == nullptr) return std::unexpected(missing(name));
    if (!member->is_boolean()) return std::unexpected(wrong_type(*member, name, "a boolean"));
    return member->get<bool>();
}

// The parser stores a whole number without a sign as unsigned, so -1, 1.0 and 1e3 fail the type
// test. So does a number too large for 64 bits, which the parser turns into a floating-point
// value. The limit itself is allowed: with a max of 65535, 65535 passes and 65536 is out of range.
std::expected<std::uint64_t, std::string> read_unsigned(const Json* member, std::string_view name, std::uint64_t max) {
    if (member == nullptr) return std::unexpected(missing(name));
    if (!member->is_number_unsigned()) return std::unexpected(wrong_type(*member, name, "a whole number of at least 0"));
    const auto value = member->get<std::uint64_t>();
    if (value > max)
        return std::unexpected("invalid value: " + std::to_string(value) + " is out of range for field `" +
                               std::string(name) + "`");
    return value;
}

std::expected<std::vector<std::string>, std::string> read_string_list(const Json* member, std::string_view name) {
    if (member == nullptr) return std::unexpected(missing(name));
    if (!member->is_array()) return std::unexpected(wrong_type(*member, name, "a list of strings"));
    std::vector<std::string> out;
    out.reserve(member->size());
    for (const auto& element : *member) {
        // One element of another type fails the whole list; no shortened list is returned.
        if (!element.is_string()) return std::unexpected(wrong_type(element, name, "a list of strings"));
        out.push_back(element.get<std::string>());
    }
    return out;
}

std::string quote(std::string_view text) {
    // Compact output with non-ASCII letters left as they are. The replace handler matters because
    // the default one throws on invalid UTF-8.
    return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace korvalt::json_record
