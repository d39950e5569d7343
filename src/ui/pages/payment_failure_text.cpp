/*
 * Turns a payment failure into a Russian phrase that the caller puts after its own lead-in.
 * payment_failure_text picks the wording by the failure's kind. Kinds that describe how a single
 * attempt ended go to attempt_end_text, which names the node through route_place and the code
 * through failure_code_text. Several other kinds append after_attempts, which runs the last
 * attempt's kind through the same attempt_end_text, so both paths word a refusal alike. Nothing is
 * kept between calls; the only shared data is the constant code table.
 */
#include "ui/pages/payment_failure_text.hpp"

#include "ui/channels/closing_text.hpp"
#include "ui/theme/formatters.hpp"

#include <array>
#include <cstdio>
#include <string_view>

namespace korvalt::ui {
namespace {

// Whole satoshis grouped, a millisatoshi rest after the point ("4,294,967.295 sat").
std::string msat_text(std::uint64_t msat) {
    // Integer division drops the millisatoshis here and the remainder below brings them back, so
    // no floating point can round an amount.
    std::string text = format_sats(msat / 1000);
    if (const auto rest = msat % 1000; rest != 0) {
        char digits[8];
        // The zero padding keeps the rest a true fraction: 1005 msat is 1 and rest 5, which must
        // read "1.005", not "1.5". A point, three digits and the terminator take 5 of the 8 bytes.
        std::snprintf(digits, sizeof digits, ".%03u", static_cast<unsigned>(rest));
        text += digits;
    }
    return text + " sat";
}

// Pads to four digits so that codes line up with their flag bits: PERM | 15 gives "0x400f". Six
// characters and the terminator fit in the 8 bytes.
std::string hex_code(std::uint16_t code) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04x", code);
    return text;
}

// Writes the first 8 of the 33 bytes as 16 hex digits, high half first, so a byte 0x0a becomes
// "0a". The ellipsis shows that the id is cut.
std::string short_node_id(const std::array<std::uint8_t, 33>& id) {
    static constexpr std::string_view DIGITS = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < 8; ++i) {
        text += DIGITS[id[i] >> 4];
        text += DIGITS[id[i] & 0x0f];
    }
    return text + "…";
}

// One row of the code table. The views point at string literals, so a row owns nothing and the
// table can be constexpr.
struct CodeWords {
    std::uint16_t code;
    std::string_view name;
    std::string_view meaning;
};

// Flag bits in the top of a code, above the failure's number. They are part of its identity: NODE
// | 2 is 0x2002, the temporary failure, and PERM | NODE | 2 is 0x6002, the permanent one.
constexpr std::uint16_t BADONION = 0x8000, PERM = 0x4000, NODE = 0x2000, UPDATE = 0x1000;

