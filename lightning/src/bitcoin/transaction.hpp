// Bitcoin transactions with segregated witness (BIP 141/144): the data model, serialisation
// with and without witness, a strict parser for untrusted bytes, ids, weight and virtual size.
#pragma once

#include "bitcoin/script.hpp"
#include "crypto/hash.hpp"
#include "lightning/result.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ln::bitcoin {

//! A transaction or block hash in internal byte order (as serialised). Explorers and RPC show
//! it byte-reversed; use hash_to_hex / hash_from_hex for that text.
using Hash256 = crypto::Bytes32;

//! Byte-reversed lower-case hex, the form explorers, Esplora and Core show.
std::string hash_to_hex(const Hash256& hash);
//! Parses 64 hex digits in the displayed (byte-reversed) order. Errors: "invalid transaction id:
//! …" for a wrong length or a non-hex character.
Result<Hash256> hash_from_hex(std::string_view text);

//! Sequence values: final (no relative lock, no RBF), and the highest value that signals
//! replace-by-fee under BIP 125 (any value below it also signals, but this one keeps locktime
//! enabled and carries no relative lock).
inline constexpr std::uint32_t SEQUENCE_FINAL = 0xffffffff;
inline constexpr std::uint32_t SEQUENCE_RBF = 0xfffffffd;

//! 21 million bitcoin in satoshis: no output may carry more.
inline constexpr std::uint64_t MAX_MONEY = 2'100'000'000'000'000;

//! Upper bound the parser applies (the consensus block weight limit in bytes).
inline constexpr std::size_t MAX_TRANSACTION_SIZE = 4'000'000;

struct OutPoint {
    Hash256 txid{};
    std::uint32_t index = 0;

    bool operator==(const OutPoint&) const = default;
    auto operator<=>(const OutPoint&) const = default;
};

struct TxIn {
    OutPoint prevout;
    Script script_sig;
    std::uint32_t sequence = SEQUENCE_FINAL;
    std::vector<std::vector<std::uint8_t>> witness;

    bool operator==(const TxIn&) const = default;
};

struct TxOut {
    std::uint64_t value = 0;  // satoshis
    Script script_pubkey;

    bool operator==(const TxOut&) const = default;
};

struct Transaction {
    std::uint32_t version = 2;
    std::vector<TxIn> inputs;
    std::vector<TxOut> outputs;
    std::uint32_t lock_time = 0;

    bool operator==(const Transaction&) const = default;

    //! True if any input carries witness items (then the segwit form is used).
    bool has_witness() const;

    //! The segwit form (marker, flag, witnesses) when has_witness() and with_witness are both
    //! true; the legacy form otherwise.
    std::vector<std::uint8_t> serialize(bool with_witness = true) const;

    //! Double SHA-256 of the form without witness (the id inputs refer to).
    Hash256 txid() const;
    //! Double SHA-256 of the full form (equals txid without witness data).
    Hash256 wtxid() const;
    //! BIP 141 weight: 3 × size without witness + full size.
    std::size_t weight() const;
    //! Virtual size: weight / 4, rounded up.
    std::size_t vsize() const;

    //! Parses one whole transaction from untrusted bytes. Strict: every length is checked
    //! against the remaining input before use (so garbage can never make it allocate more than
    //! the input's size), CompactSizes must be canonical, there must be at least one input and
    //! one output, a segwit marker must be followed by flag 1 and at least one non-empty
    //! witness, values may not exceed MAX_MONEY, and no bytes may follow. Errors start with
    //! "invalid transaction: ".
    static Result<Transaction> parse(crypto::ByteView bytes);
    //! parse() of hex text (as Esplora serves it); hex errors are reported the same way.
    static Result<Transaction> parse_hex(std::string_view hex_text);
};

}  // namespace ln::bitcoin
