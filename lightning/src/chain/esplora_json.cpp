/*
 * Turns the text of server answers into checked records, and one transaction record back into
 * JSON. JSON answers pass through parse, which measures nesting before the library sees the text,
 * then through builders that call each other: tx_from uses input_from, output_from and
 * status_from, and these take their fields from small checked helpers. Plain-text answers skip
 * JSON and are trimmed, then checked for length and digits. The first failure ends a read and its
 * error is handed up, so a caller gets a complete record or none. The functions share no state and
 * can be called in any order.
 */
#include "chain/esplora_json.hpp"

#include "encoding/hex.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

namespace ln::chain {
namespace {

using Json = nlohmann::json;

// A transaction list needs five levels: list, transaction, "vin" list, input, "prevout". The rest
// is room for nested fields that the readers ignore.
constexpr std::size_t MAX_JSON_DEPTH = 32;
// Counted in decoded bytes. The check is made on the hex text, two digits a byte, so the text may
// have up to 8,000,000 digits.
constexpr std::size_t MAX_RAW_TX_BYTES = 4'000'000;
// Also in decoded bytes: script_field accepts up to 20,000 hex digits.
constexpr std::size_t MAX_SCRIPT_BYTES = 10'000;

// Returns a view into the caller's text, so that text must outlive the result. Text that is all
// white space comes back empty, which the callers' length checks refuse or from_chars fails on.
std::string_view trim(std::string_view text) {
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

// Nesting deeper than any answer we read is refused before parsing, so hostile input cannot
// make the parser or the destructor of the parsed value dig arbitrarily deep.
bool nesting_within(std::string_view text, std::size_t limit) {
    // A single pass that tracks only strings and bracket depth. It does not match bracket kinds or
    // demand that they close; malformed text that passes here is left for the parser to reject.
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            // A backslash shields exactly one following character, so \" stays inside the string
            // while the quote in \\" ends it. Without this, the scan would lose track of which
            // brackets are text and count the wrong ones.
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // The depth is raised before the comparison, so a depth equal to the limit passes:
            // with 32, the 33rd bracket open at once is refused.
            if (++depth > limit) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            // A closing bracket at depth 0 is skipped by the condition above, because the unsigned
            // counter would otherwise wrap to a huge value.
            --depth;
        }
    }
    return true;
}

Result<Json> parse(std::string_view text, std::string_view what) {
    if (!nesting_within(text, MAX_JSON_DEPTH)) return fail(std::string(what) + " is nested too deeply");
    // The last argument turns exceptions off: bad syntax yields a discarded value, which the next
    // line turns into an ordinary error.
    Json value = Json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded()) return fail(std::string(what) + " is not valid JSON");
    return value;
}

// Builds messages of one shape, such as "invalid transaction from the Esplora server: 'vin' is
// missing, not a list or empty".
std::unexpected<Error> bad(std::string_view what, std::string_view field, std::string_view problem) {
    return fail(std::string(what) + ": '" + std::string(field) + "' " + std::string(problem));
}