// Each meaning continues a sentence that has already named the node, which is why the texts say
// "он" and "его" and start in lower case. Codes must stay unique, since the lookup stops at the
// first match; the order of rows has no other effect.
constexpr std::array CODE_WORDS = {
    CodeWords{BADONION | PERM | 4, "invalid_onion_version", "не смог прочитать онион (версия)"},
    CodeWords{BADONION | PERM | 5, "invalid_onion_hmac", "не смог прочитать онион (HMAC)"},
    CodeWords{BADONION | PERM | 6, "invalid_onion_key", "не смог прочитать онион (ключ)"},
    CodeWords{UPDATE | 7, "temporary_channel_failure", "его канал сейчас не может провести платёж (мало средств или занят)"},
    CodeWords{PERM | 8, "permanent_channel_failure", "его канал больше не проводит платежи"},
    CodeWords{PERM | 9, "required_channel_feature_missing", "его каналу нужна функция, которой у платежа нет"},
    CodeWords{PERM | 10, "unknown_next_peer", "он не знает следующего узла маршрута"},
    CodeWords{UPDATE | 11, "amount_below_minimum", "сумма ниже минимума его канала"},
    CodeWords{UPDATE | 12, "fee_insufficient", "комиссия ниже той, что он просит"},
    CodeWords{UPDATE | 13, "incorrect_cltv_expiry", "срок платежа не тот, что требует его канал"},
    CodeWords{UPDATE | 14, "expiry_too_soon", "срок платежа для него слишком близок"},
    CodeWords{PERM | 15, "incorrect_or_unknown_payment_details",
              "платёж ему неизвестен, или сумма, секрет или срок не те, что в инвойсе (инвойс мог быть уже "
              "оплачен или истечь)"},
    CodeWords{18, "final_incorrect_cltv_expiry", "срок платежа не тот, что сказан в онионе"},
    CodeWords{19, "final_incorrect_htlc_amount", "сумма платежа не та, что сказана в онионе"},
    CodeWords{UPDATE | 20, "channel_disabled", "его канал отключён"},
    CodeWords{21, "expiry_too_far", "срок платежа для него слишком далёк"},
    CodeWords{PERM | 22, "invalid_onion_payload", "не смог прочитать свою часть ониона"},
    CodeWords{23, "mpp_timeout", "остальные части платежа не пришли вовремя"},
    CodeWords{BADONION | PERM | 24, "invalid_onion_blinding", "не смог прочитать скрытый маршрут"},
    CodeWords{NODE | 2, "temporary_node_failure", "сейчас не принимает платежи"},
    CodeWords{PERM | NODE | 2, "permanent_node_failure", "не принимает платежи"},
    CodeWords{PERM | NODE | 3, "required_node_feature_missing", "ему нужна функция, которой у платежа нет"},
    CodeWords{PERM | 1, "invalid_realm", "не понял формат ониона"},
};

// Names the refusing node with as much as is known. Hop 0 stands for an unknown position and gives
// the general words. Hop 2 with route length 3 gives "узел 2 из 3", length 0 leaves out "из 3",
// and the short id follows only when there is one.
std::string route_place(const ln::PaymentRefusal& refusal) {
    if (refusal.hop == 0) return "узел маршрута";
    std::string text = "узел " + std::to_string(refusal.hop);
    if (refusal.route_length != 0) text += " из " + std::to_string(refusal.route_length);
    if (refusal.node_id) text += " (" + short_node_id(*refusal.node_id) + ")";
    return text;
}

// Words for the end of one attempt, used for the whole failure and for the last attempt of a
// series.
std::string attempt_end_text(ln::PaymentFailureKind kind, const std::optional<ln::PaymentRefusal>& refusal) {
    using Kind = ln::PaymentFailureKind;
    // An absent refusal becomes a default one, so the cases below can read its fields without
    // checking.
    const ln::PaymentRefusal who = refusal.value_or(ln::PaymentRefusal{});
    switch (kind) {
        case Kind::PayeeRefused:
            return "получатель отклонил платёж: " + failure_code_text(who.failure_code);
        case Kind::RouteRefused:
            return route_place(who) + " отклонил платёж: " + failure_code_text(who.failure_code);
        case Kind::UnreadableError:
            // With hop 0 there is no sender to name, so the sentence leaves it out instead of
            // using route_place's general words.
            return who.hop == 0 ? "пришла ошибка, которую нельзя прочитать"
                                : "от " + route_place(who) + " пришла ошибка, которую нельзя прочитать";
        case Kind::OnionUnreadable:
            // The place is fixed as the first node, so the hop is not read, and the code is shown
            // as a bare number instead of going through the table.
            return "первый узел маршрута не смог прочитать онион платежа (код " + hex_code(who.failure_code) + ")";
        case Kind::OwnChannelRefused:
            return "наш канал сейчас не может провести этот платёж";
        case Kind::ClosedOnChain:
            return "наш канал закрылся в блокчейне до завершения платежа; сумма осталась у нас";
        // after_attempts may pass a kind that has no wording of its own here; it gets this general
        // phrase.
        default:
            return "попытка не удалась";
    }
}

// "После" takes the genitive, so the second and third forms are both "попыток" and only the first
// differs.
std::string attempts_text(std::uint32_t attempts) {
    return std::to_string(attempts) + " " + std::string(russian_plural(attempts, "попытки", "попыток", "попыток"));
}

