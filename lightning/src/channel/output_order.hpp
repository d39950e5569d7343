// The output order of every channel transaction: BIP 69 (value, then script bytes) with HTLC
// outputs that tie broken by increasing cltv_expiry, so both peers list HTLC signatures alike.
#pragma once

#include "bitcoin/transaction.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace ln::channel {

//! The positions of `outputs` in sorted order. `cltv_expiry` has one entry per output (0 for
//! outputs that are not HTLCs). Outputs that tie completely keep their given order.
std::vector<std::size_t> sorted_output_order(std::span<const bitcoin::TxOut> outputs,
                                             std::span<const std::uint32_t> cltv_expiry);

}  // namespace ln::channel
