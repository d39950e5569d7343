// The wallet operations the screens ask for: channels, invoices, on-chain sends and addresses.
// Each checks the screen's texts, makes one node call and answers with exactly one toast-worthy
// result; a failure changes nothing in the snapshot.
#include "bitcoin/address.hpp"
#include "bitcoin/bip39.hpp"
#include "encoding/hex.hpp"
#include "encoding/unicode_space.hpp"
#include "lightning/bolt11.hpp"
#include "lightning/peer_address.hpp"
#include "node_manager/handlers.hpp"
#include "node_manager/snapshot_refresh.hpp"

#include <limits>

namespace korvalt {
namespace {

// BOLT 11 descriptions must stay under this many bytes of UTF-8.
constexpr std::size_t MAX_DESCRIPTION_BYTES = 640;
constexpr std::size_t TXID_SHOWN_CHARS = 20;

// Reads error() without a test, so the result passed in must have failed.
template <class T>
std::string failure_text(std::string_view prefix, const ln::Result<T>& result) {
    return std::string(prefix) + result.error().message;
}

// Adds the inner part of a nested message. The handlers put their own prefix before it, giving
// "Ошибка открытия канала: Неверный pubkey: " and then the parser's text.
ln::Result<ln::crypto::PublicKey> peer_key(std::string_view text) {
    auto key = ln::peer::parse_node_id(text);
    if (!key) return ln::fail("Неверный pubkey: " + key.error().message);
    return key;
}

// Builds the node's request without touching the node. The key is checked before the address, so
// when both are bad only the key is reported.
ln::Result<OpenChannelRequest> open_request(const NodeCommand::OpenChannel& command) {
    auto key = peer_key(command.node_id);
    if (!key) return std::unexpected(key.error());
    auto address = ln::peer::parse_peer_address(command.address);
    if (!address) return ln::fail("Неверный адрес пира: " + address.error().message);
    std::optional<std::uint64_t> push_msat;
    if (command.push_sats != 0) {
        // Tested before the multiplication, which would otherwise wrap around. The largest push
        // accepted is 18,446,744,073,709,551 sats. A push of 0 skips this block and leaves
        // push_msat absent.
        if (command.push_sats > std::numeric_limits<std::uint64_t>::max() / 1000) {
            return ln::fail("push amount is too large");
        }
        push_msat = command.push_sats * 1000;
    }
    return OpenChannelRequest{*key, std::move(*address), command.amount_sats, push_msat, command.announce};
}

}  // namespace

void handle_open_channel(WorkerContext& ctx, const NodeCommand::OpenChannel& command) {
    constexpr std::string_view PREFIX = "Ошибка открытия канала: ";
    auto request = open_request(command);
    if (!request) return ctx.send_error(failure_text(PREFIX, request));
    if (auto opened = ctx.node().open_channel(*request); !opened) return ctx.send_error(failure_text(PREFIX, opened));
    // Reached only once the node has accepted the request. The snapshot is rebuilt before publish,
    // so what goes out was read after the open call, and the toast follows it.
    refresh_snapshot(ctx);
    ctx.publish();
    ctx.send_info("Открытие канала инициировано");
}

void handle_close_channel(WorkerContext& ctx, const NodeCommand::CloseChannel& command) {
    constexpr std::string_view PREFIX = "Ошибка закрытия канала: ";
    // The id is the text form from the channel row. It is parsed before the key, and the node is
    // called only when both are good.
    auto id = UserChannelId::parse_hex(command.channel_id);
    if (!id) return ctx.send_error(std::string(PREFIX) + "Неверный ID канала: " + id.error().message);
    auto key = peer_key(command.counterparty_node_id);
    if (!key) return ctx.send_error(failure_text(PREFIX, key));
    if (auto closed = ctx.node().close_channel(*id, *key, command.force); !closed) {
        return ctx.send_error(failure_text(PREFIX, closed));
    }
    refresh_snapshot(ctx);
    ctx.publish();
    ctx.send_info("Закрытие канала инициировано");
}

void handle_pay_invoice(WorkerContext& ctx, const NodeCommand::PayInvoice& command) {
    constexpr std::string_view PREFIX = "Платёж не удался: ";
    const std::string_view invoice = ln::trim_unicode_space(command.invoice);
    // The decoded invoice is used only as a check; the node gets the trimmed text, not the decoded
    // form.
    if (auto checked = ln::decode_bolt11(invoice); !checked) {
        return ctx.send_error(std::string(PREFIX) + "Неверный инвойс: " + checked.error().message);
    }
    auto payment_id = ctx.node().pay_invoice(invoice, command.amount_msat);
    // The error here is a PaymentFailure, not a message, so it travels as a value in its own event
    // and carries no prefix.
    if (!payment_id) return ctx.send(NodeEvent::PaymentRefused{std::move(payment_id.error())});
    refresh_snapshot(ctx);
    // Unlike the channel handlers, this one sends its result before publish, so the payment id
    // goes out ahead of the refreshed snapshot.
    ctx.send(NodeEvent::PaymentSent{ln::hex::encode(*payment_id)});
    ctx.publish();
}

void handle_create_invoice(WorkerContext& ctx, const NodeCommand::CreateInvoice& command) {
    constexpr std::string_view PREFIX = "Ошибка создания инвойса: ";
    // size() counts bytes, not letters: 639 bytes pass and 640 are refused. Cyrillic letters take
    // two bytes each in UTF-8, so 320 of them are already too many.
    if (command.description.size() >= MAX_DESCRIPTION_BYTES) {
        return ctx.send_error(std::string(PREFIX) + "Описание слишком длинное");
    }
    auto invoice = ctx.node().create_invoice(command.amount_msat, command.description, command.expiry_secs);
    if (!invoice) return ctx.send_error(failure_text(PREFIX, invoice));
    // The snapshot is neither refreshed nor published here; the invoice text reaches the window
    // only in this event.
    ctx.send(NodeEvent::InvoiceCreated{std::move(*invoice)});
}

void handle_send_onchain(WorkerContext& ctx, const NodeCommand::SendOnchain& command) {
    constexpr std::string_view PREFIX = "Ошибка отправки: ";
    // Parsed only to refuse a bad address early. The node is given the same text, unchanged.
    if (auto checked = ln::bitcoin::parse_address(command.address); !checked) {
        return ctx.send_error(std::string(PREFIX) + "Неверный адрес: " + checked.error().message);
    }
    // An absent amount tells the node to send the whole wallet. Without send_all the amount is
    // always present, so an amount of 0 is passed on as 0 and does not turn into a full send.
    const std::optional<std::uint64_t> amount =
        command.send_all ? std::nullopt : std::optional<std::uint64_t>(command.amount_sats);
    auto txid = ctx.node().send_onchain(command.address, amount);
    if (!txid) return ctx.send_error(failure_text(PREFIX, txid));
    refresh_snapshot(ctx);
    ctx.publish();
    // substr stops at the end of the string, so an id shorter than 20 characters is shown whole.
    ctx.send_info("Транзакция отправлена: " + txid->substr(0, TXID_SHOWN_CHARS) + "…");
}

void handle_new_address(WorkerContext& ctx) {
    auto address = ctx.node().new_address();
    if (!address) return ctx.send_error(failure_text("Ошибка генерации адреса: ", address));
    // Copies the address into the snapshot first, because the next line moves the string away into
    // the event.
    ctx.update_snapshot([&](NodeSnapshot& s) { s.onchain_address = *address; });
    ctx.send(NodeEvent::AddressGenerated{std::move(*address)});
}

}  // namespace korvalt
