/*
 * Turns one line of text into work on an ln::Node and the outcome into one line of JSON.
 * run_command splits the line at whitespace, picks a branch by the first word and the word count,
 * and passes longer commands to helpers that receive the whole word list, command name included.
 * Those helpers index the list without checking its size, so they rely on run_command having
 * matched the count first. A failed parse or node call ends the command early through error_json.
 * Nothing is remembered here between two lines; what lasts is in the node.
 */
#include "driver.hpp"

#include "encoding/hex.hpp"
#include "graph_commands.hpp"
#include "lightning/bolt11.hpp"
#include "lightning/peer_address.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <optional>
#include <sstream>
#include <vector>

namespace lnnode {
namespace {

using Json = nlohmann::json;

// Splits at any run of whitespace and drops it, so no word is ever empty and a blank line gives an
// empty list. There is no quoting: an argument with spaces arrives as several words.
std::vector<std::string> words_of(std::string_view line) {
    std::istringstream in{std::string(line)};
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// Shared ending for commands whose result is a single value that JSON can hold directly: {key:
// value} on success, the error object otherwise. Results that need hex encoding or several fields
// build their own object instead.
template <class T>
std::string answer(const ln::Result<T>& result, const char* key) {
    if (!result) return error_json(result.error().message);
    return Json{{key, *result}}.dump();
}

//! `invoice MSAT|any DESCRIPTION… EXPIRY`: the words between amount and expiry are the description.
std::string create_invoice(ln::Node& node, const std::vector<std::string>& words) {
    // Stays empty for "any", which tells the node to make an invoice without a fixed amount; this
    // differs from an amount of 0.
    std::optional<std::uint64_t> amount_msat;
    if (words[1] != "any") {
        std::uint64_t msat = 0;
        auto [end, error] = std::from_chars(words[1].data(), words[1].data() + words[1].size(), msat);
        // from_chars stops at the first character it can't use and still reports success, so "12x"
        // would pass as 12 without the end check. Values too large for the type come back as an
        // error, and signs or leading blanks are refused.
        if (error != std::errc() || end != words[1].data() + words[1].size())
            return error_json("the amount must be a whole number of millisatoshis or \"any\"");
        amount_msat = msat;
    }
    std::uint32_t expiry = 0;
    // The expiry is taken from the end because the description before it may have any number of
    // words. It must fit 32 bits, so 4294967296 is refused.
    const auto& last = words.back();
    auto [end, error] = std::from_chars(last.data(), last.data() + last.size(), expiry);
    if (error != std::errc() || end != last.data() + last.size())
        return error_json("the expiry must be a whole number of seconds");
    std::string description;
    // Joins words 2 up to the one before last with single spaces, so the original spacing is lost.
    // For "invoice 5000 two coffees 3600" there are 5 words: i = 2 gives "two", i = 3 gives "two
    // coffees", and i = 4 ends the loop before the expiry. With just 3 words the description stays
    // empty.
    for (std::size_t i = 2; i + 1 < words.size(); ++i) description += (i > 2 ? " " : "") + words[i];
    return answer(node.bolt11_receive(amount_msat, description, expiry), "invoice");
}

// Needs no node: the text alone is decoded. Fields the invoice leaves out appear as null, so the
// set of keys is the same for each decoded invoice.
std::string decode_invoice(std::string_view text) {
    auto summary = ln::decode_bolt11(text);
    if (!summary) return error_json(summary.error().message);
    Json out = {
        {"network", ln::network_name(summary->network)},
        {"amount_msat", summary->amount_msat ? Json(*summary->amount_msat) : Json(nullptr)},
        {"description", summary->description},
        {"description_hash", summary->description_hash ? Json(*summary->description_hash) : Json(nullptr)},
        {"payee", summary->payee},
        {"payment_hash", summary->payment_hash},
        {"timestamp", summary->timestamp},
        {"expiry", summary->expiry},
        {"min_final_cltv_expiry", summary->min_final_cltv_expiry}};
    // The description was written by whoever made the invoice. dump() throws on invalid UTF-8 by
    // default, so bad bytes are replaced instead; the -1 keeps the output on one line.
    return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Accepts the text only if all of it is decimal digits and the value fits 64 bits. "0" is a valid
// result, so callers must test the optional itself and not the number.
std::optional<std::uint64_t> whole_number(const std::string& text) {
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<ln::UserChannelId> user_channel_id_of(const std::string& text) {
    auto bytes = ln::hex::decode(text);
    ln::UserChannelId id{};
    // The length must match exactly before the copy below, which writes as many bytes as were
    // decoded into a fixed-size id and would otherwise run past its end or leave part of it zero.
    if (!bytes || bytes->size() != id.size()) return std::nullopt;
    std::copy(bytes->begin(), bytes->end(), id.begin());
    return id;
}

// Tests whether a value is present, not whether it is zero: 0 confirmations stays 0 and only a
// missing value becomes null. The key is therefore kept in the object either way.
Json optional_json(const auto& value) { return value ? Json(*value) : Json(nullptr); }

// Raw ids are hex encoded, while the other fields go out as the node reports them. Text fields are
// not checked here, so the caller has to dump the result with the replacing error handler.
Json channel_json(const ln::ChannelDetails& c) {
    return {{"user_channel_id", ln::hex::encode(c.user_channel_id)},
            {"channel_id", ln::hex::encode(c.channel_id)},
            {"counterparty_node_id", ln::hex::encode(c.counterparty_node_id.bytes())},
            {"funding_txid", optional_json(c.funding_txid)},
            {"funding_vout", optional_json(c.funding_vout)},
            {"channel_type", c.channel_type},
            {"channel_value_sats", c.channel_value_sats},
            {"outbound_capacity_msat", c.outbound_capacity_msat},
            {"inbound_capacity_msat", c.inbound_capacity_msat},
            {"balance_msat", c.balance_msat},
            {"feerate_per_kw", c.feerate_per_kw},
            {"confirmations", optional_json(c.confirmations)},
            {"confirmations_required", c.confirmations_required},
            {"is_outbound", c.is_outbound},
            {"is_channel_ready", c.is_channel_ready},
            {"is_usable", c.is_usable},
            {"is_announced", c.is_announced},
            {"short_channel_id", optional_json(c.short_channel_id)},
            {"inbound_scid_alias", optional_json(c.inbound_scid_alias)},
            {"outbound_scid_alias", c.outbound_scid_alias},
            {"state", c.state},
            {"failure", optional_json(c.failure)},
            {"must_close_reason", optional_json(c.must_close_reason)},
            {"closing", optional_json(c.closing)},
            {"claimable_on_close_sats", c.claimable_on_close_sats},
            {"penalty_window_blocks", c.penalty_window_blocks}};
}

Json payment_json(const ln::PaymentDetails& p) {
    // Whatever is neither Pending nor Succeeded is reported as "failed", so a status added to the
    // enum needs its own case here. Direction works the same way: what isn't Inbound reads as
    // "outbound".
    const char* status = p.status == ln::PaymentStatus::Pending     ? "pending"
                         : p.status == ln::PaymentStatus::Succeeded ? "succeeded"
                                                                    : "failed";
    return {{"payment_id", ln::hex::encode(p.id)},
            {"kind", p.is_onchain ? "onchain" : "bolt11"},
            {"direction", p.direction == ln::PaymentDirection::Inbound ? "inbound" : "outbound"},
            {"status", status},
            {"amount_msat", optional_json(p.amount_msat)},
            {"fee_msat", optional_json(p.fee_paid_msat)},
            {"description", optional_json(p.description)},
            {"created_at", p.created_at},
            {"preimage", p.preimage ? Json(ln::hex::encode(*p.preimage)) : Json(nullptr)},
            {"failure_reason", optional_json(p.failure_reason)}};
}

//! `pay BOLT11 [MSAT]`
std::string pay(ln::Node& node, const std::vector<std::string>& words) {
    // Left empty when no amount was typed, so the node is told that none was given instead of
    // receiving 0.
    std::optional<std::uint64_t> amount_msat;
    if (words.size() == 3) {
        amount_msat = whole_number(words[2]);
        if (!amount_msat) return error_json("the amount must be a whole number of millisatoshis");
    }
    // Success only yields the id of the payment; its status is read with the `payments` command,
    // which lists the same id as "payment_id".
    auto id = node.bolt11_send(words[1], amount_msat);
    return id ? Json{{"payment_id", ln::hex::encode(*id)}}.dump() : error_json(id.error().message);
}

//! `open_channel NODE_ID@HOST:PORT SATS [PUSH_MSAT] [public]`
std::string open_channel(ln::Node& node, const std::vector<std::string>& words) {
    auto uri = ln::peer::parse_peer_uri(words[1]);
    if (!uri) return error_json(uri.error().message);
    auto sats = whole_number(words[2]);
    if (!sats) return error_json("the channel amount must be a whole number of satoshis");
    std::uint64_t push = 0;
    bool announce = false;
    // PUSH_MSAT counts only directly after the channel amount, while "public" may stand in either
    // optional place. "100000 5000 public" gives push = 5000 and an announced channel; "100000
    // public 5000" is refused, because 5000 is then at i = 4. Note the units: the channel amount
    // is in satoshis, the push in millisatoshis.
    for (std::size_t i = 3; i < words.size(); ++i) {
        if (words[i] == "public") {
            announce = true;
        } else if (auto msat = whole_number(words[i]); msat && i == 3) {
            push = *msat;
        } else {
            return error_json("expected PUSH_MSAT and/or \"public\" after the amount, not \"" + words[i] + "\"");
        }
    }
    auto id = announce ? node.open_announced_channel(uri->node_id, uri->address, *sats, push)
                       : node.open_channel(uri->node_id, uri->address, *sats, push);
    if (!id) return error_json(id.error().message);
    return Json{{"user_channel_id", ln::hex::encode(*id)}, {"counterparty_node_id", ln::hex::encode(uri->node_id.bytes())},
                {"channel_value_sats", *sats}, {"push_msat", push}, {"is_announced", announce}}
        .dump();
}

//! `close_channel|force_close_channel USER_CHANNEL_ID NODE_ID`
std::string close_channel(ln::Node& node, const std::vector<std::string>& words, bool force) {
    auto id = user_channel_id_of(words[1]);
    if (!id) return error_json("the user channel id must be 32 hex digits");
    auto key = ln::peer::parse_node_id(words[2]);
    if (!key) return error_json(key.error().message);
    // Both ways of closing share the parsing and the answer; `force` alone decides which node call
    // is made.
    auto done = force ? node.force_close_channel(*id, *key) : node.close_channel(*id, *key);
    return done ? Json{{"closing", words[1]}}.dump() : error_json(done.error().message);
}

}  // namespace

// Kept outside the unnamed namespace because the graph commands and main report their failures
// through it too.
std::string error_json(std::string_view message) {
    // Messages may quote outside text; dump() escapes it, and invalid UTF-8 is replaced.
    return Json{{"error", std::string(message)}}.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Reply run_command(ln::Node& node, std::string_view line) {
    const auto words = words_of(line);
    // Guards the read of words[0] below.
    if (words.empty()) return {error_json("empty command")};
    const std::string& command = words[0];
    // Counts arguments without the command name: "decode X" has 2 words and 1 argument. A known
    // command with the wrong count matches no branch and falls through to the usage error at the
    // end.
    auto arguments_are = [&](std::size_t count) { return words.size() == count + 1; };

    if (command == "node_id" && arguments_are(0)) {
        return {Json{{"node_id", ln::hex::encode(node.node_id().bytes())}}.dump()};
    }
    if (command == "new_address" && arguments_are(0)) return {answer(node.new_address(), "address")};
    if (command == "balances" && arguments_are(0)) {
        auto balances = node.list_balances();
        if (!balances) return {error_json(balances.error().message)};
        return {Json{{"total_onchain_sats", balances->total_onchain_sats},
                     {"confirmed_onchain_sats", balances->confirmed_onchain_sats},
                     {"unconfirmed_onchain_sats", balances->unconfirmed_onchain_sats},
                     {"spendable_onchain_sats", balances->spendable_onchain_sats},
                     {"total_lightning_sats", balances->total_lightning_sats},
                     {"claimable_on_close_sats", balances->claimable_on_close_sats}}
                    .dump()};
    }
    if (command == "status" && arguments_are(0)) {
        const auto status = node.status();
        Json out = {{"is_running", status.is_running}};
        // Unlike the channel and payment objects, missing values are left out here rather than
        // written as null, so a reader must test for the key.
        if (status.best_block_height) out["best_block_height"] = *status.best_block_height;
        if (status.last_sync_time) out["last_sync_time"] = *status.last_sync_time;
        if (status.last_sync_error) out["last_sync_error"] = *status.last_sync_error;
        if (const auto away = node.long_absence())
            out["long_absence"] = {{"blocks_away", away->blocks_away},
                                   {"smallest_penalty_window", away->smallest_penalty_window}};
        return {out.dump(-1, ' ', false, Json::error_handler_t::replace)};
    }
    if (command == "sync" && arguments_are(0)) {
        auto synced = node.sync_wallets();
        return {synced ? Json{{"synced", true}}.dump() : error_json(synced.error().message)};
    }
    if (command == "send_onchain" && arguments_are(2)) {
        std::uint64_t sats = 0;
        const auto& text = words[2];
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), sats);
        // Only the form of the amount is checked here. The address goes to the node as typed, and
        // an error it returns becomes the answer.
        if (error != std::errc() || end != text.data() + text.size()) {
            return {error_json("the amount must be a whole number of satoshis")};
        }
        return {answer(node.onchain_send(words[1], sats), "txid")};
    }
    if (command == "send_all" && arguments_are(1)) return {answer(node.onchain_send_all(words[1]), "txid")};
    // Has no upper limit because the description may be any number of words. The minimum of 3
    // keeps the amount and the expiry from being the same word.
    if (command == "invoice" && words.size() >= 3) return {create_invoice(node, words)};
    if (command == "decode" && arguments_are(1)) return {decode_invoice(words[1])};
    if (command == "connect" && arguments_are(1)) {
        auto uri = ln::peer::parse_peer_uri(words[1]);
        if (!uri) return {error_json(uri.error().message)};
        auto connected = node.connect(uri->node_id, uri->address);
        return {connected ? Json{{"connected", ln::hex::encode(uri->node_id.bytes())}}.dump()
                          : error_json(connected.error().message)};
    }
    if (command == "disconnect" && arguments_are(1)) {
        auto key = ln::peer::parse_node_id(words[1]);
        if (!key) return {error_json(key.error().message)};
        auto done = node.disconnect(*key);
        return {done ? Json{{"disconnected", ln::hex::encode(key->bytes())}}.dump() : error_json(done.error().message)};
    }
    if (command == "peers" && arguments_are(0)) {
        auto peers = node.list_peers();
        if (!peers) return {error_json(peers.error().message)};
        // Starts as an explicit array so that having no peers prints [] and not null, which is
        // what a default Json would print.
        Json list = Json::array();
        for (const auto& p : *peers) {
            list.push_back({{"node_id", ln::hex::encode(p.node_id.bytes())},
                            {"address", p.address},
                            {"is_connected", p.is_connected},
                            {"is_persisted", p.is_persisted}});
        }
        return {Json{{"peers", list}}.dump()};
    }
    if (command == "open_channel" && words.size() >= 3 && words.size() <= 5) return {open_channel(node, words)};
    if (command == "channels" && arguments_are(0)) {
        auto channels = node.list_channels();
        if (!channels) return {error_json(channels.error().message)};
        Json list = Json::array();
        for (const auto& c : *channels) list.push_back(channel_json(c));
        return {Json{{"channels", list}}.dump(-1, ' ', false, Json::error_handler_t::replace)};
    }
    if (command == "backup_status" && arguments_are(0)) {
        auto status = node.backup_status();
        if (!status) return {error_json(status.error().message)};
        // A version or problem the node has no value for shows as null, which keeps it apart from
        // a version of 0.
        Json peers = Json::array();
        for (const auto& p : status->peers)
            peers.push_back({{"node_id", ln::hex::encode(p.node_id.bytes())},
                             {"offers_storage", p.offers_storage},
                             {"sent_version", optional_json(p.sent_version)},
                             {"confirmed_version", optional_json(p.confirmed_version)},
                             {"last_problem", optional_json(p.last_problem)}});
        return {Json{{"version", status->version}, {"channels", status->channels}, {"peers", peers}}.dump(
            -1, ' ', false, Json::error_handler_t::replace)};
    }
    if (command == "pay" && (arguments_are(1) || arguments_are(2))) return {pay(node, words)};
    if (command == "payments" && arguments_are(0)) {
        auto payments = node.list_payments();
        if (!payments) return {error_json(payments.error().message)};
        Json list = Json::array();
        for (const auto& p : *payments) list.push_back(payment_json(p));
        return {Json{{"payments", list}}.dump(-1, ' ', false, Json::error_handler_t::replace)};
    }
    if (command == "close_channel" && arguments_are(2)) return {close_channel(node, words, false)};
    if (command == "force_close_channel" && arguments_are(2)) return {close_channel(node, words, true)};
    if (command == "graph" && arguments_are(0)) return {graph_summary(node)};
    if (command == "route" && arguments_are(2)) return {route(node, words)};
    if (command == "stop" && arguments_are(0)) {
        // The node is stopped before the reply is returned, and the `true` tells the caller to
        // leave its loop once it has printed the answer. main then exits without stopping the node
        // again.
        node.stop();
        return {Json{{"stopped", true}}.dump(), true};
    }
    // Reached by an unknown name as well as by a known command with the wrong number of arguments,
    // hence the wording. A new command needs its branch above this point.
    return {error_json("unknown command or wrong arguments: " + command +
                       " (commands: node_id, new_address, balances, status, sync, send_onchain ADDRESS SATS, "
                       "send_all ADDRESS, invoice MSAT|any DESCRIPTION EXPIRY, decode BOLT11, connect NODE_ID@HOST:PORT, "
                       "disconnect NODE_ID, peers, open_channel NODE_ID@HOST:PORT SATS [PUSH_MSAT] [public], channels, "
                       "close_channel USER_CHANNEL_ID NODE_ID, force_close_channel USER_CHANNEL_ID NODE_ID, pay BOLT11 [MSAT], "
                       "payments, stop)")};
}

}  // namespace lnnode
