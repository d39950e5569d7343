/*
 * Words the progress of an on-chain close for a channel card. The kind of wait picks the sentence,
 * and the amount and block count are filled in where that sentence uses them. Counts pass through
 * the plural rule so that the noun agrees with its number.
 */
#include "ui/channels/closing_text.hpp"

#include "ui/theme/formatters.hpp"

namespace korvalt::ui {
namespace {

std::string sats(std::uint64_t amount) { return format_sats(amount) + " sat"; }

// For 143 blocks this gives "через 143 блока", as 143 ends in 3 and falls outside 11 to 14.
std::string in_blocks(std::uint32_t blocks) {
    return "через " + std::to_string(blocks) + " " +
           std::string(russian_plural(blocks, "блок", "блока", "блоков"));
}

}  // namespace

std::string_view russian_plural(std::uint64_t count, std::string_view one, std::string_view few,
                                std::string_view many) {
    const std::uint64_t last_two = count % 100;
    const std::uint64_t last = count % 10;
    // The teens must be tested before the last digit: 112 ends in 2 but takes `many`, while 122
    // passes this test and takes `few`.
    if (last_two >= 11 && last_two <= 14) return many;
    if (last == 1) return one;
    if (last >= 2 && last <= 4) return few;
    return many;
}

std::string closing_wait_text(const ClosingWait& wait) {
    using Kind = ClosingWait::Kind;
    // There is no default case, so compilers that check enum switches can point out a newly added
    // kind.
    switch (wait.kind) {
        case Kind::CommitmentUnconfirmed:
            return "Транзакция принудительного закрытия ждёт подтверждения";
        case Kind::CloseUnconfirmed:
            return "Транзакция закрытия ждёт подтверждения";
        case Kind::CloseInMempool:
            return "Транзакция закрытия в мемпуле, ждёт блока";
        case Kind::ClaimConfirming:
            return "Возврат " + sats(wait.amount_sats) + " ждёт подтверждения";
        case Kind::TimeLock:
            return "Возврат средств: " + sats(wait.amount_sats) + ", " + in_blocks(wait.blocks);
        case Kind::HtlcExpiry:
            return "HTLC на " + sats(wait.amount_sats) + " вернётся " + in_blocks(wait.blocks);
        case Kind::HtlcPreimage:
            return "HTLC на " + sats(wait.amount_sats) + " ждёт прообраза или истечения срока";
        case Kind::ReadyToTake:
            return "Возврат средств: " + sats(wait.amount_sats) + ", готовится";
        case Kind::Confirmations:
            // Here the block count is the number of confirmations still missing: 1 gives "Ещё 1
            // подтверждение до завершения".
            return "Ещё " + std::to_string(wait.blocks) + " " +
                   std::string(
                       russian_plural(wait.blocks, "подтверждение", "подтверждения", "подтверждений")) +
                   " до завершения";
        case Kind::Done:
            return "Средства возвращены";
    }
    // Reached only if the kind matches none of the cases, so the card still has a neutral sentence
    // to show.
    return "Закрытие в сети продолжается";
}

}  // namespace korvalt::ui
