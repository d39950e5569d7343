// The second-stage HTLC transactions of a commitment: HTLC-timeout for each HTLC the holder
// offered, HTLC-success for each it received, both paying to the holder's delayed script.
#pragma once

#include "bitcoin/transaction.hpp"
#include "channel/commitment_tx.hpp"
#include "lightning/result.hpp"

#include <cstdint>
#include <vector>

namespace ln::channel {

struct HtlcTx {
    //! Unsigned (no witness); see add_htlc_witness.
    bitcoin::Transaction tx;
    //! The HTLC (index into CommitmentSpec::htlcs) and the commitment output it spends.
    std::size_t htlc_index = 0;
    std::uint32_t commitment_output = 0;
    //! Offered: an HTLC-timeout (locktime = cltv_expiry). Received: an HTLC-success.
    HtlcDirection direction = HtlcDirection::Offered;
    crypto::Bytes32 payment_hash{};
    //! What the spent output holds and the script it reveals (both needed to sign).
    std::uint64_t input_amount_sat = 0;
    bitcoin::Script input_witness_script;
};

//! One transaction per HTLC output of `commitment`, in its output order (the order of the
//! htlc_signatures of commitment_signed). Fees per BOLT 3: feerate × 663 or 703 / 1000, none
//! with anchors (then the input's sequence is 1). Fails if `commitment` was not built from
//! `spec`.
Result<std::vector<HtlcTx>> build_htlc_txs(const CommitmentSpec& spec, const CommitmentTx& commitment);

}  // namespace ln::channel
