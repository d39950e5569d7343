/*
 * Turns transactions into bytes and back, and derives ids and sizes from those bytes. Parsing runs
 * from parse_hex through parse to read_transaction, whose helpers share one ByteReader and consume
 * it strictly in wire order, so their calls can't be rearranged. Each helper returns the first
 * error it meets, and parse adds the common prefix. In the other direction serialize is the single
 * writer, and txid, wtxid, weight and vsize all go through it.
 */
#include "bitcoin/transaction.hpp"

#include "encoding/byte_reader.hpp"
#include "encoding/byte_writer.hpp"
#include "encoding/hex.hpp"

#include <algorithm>

namespace ln::bitcoin {
namespace {

// The smallest possible serialised input (outpoint, empty script, sequence) and output
// (value, empty script): used to refuse counts the remaining bytes cannot possibly hold.
constexpr std::size_t MIN_INPUT_SIZE = 32 + 4 + 1 + 4;
constexpr std::size_t MIN_OUTPUT_SIZE = 8 + 1;

// The readers below return bare messages and parse wraps them here once. That is why parse_hex
// hands on the result of parse unwrapped: a second call would double the prefix.
std::unexpected<Error> invalid(const std::string& why) { return fail("invalid transaction: " + why); }

// Witness items are read with this too, since they have the same length-prefixed form as scripts.
Result<std::vector<std::uint8_t>> read_script(ByteReader& reader) {
    auto bytes = reader.read_var_bytes();
    if (!bytes) return std::unexpected(bytes.error());
    return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

Result<std::uint64_t> read_count(ByteReader& reader, std::size_t min_item_size, const char* what) {
    auto count = reader.read_compact_size();
    if (!count) return std::unexpected(count.error());
    // Dividing the remaining bytes, not multiplying the count, keeps a huge count from
    // overflowing. With 100 bytes left and 41 per input, 100 / 41 = 2, so a count of 3 is refused.
    // Callers rely on this bound when they reserve space for the whole count.
    if (*count > reader.remaining() / min_item_size) {
        return fail(std::string("more ") + what + " than the data can hold");
    }
    return count;
}

Result<TxIn> read_input(ByteReader& reader) {
    TxIn in;
    auto txid = reader.read_array<32>();
    // A failed txid read is passed on as the index error, so the single check below covers both
    // reads and *txid is used only when it holds a value.
    auto index = txid ? reader.read_u32_le() : Result<std::uint32_t>(std::unexpected(txid.error()));
    if (!index) return std::unexpected(index.error());
    in.prevout = OutPoint{*txid, *index};
    auto script = read_script(reader);
    if (!script) return std::unexpected(script.error());
    in.script_sig = std::move(*script);
    auto sequence = reader.read_u32_le();
    if (!sequence) return std::unexpected(sequence.error());
    in.sequence = *sequence;
    return in;
}

Result<TxOut> read_output(ByteReader& reader) {
    TxOut out;
    auto value = reader.read_u64_le();
    if (!value) return std::unexpected(value.error());
    if (*value > MAX_MONEY) return fail("output value is above 21 million bitcoin");
    out.value = *value;
    auto script = read_script(reader);
    if (!script) return std::unexpected(script.error());
    out.script_pubkey = std::move(*script);
    return out;
}

Result<std::vector<std::vector<std::uint8_t>>> read_witness(ByteReader& reader) {
    // An item takes at least its one length byte, even when empty, hence the minimum size of 1.
    auto count = read_count(reader, 1, "witness items");
    if (!count) return std::unexpected(count.error());
    std::vector<std::vector<std::uint8_t>> items;
    items.reserve(static_cast<std::size_t>(*count));
    for (std::uint64_t i = 0; i < *count; ++i) {
        auto item = read_script(reader);
        if (!item) return std::unexpected(item.error());
        items.push_back(std::move(*item));
    }
    return items;
}

Result<Transaction> read_transaction(ByteReader& reader) {
    Transaction tx;
    auto version = reader.read_u32_le();
    if (!version) return std::unexpected(version.error());
    tx.version = *version;

    // BIP 144: a zero where the input count belongs is the segwit marker.
    bool segwit = false;
    // Having two bytes left is what allows the unchecked dereferences below. With fewer, the
    // marker test is skipped and the reads that follow report the short data.
    const auto rest = reader.remaining();
    if (rest >= 2) {
        // The test runs on a copy, so a nonzero first byte stays in reader to be read as the input
        // count. After 0x00 0x01 the copy's position is taken over, which skips both bytes.
        auto peek = reader;
        if (*peek.read_u8() == 0x00) {
            if (*peek.read_u8() != 0x01) return fail("unknown segwit flag");
            segwit = true;
            reader = peek;
        }
    }

    auto input_count = read_count(reader, MIN_INPUT_SIZE, "inputs");
    if (!input_count) return std::unexpected(input_count.error());
    if (*input_count == 0) return fail("no inputs");
    tx.inputs.reserve(static_cast<std::size_t>(*input_count));
    for (std::uint64_t i = 0; i < *input_count; ++i) {
        auto in = read_input(reader);
        if (!in) return std::unexpected(in.error());
        tx.inputs.push_back(std::move(*in));
    }

    auto output_count = read_count(reader, MIN_OUTPUT_SIZE, "outputs");
    if (!output_count) return std::unexpected(output_count.error());
    if (*output_count == 0) return fail("no outputs");
    tx.outputs.reserve(static_cast<std::size_t>(*output_count));
    for (std::uint64_t i = 0; i < *output_count; ++i) {
        auto out = read_output(reader);
        if (!out) return std::unexpected(out.error());
        tx.outputs.push_back(std::move(*out));
    }

    if (segwit) {
        // No overall count precedes the witnesses: there is one stack per input, in input order,
        // and an input without witness data still has its zero item count. Inputs must therefore
        // be read first.
        for (auto& in : tx.inputs) {
            auto witness = read_witness(reader);
            if (!witness) return std::unexpected(witness.error());
            in.witness = std::move(*witness);
        }
        // The marker must not be spent on a transaction without witness data: that form has
        // another txid-to-bytes mapping and Core refuses it.
        if (!tx.has_witness()) return fail("segwit marker without witness data");
    }

    auto lock_time = reader.read_u32_le();
    if (!lock_time) return std::unexpected(lock_time.error());
    tx.lock_time = *lock_time;
    return tx;
}

}  // namespace

std::string hash_to_hex(const Hash256& hash) {
    Hash256 reversed = hash;
    std::reverse(reversed.begin(), reversed.end());
    return hex::encode(reversed);
}

Result<Hash256> hash_from_hex(std::string_view text) {
    if (text.size() != 64) return fail("invalid transaction id: it must be 64 hex digits");
    Hash256 hash{};
    // The digits are decoded in displayed order and reversed afterwards, so the hash ends up in
    // the order the serialised form uses.
    if (auto ok = hex::decode_into(text, hash); !ok) return fail("invalid transaction id: " + ok.error().message);
    std::reverse(hash.begin(), hash.end());
    return hash;
}

bool Transaction::has_witness() const {
    return std::any_of(inputs.begin(), inputs.end(), [](const TxIn& in) { return !in.witness.empty(); });
}

std::vector<std::uint8_t> Transaction::serialize(bool with_witness) const {
    // The marker is written only when some input has witness items, which keeps serialize from
    // producing the form read_transaction refuses and makes wtxid equal txid for such
    // transactions.
    const bool segwit = with_witness && has_witness();
    ByteWriter w;
    w.write_u32_le(version);
    if (segwit) {
        w.write_u8(0x00);
        w.write_u8(0x01);
    }
    w.write_compact_size(inputs.size());
    for (const auto& in : inputs) {
        w.write_bytes(in.prevout.txid);
        w.write_u32_le(in.prevout.index);
        w.write_var_bytes(in.script_sig);
        w.write_u32_le(in.sequence);
    }
    w.write_compact_size(outputs.size());
    for (const auto& out : outputs) {
        w.write_u64_le(out.value);
        w.write_var_bytes(out.script_pubkey);
    }
    if (segwit) {
        for (const auto& in : inputs) {
            w.write_compact_size(in.witness.size());
            for (const auto& item : in.witness) w.write_var_bytes(item);
        }
    }
    w.write_u32_le(lock_time);
    return w.take();
}

Hash256 Transaction::txid() const { return crypto::sha256d(serialize(false)); }
Hash256 Transaction::wtxid() const { return crypto::sha256d(serialize(true)); }

// With 200 bytes without witness and 310 with it, the weight is 3 * 200 + 310 = 910. Adding 3
// before the division rounds up, so vsize gives 913 / 4 = 228.
std::size_t Transaction::weight() const { return 3 * serialize(false).size() + serialize(true).size(); }
std::size_t Transaction::vsize() const { return (weight() + 3) / 4; }

Result<Transaction> Transaction::parse(crypto::ByteView bytes) {
    if (bytes.size() > MAX_TRANSACTION_SIZE) return invalid("larger than the 4 MB limit");
    ByteReader reader(bytes);
    auto tx = read_transaction(reader);
    if (!tx) return invalid(tx.error().message);
    // Leftover bytes are refused here because read_transaction stops right after the lock time and
    // doesn't look further.
    if (!reader.empty()) return invalid("unexpected bytes after the end");
    return tx;
}

Result<Transaction> Transaction::parse_hex(std::string_view hex_text) {
    // Two digits stand for one byte, so this is the same limit as in parse, applied before the
    // text is decoded.
    if (hex_text.size() > 2 * MAX_TRANSACTION_SIZE) return invalid("larger than the 4 MB limit");
    auto bytes = hex::decode(hex_text);
    if (!bytes) return invalid(bytes.error().message);
    return parse(*bytes);
}

}  // namespace ln::bitcoin