// Treats a field set to null the same as an absent one, so optional fields may arrive either way.
// The pointer refers into `object` and is valid only while that value lives unchanged.
const Json* find(const Json& object, std::string_view key) {
    auto it = object.find(key);
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

// Refuses rather than converts: -1, 1.0 and "1" all fail, since the library marks only
// non-negative whole numbers as unsigned. Callers that narrow the result to 32 bits pass that
// type's maximum as `max`, which is what makes their casts lossless.
Result<std::uint64_t> unsigned_field(const Json& object, std::string_view key, std::string_view what,
                                     std::uint64_t max = std::numeric_limits<std::uint64_t>::max()) {
    const Json* value = find(object, key);
    if (value == nullptr || !value->is_number_unsigned() || value->get<std::uint64_t>() > max) {
        return bad(what, key, "is missing or not a whole number in range");
    }
    return value->get<std::uint64_t>();
}

Result<std::string> hash_field(const Json& object, std::string_view key, std::string_view what) {
    const Json* value = find(object, key);
    if (value == nullptr || !value->is_string()) {
        return bad(what, key, "is missing or not text");
    }
    // Reuses the plain-text reader, so hashes inside JSON get the same lower-case form. Its error
    // is replaced by one that names the field.
    auto hash = read_hash(value->get_ref<const std::string&>());
    if (!hash) return bad(what, key, "is not a 64-digit hex hash");
    return hash;
}

Result<std::vector<std::uint8_t>> script_field(const Json& object, std::string_view key, std::string_view what) {
    const Json* value = find(object, key);
    // The length is tested before decoding, so an oversized script is never decoded into memory.
    if (value == nullptr || !value->is_string() || value->get_ref<const std::string&>().size() > 2 * MAX_SCRIPT_BYTES) {
        return bad(what, key, "is missing, not text or too long");
    }
    auto bytes = hex::decode(value->get_ref<const std::string&>());
    if (!bytes) return bad(what, key, "is not hex");
    return bytes;
}

Result<TxOutput> output_from(const Json& value, std::string_view what) {
    if (!value.is_object()) return fail(std::string(what) + ": an output is not an object");
    auto script = script_field(value, "scriptpubkey", what);
    if (!script) return std::unexpected(script.error());
    // The cap is 21 million coins of 100,000,000 satoshis each, 2,100,000,000,000,000 in all, so
    // one output can't claim more than the whole supply.
    auto amount = unsigned_field(value, "value", what, 21'000'000ULL * 100'000'000ULL);
    if (!amount) return std::unexpected(amount.error());
    return TxOutput{std::move(*script), *amount};
}

Result<TxStatus> status_from(const Json& value, std::string_view what) {
    if (!value.is_object()) return fail(std::string(what) + ": 'status' is not an object");
    const Json* confirmed = find(value, "confirmed");
    if (confirmed == nullptr || !confirmed->is_boolean()) {
        return bad(what, "confirmed", "is missing or not true/false");
    }
    TxStatus status;
    status.confirmed = confirmed->get<bool>();
    // An unconfirmed status ends here, leaving the block fields empty even if the server sent
    // some.
    if (!status.confirmed) return status;
    auto height = unsigned_field(value, "block_height", what, std::numeric_limits<std::uint32_t>::max());
    if (!height) return std::unexpected(height.error());
    status.block_height = static_cast<std::uint32_t>(*height);
    // A confirmed status must have a height, but hash and time may be absent. When present they
    // must still be valid: a malformed hash fails the whole status instead of being dropped.
    if (find(value, "block_hash") != nullptr) {
        auto hash = hash_field(value, "block_hash", what);
        if (!hash) return std::unexpected(hash.error());
        status.block_hash = std::move(*hash);
    }
    if (find(value, "block_time") != nullptr) {
        auto time = unsigned_field(value, "block_time", what);
        if (!time) return std::unexpected(time.error());
        status.block_time = *time;
    }
    return status;
}

Result<TxInput> input_from(const Json& value, std::string_view what) {
    if (!value.is_object()) return fail(std::string(what) + ": an input is not an object");
    TxInput input;
    const Json* coinbase = find(value, "is_coinbase");
    // A missing flag, or one that is not a boolean, counts as false. The input is then held to the
    // stricter rule below and must have a prevout.
    input.is_coinbase = coinbase != nullptr && coinbase->is_boolean() && coinbase->get<bool>();
    auto txid = hash_field(value, "txid", what);
    if (!txid) return std::unexpected(txid.error());
    input.txid = std::move(*txid);
    // The full 32-bit range is needed here: a coinbase input carries the index 4294967295.
    auto vout = unsigned_field(value, "vout", what, std::numeric_limits<std::uint32_t>::max());
    if (!vout) return std::unexpected(vout.error());
    input.vout = static_cast<std::uint32_t>(*vout);
    auto sequence = unsigned_field(value, "sequence", what, std::numeric_limits<std::uint32_t>::max());
    if (!sequence) return std::unexpected(sequence.error());
    input.sequence = static_cast<std::uint32_t>(*sequence);
    // A prevout is read whenever it is given, even for a coinbase; only its absence depends on the
    // flag.
    if (const Json* prevout = find(value, "prevout")) {
        auto output = output_from(*prevout, what);
        if (!output) return std::unexpected(output.error());
        input.prevout = std::move(*output);
    } else if (!input.is_coinbase) {
        return bad(what, "prevout", "is missing for an input that is not a coinbase");
    }
    return input;
}

Result<EsploraTx> tx_from(const Json& value) {
    constexpr std::string_view what = "invalid transaction from the Esplora server";
    if (!value.is_object()) return fail(std::string(what) + ": not an object");
    EsploraTx tx;
    auto txid = hash_field(value, "txid", what);
    if (!txid) return std::unexpected(txid.error());
    tx.txid = std::move(*txid);

    const Json* version = find(value, "version");
    // The version is signed, so negative values are accepted, unlike the other numbers here. It is
    // compared as 64 bits before narrowing: 4294967295 is refused, not turned into -1.
    if (version == nullptr || !version->is_number_integer() ||
        version->get<std::int64_t>() < std::numeric_limits<std::int32_t>::min() ||
        version->get<std::int64_t>() > std::numeric_limits<std::int32_t>::max()) {
        return bad(what, "version", "is missing or out of range");
    }
    tx.version = static_cast<std::int32_t>(version->get<std::int64_t>());
    auto locktime = unsigned_field(value, "locktime", what, std::numeric_limits<std::uint32_t>::max());
    if (!locktime) return std::unexpected(locktime.error());
    tx.locktime = static_cast<std::uint32_t>(*locktime);
    // An absent weight leaves the record's default of 0, while an absent fee below stays an empty
    // optional and so can be told apart from a fee of 0.
    if (find(value, "weight") != nullptr) {
        auto weight = unsigned_field(value, "weight", what);
        if (!weight) return std::unexpected(weight.error());
        tx.weight = *weight;
    }
    if (find(value, "fee") != nullptr) {
        auto fee = unsigned_field(value, "fee", what);
        if (!fee) return std::unexpected(fee.error());
        tx.fee = *fee;
    }

    const Json* vin = find(value, "vin");
    const Json* vout = find(value, "vout");
    // Both lists must have at least one entry, so users of a parsed transaction can rely on a
    // first input and a first output.
    if (vin == nullptr || !vin->is_array() || vin->empty()) {
        return bad(what, "vin", "is missing, not a list or empty");
    }
    if (vout == nullptr || !vout->is_array() || vout->empty()) {
        return bad(what, "vout", "is missing, not a list or empty");
    }
    // Entries are appended in the server's order, so an output's position in the vector is its
    // vout number. One bad entry fails the whole transaction; skipping it would shift the later
    // positions.
    for (const Json& item : *vin) {
        auto input = input_from(item, what);
        if (!input) return std::unexpected(input.error());
        tx.inputs.push_back(std::move(*input));
    }
    for (const Json& item : *vout) {
        auto output = output_from(item, what);
        if (!output) return std::unexpected(output.error());
        tx.outputs.push_back(std::move(*output));
    }

    const Json* status = find(value, "status");
    if (status == nullptr) return bad(what, "status", "is missing");
    auto parsed_status = status_from(*status, what);
    if (!parsed_status) return std::unexpected(parsed_status.error());
    tx.status = std::move(*parsed_status);
    return tx;
}

}  // namespace

