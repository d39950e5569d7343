// What an Esplora server tells us about transactions, as plain records. Transaction and block
// ids are 64 lower-case hex digits in the byte-reversed order explorers show.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ln::chain {

struct TxStatus {
    bool confirmed = false;
    //! Present when confirmed.
    std::optional<std::uint32_t> block_height;
    std::optional<std::string> block_hash;
    std::optional<std::uint64_t> block_time;

    bool operator==(const TxStatus&) const = default;
};

struct TxOutput {
    std::vector<std::uint8_t> script_pubkey;
    std::uint64_t value = 0;

    bool operator==(const TxOutput&) const = default;
};

struct TxInput {
    std::string txid;
    std::uint32_t vout = 0;
    bool is_coinbase = false;
    std::uint32_t sequence = 0;
    //! The output this input spends; the server leaves it out for coinbase inputs.
    std::optional<TxOutput> prevout;

    bool operator==(const TxInput&) const = default;
};

struct EsploraTx {
    std::string txid;
    std::int32_t version = 0;
    std::uint32_t locktime = 0;
    std::uint64_t weight = 0;
    std::optional<std::uint64_t> fee;
    std::vector<TxInput> inputs;
    std::vector<TxOutput> outputs;
    TxStatus status;

    bool operator==(const EsploraTx&) const = default;
};

//! A transaction output, by the id of its transaction and its position.
struct Outpoint {
    std::string txid;
    std::uint32_t vout = 0;

    auto operator<=>(const Outpoint&) const = default;
};

//! Whether an output is spent and, when it is, by which input of which transaction
//! (GET /tx/:txid/outspend/:vout).
struct OutSpend {
    bool spent = false;
    //! Present when spent.
    std::optional<std::string> txid;
    std::optional<std::uint32_t> vin;
    //! The spending transaction's status, when the server tells it.
    std::optional<TxStatus> status;

    bool operator==(const OutSpend&) const = default;
};

//! Confirmation target in blocks → fee rate in sat/vB.
using FeeEstimates = std::map<std::uint32_t, double>;

}  // namespace ln::chain
