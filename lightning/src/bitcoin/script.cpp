/*
 * Builds the standard output scripts, recognises them from raw bytes and assembles free-form
 * scripts. The fixed templates and witness_script share with_push, which wraps one short push in
 * opcodes. In the other direction, classify matches the two legacy templates byte by byte and
 * leaves the rest to witness_program, which recovers version and program. ScriptBuilder appends to
 * script_ and returns itself so that calls can be chained.
 */
#include "bitcoin/script.hpp"

namespace ln::bitcoin {
namespace {

// The length goes out as a single direct push byte, which works only up to 75 bytes; callers here
// pass 2 to 40.
Script with_push(std::initializer_list<std::uint8_t> prefix, crypto::ByteView data,
                 std::initializer_list<std::uint8_t> suffix) {
    Script out(prefix);
    out.push_back(static_cast<std::uint8_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    out.insert(out.end(), suffix);
    return out;
}

}  // namespace

Script p2pkh_script(const Hash160& key_hash) {
    return with_push({op::OP_DUP, op::OP_HASH160}, key_hash, {op::OP_EQUALVERIFY, op::OP_CHECKSIG});
}
Script p2sh_script(const Hash160& script_hash) { return with_push({op::OP_HASH160}, script_hash, {op::OP_EQUAL}); }
Script p2wpkh_script(const Hash160& key_hash) { return with_push({op::OP_0}, key_hash, {}); }
Script p2wsh_script(const crypto::Bytes32& script_hash) { return with_push({op::OP_0}, script_hash, {}); }
Script p2tr_script(const crypto::Bytes32& output_key) { return with_push({op::OP_1}, output_key, {}); }

Script p2wpkh_script(const crypto::PublicKey& key) { return p2wpkh_script(crypto::hash160(key.bytes())); }
// P2WSH commits to a single SHA-256 of the script, unlike the 20-byte hash160 used for keys.
Script p2wsh_script_for(crypto::ByteView witness_script) { return p2wsh_script(crypto::sha256(witness_script)); }

Result<Script> witness_script(int version, crypto::ByteView program) {
    if (version < 0 || version > 16) return fail("witness version must be 0 to 16");
    if (program.size() < 2 || program.size() > 40) return fail("witness program must be 2 to 40 bytes");
    if (version == 0 && program.size() != 20 && program.size() != 32) {
        return fail("version 0 witness program must be 20 or 32 bytes");
    }
    // OP_0 does not sit next to OP_1 in the opcode table, so version 0 needs its own case; version
    // 1 gives 0x51 and version 16 gives 0x60.
    const auto version_op = static_cast<std::uint8_t>(version == 0 ? op::OP_0 : op::OP_1 + version - 1);
    return with_push({version_op}, program, {});
}

std::optional<WitnessProgram> witness_program(crypto::ByteView script) {
    // Two bytes of opcode and length plus a 2 to 40-byte program. This also makes reading the
    // first two bytes valid.
    if (script.size() < 4 || script.size() > 42) return std::nullopt;
    const std::uint8_t version_op = script[0];
    if (version_op != op::OP_0 && (version_op < op::OP_1 || version_op > op::OP_16)) return std::nullopt;
    // The push must cover exactly the rest of the script: a 22-byte script needs 20 here.
    if (script[1] + 2u != script.size()) return std::nullopt;
    WitnessProgram out;
    out.version = version_op == op::OP_0 ? 0 : version_op - op::OP_1 + 1;
    out.program.assign(script.begin() + 2, script.end());
    return out;
}

ScriptType classify(crypto::ByteView script) {
    // 25 bytes are two opcodes, the length byte, a 20-byte hash and two closing opcodes. The size
    // is tested first so the indexing stays in range.
    if (script.size() == 25 && script[0] == op::OP_DUP && script[1] == op::OP_HASH160 && script[2] == 20 &&
        script[23] == op::OP_EQUALVERIFY && script[24] == op::OP_CHECKSIG) {
        return ScriptType::P2pkh;
    }
    if (script.size() == 23 && script[0] == op::OP_HASH160 && script[1] == 20 && script[22] == op::OP_EQUAL) {
        return ScriptType::P2sh;
    }
    const auto wp = witness_program(script);
    if (!wp) return ScriptType::NonStandard;
    if (wp->version == 0 && wp->program.size() == 20) return ScriptType::P2wpkh;
    if (wp->version == 0 && wp->program.size() == 32) return ScriptType::P2wsh;
    if (wp->version == 0) return ScriptType::NonStandard;  // no other v0 length is spendable
    if (wp->version == 1 && wp->program.size() == 32) return ScriptType::P2tr;
    // Reached by version 1 programs of other lengths and by versions 2 to 16.
    return ScriptType::WitnessUnknown;
}

ScriptBuilder& ScriptBuilder::op(std::uint8_t opcode) {
    script_.push_back(opcode);
    return *this;
}

// Picks the shortest encoding. Empty data and the single bytes 1 to 16 and 0x81 have opcodes of
// their own: a lone 5 becomes OP_5. A lone zero byte is still pushed as data, since OP_0 pushes an
// empty item.
ScriptBuilder& ScriptBuilder::push(crypto::ByteView data) {
    const std::size_t n = data.size();
    if (n == 0) return op(op::OP_0);
    if (n == 1 && data[0] >= 1 && data[0] <= 16) return op(static_cast<std::uint8_t>(op::OP_1 + data[0] - 1));
    if (n == 1 && data[0] == 0x81) return op(op::OP_1NEGATE);
    // Up to 75 bytes the length itself is the opcode; from 76 on that value would read as
    // OP_PUSHDATA1.
    if (n < op::OP_PUSHDATA1) {
        script_.push_back(static_cast<std::uint8_t>(n));
    } else if (n <= 0xff) {
        script_.push_back(op::OP_PUSHDATA1);
        script_.push_back(static_cast<std::uint8_t>(n));
    } else if (n <= 0xffff) {
        script_.push_back(op::OP_PUSHDATA2);
        // Low byte first: a length of 300 is written as 2c 01.
        script_.push_back(static_cast<std::uint8_t>(n));
        script_.push_back(static_cast<std::uint8_t>(n >> 8));
    } else {
        script_.push_back(op::OP_PUSHDATA4);
        for (int i = 0; i < 4; ++i) script_.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    }
    script_.insert(script_.end(), data.begin(), data.end());
    return *this;
}

ScriptBuilder& ScriptBuilder::number(std::int64_t value) {
    if (value == 0) return op(op::OP_0);
    if (value == -1) return op(op::OP_1NEGATE);
    if (value >= 1 && value <= 16) return op(static_cast<std::uint8_t>(op::OP_1 + value - 1));
    // Script numbers are little-endian magnitude with the sign in the top bit of the last byte.
    const bool negative = value < 0;
    // Negating after the unsigned conversion keeps the lowest int64 value from overflowing.
    std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    std::vector<std::uint8_t> bytes;
    while (magnitude != 0) {
        bytes.push_back(static_cast<std::uint8_t>(magnitude & 0xff));
        magnitude >>= 8;
    }
    // A magnitude that already uses the top bit needs an extra byte for the sign: 128 becomes 80
    // 00 and -128 becomes 80 80, while -5 fits in 85. Zero returned earlier, so bytes is not
    // empty.
    if (bytes.back() & 0x80) {
        bytes.push_back(negative ? 0x80 : 0x00);
    } else if (negative) {
        bytes.back() |= 0x80;
    }
    // At most 8 magnitude bytes and a sign byte, so a direct push length is enough.
    script_.push_back(static_cast<std::uint8_t>(bytes.size()));
    script_.insert(script_.end(), bytes.begin(), bytes.end());
    return *this;
}

}  // namespace ln::bitcoin