Result<std::uint32_t> read_height(std::string_view text) {
    text = trim(text);
    std::uint32_t height = 0;
    // from_chars takes no sign or leading space and stops at the first character that is not a
    // digit. Requiring it to end at the end of the text refuses "12a", and 4294967296 fails as out
    // of range.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), height);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return fail("the Esplora server sent an invalid block height");
    }
    return height;
}

Result<std::string> read_hash(std::string_view text) {
    text = trim(text);
    // The cast to unsigned char matters: isxdigit and tolower have undefined behaviour for
    // negative char values, which bytes above 127 can give.
    if (text.size() != 64 || !std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
        return fail("the Esplora server sent an invalid hash (expected 64 hex digits)");
    }
    std::string hash(text);
    // One letter case lets ids be compared as plain strings.
    std::transform(hash.begin(), hash.end(), hash.begin(), [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    return hash;
}

Result<std::array<std::uint8_t, 80>> read_header(std::string_view text) {
    text = trim(text);
    // Two digits a byte, so 160 digits fill the 80-byte array exactly. The copy below has no
    // bounds check of its own and depends on this test.
    if (text.size() != 160) return fail("the Esplora server sent a block header that is not 80 bytes");
    auto bytes = hex::decode(text);
    if (!bytes) return fail("the Esplora server sent a block header that is not hex");
    std::array<std::uint8_t, 80> header{};
    std::copy(bytes->begin(), bytes->end(), header.begin());
    return header;
}

Result<std::vector<std::uint8_t>> read_raw_tx(std::string_view text) {
    text = trim(text);
    // Checked before decoding, so the size of the answer limits the memory used for the bytes.
    if (text.empty() || text.size() > 2 * MAX_RAW_TX_BYTES) {
        return fail("the Esplora server sent an empty or oversized transaction");
    }
    auto bytes = hex::decode(text);
    if (!bytes) return fail("the Esplora server sent a transaction that is not hex");
    return bytes;
}

Result<EsploraTx> read_tx(std::string_view json_text) {
    auto value = parse(json_text, "the Esplora server's transaction");
    if (!value) return std::unexpected(value.error());
    return tx_from(*value);
}

std::string write_tx(const EsploraTx& tx) {
    // The library reads a braced list of pairs that each start with a string as an object, so this
    // gives {"scriptpubkey": ..., "value": ...}. The same holds for the other braced values below.
    auto output = [](const TxOutput& out) { return Json{{"scriptpubkey", hex::encode(out.script_pubkey)}, {"value", out.value}}; };
    Json vin = Json::array();
    for (const auto& input : tx.inputs) {
        Json item = {{"txid", input.txid}, {"vout", input.vout}, {"is_coinbase", input.is_coinbase},
                     {"sequence", input.sequence}};
        // Empty optionals are left out rather than written as null, here and for the block fields
        // and fee below.
        if (input.prevout) item["prevout"] = output(*input.prevout);
        vin.push_back(std::move(item));
    }
    Json vout = Json::array();
    for (const auto& out : tx.outputs) vout.push_back(output(out));
    Json status = {{"confirmed", tx.status.confirmed}};
    // For read_tx to accept the text again, a confirmed transaction must have its height set,
    // which holds for records that status_from produced.
    if (tx.status.block_height) status["block_height"] = *tx.status.block_height;
    if (tx.status.block_hash) status["block_hash"] = *tx.status.block_hash;
    if (tx.status.block_time) status["block_time"] = *tx.status.block_time;
    Json value = {{"txid", tx.txid}, {"version", tx.version}, {"locktime", tx.locktime}, {"weight", tx.weight},
                  {"vin", std::move(vin)}, {"vout", std::move(vout)}, {"status", std::move(status)}};
    if (tx.fee) value["fee"] = *tx.fee;
    return value.dump();
}

Result<std::vector<EsploraTx>> read_tx_list(std::string_view json_text) {
    auto value = parse(json_text, "the Esplora server's transaction list");
    if (!value) return std::unexpected(value.error());
    if (!value->is_array()) return fail("the Esplora server's transaction list is not a list");
    std::vector<EsploraTx> txs;
    txs.reserve(value->size());
    // One invalid transaction fails the list, so a caller never mistakes a shortened history for
    // the full one. An empty list is valid and gives an empty vector.
    for (const Json& item : *value) {
        auto tx = tx_from(item);
        if (!tx) return std::unexpected(tx.error());
        txs.push_back(std::move(*tx));
    }
    return txs;
}

Result<TxStatus> read_tx_status(std::string_view json_text) {
    auto value = parse(json_text, "the Esplora server's transaction status");
    if (!value) return std::unexpected(value.error());
    return status_from(*value, "invalid transaction status from the Esplora server");
}

Result<std::vector<std::string>> read_txid_list(std::string_view json_text) {
    auto json = parse(json_text, "block txids");
    if (!json) return std::unexpected(json.error());
    if (!json->is_array()) return bad("block txids", "", "is not a list");
    std::vector<std::string> txids;
    txids.reserve(json->size());
    for (const auto& item : *json) {
        if (!item.is_string()) return bad("block txids", "", "holds something other than a txid");
        auto hash = read_hash(item.get_ref<const std::string&>());
        if (!hash) return std::unexpected(hash.error());
        // The order is kept and no entry is skipped, so an index in the result is the
        // transaction's position in the block.
        txids.push_back(std::move(*hash));
    }
    return txids;
}

Result<OutSpend> read_outspend(std::string_view json_text) {
    constexpr std::string_view what = "invalid spending status from the Esplora server";
    auto value = parse(json_text, "the Esplora server's spending status");
    if (!value) return std::unexpected(value.error());
    if (!value->is_object()) return fail(std::string(what) + ": not an object");
    const Json* spent = find(*value, "spent");
    if (spent == nullptr || !spent->is_boolean()) return bad(what, "spent", "is missing or not true/false");
    OutSpend outspend;
    outspend.spent = spent->get<bool>();
    // An unspent output needs no other field, and any that are sent are ignored.
    if (!outspend.spent) return outspend;
    auto txid = hash_field(*value, "txid", what);
    if (!txid) return std::unexpected(txid.error());
    outspend.txid = std::move(*txid);
    // The input index and the status are optional, but a present one that is malformed fails the
    // read.
    if (find(*value, "vin") != nullptr) {
        auto vin = unsigned_field(*value, "vin", what, std::numeric_limits<std::uint32_t>::max());
        if (!vin) return std::unexpected(vin.error());
        outspend.vin = static_cast<std::uint32_t>(*vin);
    }
    if (const Json* status = find(*value, "status")) {
        auto parsed = status_from(*status, what);
        if (!parsed) return std::unexpected(parsed.error());
        outspend.status = std::move(*parsed);
    }
    return outspend;
}

Result<FeeEstimates> read_fee_estimates(std::string_view json_text) {
    auto value = parse(json_text, "the Esplora server's fee estimates");
    if (!value) return std::unexpected(value.error());
    if (!value->is_object()) return fail("the Esplora server's fee estimates are not an object");
    FeeEstimates estimates;
    for (const auto& [key, rate] : value->items()) {
        std::uint32_t target = 0;
        auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), target);
        // The whole key must be a number of at least 1, so "", "0" and "6x" are refused. One bad
        // entry rejects the table.
        if (key.empty() || error != std::errc() || end != key.data() + key.size() || target == 0) {
            return fail("the Esplora server's fee estimates have an invalid block target");
        }
        // Whole and fractional rates both pass, such as 5 and 5.1; zero and negative rates do not.
        if (!rate.is_number() || !std::isfinite(rate.get<double>()) || rate.get<double>() <= 0) {
            return fail("the Esplora server's fee estimates have an invalid fee rate");
        }
        // Keys are compared as numbers from here on: "06" and "6" both land on target 6, and the
        // one visited later stays. An empty object gives an empty table, so callers can't count on
        // any given target being there.
        estimates[target] = rate.get<double>();
    }
    return estimates;
}

}  // namespace ln::chain