// "…после 3 попыток; последняя: узел 2 из 3 (…) отклонил платёж: …"
std::string after_attempts(const ln::PaymentFailure& failure) {
    // With no attempts the result is empty, so callers can append it unconditionally. The space
    // that separates it from the sentence belongs to this text.
    if (failure.attempts == 0) return {};
    std::string text = " после " + attempts_text(failure.attempts);
    if (failure.last) text += "; последняя: " + attempt_end_text(*failure.last, failure.refusal);
    return text;
}

}  // namespace

// Compares all 16 bits, flags included: 0x1007 finds temporary_channel_failure, while 0x0007 has
// no row and is reported by its number. An unknown code thus still leaves something to look up.
std::string failure_code_text(std::uint16_t code) {
    for (const auto& words : CODE_WORDS)
        if (words.code == code) return std::string(words.meaning) + " (" + std::string(words.name) + ")";
    return "отказ с кодом " + hex_code(code);
}

// The switch has no default label, so a compiler that checks enum switches can point out a kind
// without words. A value that matches no case reaches the last line.
std::string payment_failure_text(const ln::PaymentFailure& failure) {
    using Kind = ln::PaymentFailureKind;
    switch (failure.kind) {
        case Kind::InvalidInvoice:
            return "инвойс не читается";
        case Kind::WrongNetwork:
            return "инвойс выписан для другой сети Bitcoin";
        case Kind::OwnInvoice:
            return "это инвойс этого же кошелька";
        case Kind::InvoiceExpired:
            return "срок действия инвойса истёк";
        case Kind::AlreadyPaid:
            return "инвойс уже оплачен";
        case Kind::AlreadyBeingPaid:
            return "инвойс уже оплачивается";
        case Kind::AmountMissing:
            return "в инвойсе нет суммы: укажите, сколько заплатить";
        case Kind::AmountBelowInvoice:
            // amount_msat changes its meaning with the kind: the invoice's amount here, the
            // spendable amount for AboveSpendable and the fee limit for AboveFeeLimit.
            return "сумма меньше той, что просит инвойс (" + msat_text(failure.amount_msat) + ")";
        case Kind::ChainTipUnknown:
            return "узел ещё не знает высоту блокчейна; попробуйте через минуту";
        case Kind::NodeNotRunning:
            return "узел не запущен";
        case Kind::GraphNotSynced:
            return "граф сети ещё не загружен; попробуйте через минуту" + after_attempts(failure);
        case Kind::PayeeUnknown:
            return "получатель неизвестен графу сети, а в инвойсе нет подсказок маршрута" + after_attempts(failure);
        case Kind::AboveSpendable:
            return "сумма больше, чем могут отправить наши каналы (доступно " + msat_text(failure.amount_msat) + ")" +
                   after_attempts(failure);
        case Kind::NoPathWithCapacity:
            return "нет маршрута с достаточной ёмкостью в пределах комиссии и срока" + after_attempts(failure);
        // The one kind that also reads needed_msat: a limit of 25000 and a need of 31000 read as
        // 25 sat and 31 sat.
        case Kind::AboveFeeLimit:
            return "нет маршрута в пределах комиссии " + msat_text(failure.amount_msat) + ": самый дешёвый требует " +
                   msat_text(failure.needed_msat) + after_attempts(failure);
        // These kinds are themselves the outcome of an attempt, so they take its wording directly,
        // without the count of attempts.
        case Kind::PayeeRefused:
        case Kind::RouteRefused:
        case Kind::UnreadableError:
        case Kind::OnionUnreadable:
        case Kind::OwnChannelRefused:
        case Kind::ClosedOnChain:
            return attempt_end_text(failure.kind, failure.refusal);
        case Kind::TimedOut:
            return "время на платёж вышло" + after_attempts(failure);
        case Kind::NodeStopped:
            return "узел остановился до завершения платежа; ничего не заплачено";
        case Kind::TakenBackOnChain:
            return "канал закрылся в блокчейне, и плательщик забрал платёж после его срока";
        case Kind::Internal:
            return "внутренняя ошибка узла (подробности в журнале node.log)";
    }
    return "неизвестная причина";
}

}  // namespace korvalt::ui
