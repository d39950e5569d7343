// Readers for the answers of an Esplora server. The server is outside input: every reader
// accepts any bytes and returns either a checked record or an error, never a crash.
#pragma once

#include "chain/esplora_types.hpp"
#include "lightning/result.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ln::chain {

//! A block height as plain decimal text (surrounding white space allowed).
Result<std::uint32_t> read_height(std::string_view text);

//! A 64-digit hex hash (a txid or block hash), returned in lower case.
Result<std::string> read_hash(std::string_view text);

//! A hex-encoded 80-byte block header.
Result<std::array<std::uint8_t, 80>> read_header(std::string_view text);

//! Hex of a raw transaction (at most 4 MB decoded).
Result<std::vector<std::uint8_t>> read_raw_tx(std::string_view text);

//! One transaction object (GET /tx/:txid).
Result<EsploraTx> read_tx(std::string_view json_text);

//! The transaction in the same JSON form read_tx reads (for caching what a server told us).
std::string write_tx(const EsploraTx& tx);

//! An array of transaction objects (GET /address/:address/txs and its pages).
Result<std::vector<EsploraTx>> read_tx_list(std::string_view json_text);

//! A transaction status object (GET /tx/:txid/status).
Result<TxStatus> read_tx_status(std::string_view json_text);

//! `GET /block/:hash/txids`: the block's txids in block order.
Result<std::vector<std::string>> read_txid_list(std::string_view json_text);

//! The spending status of one output (GET /tx/:txid/outspend/:vout). A spent output must name
//! its spending txid.
Result<OutSpend> read_outspend(std::string_view json_text);

//! The fee table (GET /fee-estimates): keys are block targets, values positive sat/vB rates.
Result<FeeEstimates> read_fee_estimates(std::string_view json_text);

}  // namespace ln::chain
