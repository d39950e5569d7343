// Bitcoin scripts: the standard output scripts (P2PKH, P2SH, P2WPKH, P2WSH, P2TR and future
// witness versions), recognising them, and a builder for the scripts that contracts need.
#pragma once

#include "crypto/hash.hpp"
#include "crypto/secp256k1.hpp"
#include "lightning/result.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace ln::bitcoin {

using Script = std::vector<std::uint8_t>;
using Hash160 = std::array<std::uint8_t, 20>;

namespace op {
inline constexpr std::uint8_t OP_0 = 0x00;
inline constexpr std::uint8_t OP_PUSHDATA1 = 0x4c;
inline constexpr std::uint8_t OP_PUSHDATA2 = 0x4d;
inline constexpr std::uint8_t OP_PUSHDATA4 = 0x4e;
inline constexpr std::uint8_t OP_1NEGATE = 0x4f;
inline constexpr std::uint8_t OP_1 = 0x51;
inline constexpr std::uint8_t OP_16 = 0x60;
inline constexpr std::uint8_t OP_IF = 0x63;
inline constexpr std::uint8_t OP_NOTIF = 0x64;
inline constexpr std::uint8_t OP_ELSE = 0x67;
inline constexpr std::uint8_t OP_ENDIF = 0x68;
inline constexpr std::uint8_t OP_RETURN = 0x6a;
inline constexpr std::uint8_t OP_DROP = 0x75;
inline constexpr std::uint8_t OP_DUP = 0x76;
inline constexpr std::uint8_t OP_SWAP = 0x7c;
inline constexpr std::uint8_t OP_SIZE = 0x82;
inline constexpr std::uint8_t OP_EQUAL = 0x87;
inline constexpr std::uint8_t OP_EQUALVERIFY = 0x88;
inline constexpr std::uint8_t OP_ADD = 0x93;
inline constexpr std::uint8_t OP_HASH160 = 0xa9;
inline constexpr std::uint8_t OP_CHECKSIG = 0xac;
inline constexpr std::uint8_t OP_CHECKSIGVERIFY = 0xad;
inline constexpr std::uint8_t OP_CHECKMULTISIG = 0xae;
inline constexpr std::uint8_t OP_CHECKLOCKTIMEVERIFY = 0xb1;
inline constexpr std::uint8_t OP_CHECKSEQUENCEVERIFY = 0xb2;
}  // namespace op

enum class ScriptType { P2pkh, P2sh, P2wpkh, P2wsh, P2tr, WitnessUnknown, NonStandard };

Script p2pkh_script(const Hash160& key_hash);
Script p2sh_script(const Hash160& script_hash);
Script p2wpkh_script(const Hash160& key_hash);
Script p2wsh_script(const crypto::Bytes32& script_hash);
//! Taproot output to an x-only (32-byte) output key, already tweaked.
Script p2tr_script(const crypto::Bytes32& output_key);

//! P2WPKH paying to a public key (hash160 of its compressed form).
Script p2wpkh_script(const crypto::PublicKey& key);
//! P2WSH paying to a witness script (SHA-256 of it).
Script p2wsh_script_for(crypto::ByteView witness_script);

struct WitnessProgram {
    int version = 0;  // 0..16
    std::vector<std::uint8_t> program;
};

//! OP_n <program> for any witness version. Fails for a version above 16, a program outside
//! 2..40 bytes, or a version 0 program that is not 20 or 32 bytes.
Result<Script> witness_script(int version, crypto::ByteView program);

//! The witness version and program of a segwit output script, if it is one (BIP 141 form:
//! a version opcode and one direct push of 2 to 40 bytes, nothing else).
std::optional<WitnessProgram> witness_program(crypto::ByteView script);

//! Which standard form an output script has.
ScriptType classify(crypto::ByteView script);

//! Builds scripts with minimal pushes, as standardness rules require.
class ScriptBuilder {
public:
    ScriptBuilder& op(std::uint8_t opcode);
    //! Pushes data with the shortest push form (an empty push is OP_0).
    ScriptBuilder& push(crypto::ByteView data);
    //! Pushes a number: OP_0, OP_1NEGATE, OP_1..OP_16, or its minimal little-endian encoding.
    ScriptBuilder& number(std::int64_t value);

    const Script& script() const { return script_; }
    Script take() { return std::move(script_); }

private:
    Script script_;
};

}  // namespace ln::bitcoin
