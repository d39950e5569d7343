// The cooperative closing transaction: each side's final balance to the script it gave in
// `shutdown`, the fee taken from one side, outputs below the dust limit left out.
#pragma once

#include "bitcoin/transaction.hpp"
#include "channel/commitment_tx.hpp"
#include "lightning/result.hpp"

#include <cstdint>
#include <optional>

namespace ln::channel {

struct ClosingSpec {
    //! "Holder" is the side building (and signing) this variant.
    ChannelFunding funding;
    std::uint64_t holder_amount_msat = 0;
    std::uint64_t counterparty_amount_msat = 0;
    bitcoin::Script holder_script;
    bitcoin::Script counterparty_script;
    std::uint64_t fee_sat = 0;
    //! The funder with closing_signed; the closer with closing_complete.
    Side fee_payer = Side::Holder;
    //! The dust limit of the side whose signature this is.
    std::uint64_t dust_limit_sat = 0;
    //! A side may leave its own output out (closing_complete lets the poorer side do so).
    bool omit_holder_output = false;
    //! closing_signed: 0 and final; closing_complete: its locktime and 0xFFFFFFFD.
    std::uint32_t lock_time = 0;
    std::uint32_t sequence = bitcoin::SEQUENCE_FINAL;
};

struct ClosingTx {
    //! Unsigned; see add_funding_witness.
    bitcoin::Transaction tx;
    //! Where each side's output went, if it has one.
    std::optional<std::uint32_t> holder_output;
    std::optional<std::uint32_t> counterparty_output;
};

//! Builds the closing transaction: amounts rounded down to whole satoshis, the fee subtracted
//! from the payer, outputs below the dust limit removed (an OP_RETURN script always stays and
//! carries 0), BIP 69 order. Fails if the balances do not add up to the funding amount, the
//! payer cannot pay the fee, a script is empty, or no output would remain.
Result<ClosingTx> build_closing_tx(const ClosingSpec& spec);

}  // namespace ln::channel
