// What a channel closing on the chain waits for next, as a value: the window words it in its own
// language, the log and lnnode in English (`describe`).
#pragma once

#include <cstdint>
#include <string>

namespace ln {

struct ClosingWait {
    enum class Kind : std::uint8_t {
        //! Our commitment is out, not yet in a block.
        CommitmentUnconfirmed,
        //! The transaction that closed the channel is known but not yet seen on the chain.
        CloseUnconfirmed,
        //! The transaction that closed the channel waits in the mempool.
        CloseInMempool,
        //! Our transaction taking `amount_sats` waits for its block.
        ClaimConfirming,
        //! Our `amount_sats` can be taken in `blocks` blocks (a relative time lock).
        TimeLock,
        //! An HTLC of `amount_sats` can be taken back after its expiry, `blocks` away.
        HtlcExpiry,
        //! An HTLC of `amount_sats` waits for its preimage or its expiry.
        HtlcPreimage,
        //! `amount_sats` can be taken now.
        ReadyToTake,
        //! `blocks` more confirmations before the money counts as back.
        Confirmations,
        Done,
    };
    //! The last kind: tables over every kind run to it.
    static constexpr Kind LAST_KIND = Kind::Done;

    Kind kind = Kind::Done;
    std::uint64_t amount_sats = 0;
    std::uint32_t blocks = 0;

    bool operator==(const ClosingWait&) const = default;
};

//! The wait in English, for logs and lnnode ("our 49000 sat can be taken in 140 blocks").
std::string describe(const ClosingWait& wait);

}  // namespace ln
