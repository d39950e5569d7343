/*
 * Queries an Esplora server over HTTP and hands its answers to the read functions for parsing.
 * Hashes and addresses from callers are checked before they become part of a request path. Single
 * requests go through get_text, batches through get_all_if_found or the rounds of
 * address_histories, and answer_text turns failed responses of either kind into errors. Batch
 * calls return one result per item in the order asked, so one bad item doesn't spoil the others.
 * The single-item calls outspend and address_history are batches of one.
 */
#include "chain/esplora_client.hpp"

#include "chain/esplora_json.hpp"
#include "encoding/hex.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <unordered_set>

namespace ln::chain {
namespace {

// Esplora serves confirmed history in pages of 25, each continued after the last txid seen.
constexpr std::size_t CONFIRMED_PAGE_SIZE = 25;
// At 25 confirmed transactions a page, a walk ends in an error after 100,000 of them, so a server
// that keeps sending new txids can't hold the loop forever.
constexpr std::size_t MAX_PAGES_PER_ADDRESS = 4'000;
constexpr std::size_t MAX_SERVER_TEXT = 300;

// A server's error text goes into our messages: keep it short and printable.
std::string printable(std::string_view text) {
    std::string out;
    for (char c : text) {
        // The limit is tested before a further character is added, so a text of exactly 300
        // characters passes whole, and a longer one is cut and gets the dots.
        if (out.size() >= MAX_SERVER_TEXT) {
            out += "...";
            break;
        }
        const auto byte = static_cast<unsigned char>(c);
        out += (byte >= 0x20 && byte < 0x7f) ? c : ' ';
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// The text goes straight into a request path, so allowing just letters and digits keeps out
// characters such as a slash or question mark that would change the request. It doesn't check that
// the address is valid.
bool is_address_text(std::string_view text) {
    return !text.empty() && text.size() <= 100 &&
           std::all_of(text.begin(), text.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

// Callers build the path from the text returned here, not from their own argument, and send no
// request when it fails.
Result<std::string> checked_hash(std::string_view text, std::string_view what) {
    auto hash = read_hash(text);
    if (!hash) return fail("invalid " + std::string(what) + " (expected 64 hex digits)");
    return hash;
}

std::size_t confirmed_count(const std::vector<EsploraTx>& txs) {
    return static_cast<std::size_t>(std::count_if(txs.begin(), txs.end(), [](const EsploraTx& tx) { return tx.status.confirmed; }));
}

// One address's history as it is being walked page by page.
struct HistoryWalk {
    std::string address;
    std::vector<EsploraTx> txs;
    // Spans all pages, so a transaction that turns up again, for instance because it confirmed
    // between two requests, is listed once. The copy received first is the one kept.
    std::unordered_set<std::string> seen;
    std::string cursor;  // last confirmed txid received; empty before the first page
    std::size_t pages = 0;
    bool done = false;
    std::optional<Error> error;

    // The result depends on pages and cursor, which take() changes, so it names the current page
    // only until that page has been taken.
    std::string next_path() const {
        if (pages == 0) return "/address/" + address + "/txs";
        return "/address/" + address + "/txs/chain/" + cursor;
    }

    // Takes one page; decides whether another is needed.
    void take(std::vector<EsploraTx> page) {
        const bool first = pages == 0;
        ++pages;
        // Counts the whole page, repeated transactions included, because what matters is whether
        // the server filled it: a full page means more may follow.
        const std::size_t confirmed = confirmed_count(page);
        std::size_t fresh = 0;
        for (auto& tx : page) {
            if (!first && !tx.status.confirmed) continue;  // chain pages hold confirmed txs only
            // Set before the duplicate test, so the cursor also moves past transactions already
            // seen, and before the move below takes the txid away.
            if (tx.status.confirmed) cursor = tx.txid;
            if (seen.insert(tx.txid).second) {
                txs.push_back(std::move(tx));
                ++fresh;
            }
        }
        // Testing for a short page first means a complete history can't fail the checks below.
        // With 60 confirmed transactions the pages hold 25, 25 and 10, and the third ends the
        // walk. With exactly 50, a third and empty page is needed to learn that nothing follows.
        if (confirmed < CONFIRMED_PAGE_SIZE) {
            done = true;
        } else if (!first && fresh == 0) {
            // A full page without a single new txid shows that the cursor leads nowhere, and
            // asking on would only repeat it until the page limit.
            error = Error{"the Esplora server repeated the same page of history for " + address};
        } else if (pages >= MAX_PAGES_PER_ADDRESS) {
            error = Error{"the history of " + address + " is longer than this wallet reads"};
        }
    }
};

}  // namespace

Result<EsploraClient> EsploraClient::create(std::string_view base_url, HttpLimits limits) {
    std::string url(base_url);
    while (!url.empty() && url.back() == '/') url.pop_back();
    const bool http = url.starts_with("http://") && url.size() > 7;
    const bool https = url.starts_with("https://") && url.size() > 8;
    if (!http && !https) return fail("the Esplora URL must start with http:// or https://");
    // The cast matters where char is signed: bytes from 0x80 up would be negative there and count
    // as control characters.
    if (std::any_of(url.begin(), url.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; })) {
        return fail("the Esplora URL contains spaces or control characters");
    }
    return EsploraClient(std::move(url), limits);
}

EsploraClient::EsploraClient(std::string base_url, HttpLimits limits)
    : base_url_(std::move(base_url)), http_(std::make_unique<HttpClient>(limits)) {}

// Failures to get a response and statuses outside 200 to 299 both become errors naming the
// request. A redirect status that arrives here counts as a failure too.
Result<std::string> EsploraClient::answer_text(const std::string& method_and_path, Result<HttpResponse> response) {
    const std::string request = "Esplora request " + method_and_path + " to " + base_url_;
    if (!response) return fail(request + " failed: " + response.error().message);
    if (response->status < 200 || response->status > 299) {
        std::string message = request + " failed with HTTP status " + std::to_string(response->status);
        const std::string text = printable(response->body);
        if (!text.empty()) message += ": " + text;
        return fail(message);
    }
    return std::move(response->body);
}

Result<std::string> EsploraClient::get_text(const std::string& path) {
    return answer_text("GET " + path, http_->perform(HttpRequest::get(base_url_ + path)));
}

Result<std::uint32_t> EsploraClient::tip_height() {
    auto text = get_text("/blocks/tip/height");
    if (!text) return std::unexpected(text.error());
    return read_height(*text);
}

Result<std::string> EsploraClient::tip_hash() {
    auto text = get_text("/blocks/tip/hash");
    if (!text) return std::unexpected(text.error());
    return read_hash(*text);
}

Result<std::string> EsploraClient::block_hash(std::uint32_t height) {
    auto text = get_text("/block-height/" + std::to_string(height));
    if (!text) return std::unexpected(text.error());
    return read_hash(*text);
}

Result<std::array<std::uint8_t, 80>> EsploraClient::block_header(std::string_view block_hash) {
    auto hash = checked_hash(block_hash, "block hash");
    if (!hash) return std::unexpected(hash.error());
    auto text = get_text("/block/" + *hash + "/header");
    if (!text) return std::unexpected(text.error());
    return read_header(*text);
}

Result<std::vector<std::uint8_t>> EsploraClient::tx_raw(std::string_view txid) {
    auto id = checked_hash(txid, "txid");
    if (!id) return std::unexpected(id.error());
    auto text = get_text("/tx/" + *id + "/hex");
    if (!text) return std::unexpected(text.error());
    return read_raw_tx(*text);
}

Result<EsploraTx> EsploraClient::tx(std::string_view txid) {
    auto id = checked_hash(txid, "txid");
    if (!id) return std::unexpected(id.error());
    auto text = get_text("/tx/" + *id);
    if (!text) return std::unexpected(text.error());
    return read_tx(*text);
}

Result<TxStatus> EsploraClient::tx_status(std::string_view txid) {
    auto id = checked_hash(txid, "txid");
    if (!id) return std::unexpected(id.error());
    auto text = get_text("/tx/" + *id + "/status");
    if (!text) return std::unexpected(text.error());
    return read_tx_status(*text);
}

Result<std::optional<EsploraTx>> EsploraClient::find_tx(std::string_view txid) {
    auto id = checked_hash(txid, "txid");
    if (!id) return std::unexpected(id.error());
    // Uses the batch call for one path because get_text would report a 404 as an error, while here
    // "not found" is a valid answer, returned as success with an empty optional.
    auto answers = get_all_if_found({"/tx/" + *id}, 1);
    if (!answers[0]) return std::unexpected(answers[0].error());
    if (!*answers[0]) return std::optional<EsploraTx>{};
    auto tx = read_tx(**answers[0]);
    if (!tx) return std::unexpected(tx.error());
    return std::optional<EsploraTx>{std::move(*tx)};
}

Result<std::vector<std::string>> EsploraClient::block_txids(std::string_view block_hash) {
    auto hash = checked_hash(block_hash, "block hash");
    if (!hash) return std::unexpected(hash.error());
    auto text = get_text("/block/" + *hash + "/txids");
    if (!text) return std::unexpected(text.error());
    return read_txid_list(*text);
}

// Each path ends in one of three outcomes: an error, an empty optional for a 404, or the body.
// Callers decide what "not found" means for them.
std::vector<Result<std::optional<std::string>>> EsploraClient::get_all_if_found(
    const std::vector<std::string>& paths, std::size_t max_parallel) {
    std::vector<HttpRequest> requests;
    requests.reserve(paths.size());
    for (const auto& path : paths) requests.push_back(HttpRequest::get(base_url_ + path));
    auto responses = http_->perform_all(requests, max_parallel);
    std::vector<Result<std::optional<std::string>>> out;
    out.reserve(paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
        // This has to come before answer_text, which treats 404 like any other failed status.
        if (responses[i] && responses[i]->status == 404) {
            out.push_back(std::optional<std::string>{});
            continue;
        }
        auto text = answer_text("GET " + paths[i], std::move(responses[i]));
        if (!text)
            out.push_back(std::unexpected(text.error()));
        else
            out.push_back(std::optional<std::string>{std::move(*text)});
    }
    return out;
}

std::vector<Result<std::optional<TxStatus>>> EsploraClient::find_tx_statuses(
    std::span<const std::string> txids, std::size_t max_parallel) {
    // Entries start as "not found", so a 404 needs no branch in the loop that fills in the
    // answers.
    std::vector<Result<std::optional<TxStatus>>> out(txids.size(), std::optional<TxStatus>{});
    std::vector<std::string> paths;
    // Holds the position in txids of each path sent. If the second of three ids is malformed,
    // paths has two entries and asked is {0, 2}, so answers[1] belongs to out[2].
    std::vector<std::size_t> asked;
    for (std::size_t i = 0; i < txids.size(); ++i) {
        auto id = checked_hash(txids[i], "txid");
        if (!id) {
            out[i] = std::unexpected(id.error());
            continue;
        }
        paths.push_back("/tx/" + *id + "/status");
        asked.push_back(i);
    }
    auto answers = get_all_if_found(paths, max_parallel);
    for (std::size_t k = 0; k < asked.size(); ++k) {
        auto& result = out[asked[k]];
        if (!answers[k]) {
            result = std::unexpected(answers[k].error());
        } else if (*answers[k]) {
            auto status = read_tx_status(**answers[k]);
            if (status)
                result = std::optional<TxStatus>{std::move(*status)};
            else
                result = std::unexpected(status.error());
        }
    }
    return out;
}

Result<OutSpend> EsploraClient::outspend(std::string_view txid, std::uint32_t vout) {
    const Outpoint one{std::string(txid), vout};
    auto results = outspends(std::span(&one, 1), 1);
    // A batch of one outpoint yields exactly one result, even for a malformed txid, so front()
    // exists.
    return std::move(results.front());
}

std::vector<Result<OutSpend>> EsploraClient::outspends(std::span<const Outpoint> outpoints,
                                                       std::size_t max_parallel) {
    // The default values are only placeholders. Every entry is overwritten below, by an error or
    // by a parsed answer, so none can pass for a real spend status.
    std::vector<Result<OutSpend>> out(outpoints.size(), OutSpend{});
    std::vector<std::string> paths;
    std::vector<std::size_t> asked;
    for (std::size_t i = 0; i < outpoints.size(); ++i) {
        auto id = checked_hash(outpoints[i].txid, "txid");
        if (!id) {
            out[i] = std::unexpected(id.error());
            continue;
        }
        paths.push_back("/tx/" + *id + "/outspend/" + std::to_string(outpoints[i].vout));
        asked.push_back(i);
    }
    auto answers = get_all_if_found(paths, max_parallel);
    for (std::size_t k = 0; k < asked.size(); ++k) {
        auto& result = out[asked[k]];
        if (!answers[k]) {
            result = std::unexpected(answers[k].error());
        } else if (!*answers[k]) {
            // Esplora answers "not spent" for any output it has not seen spent; a "not found"
            // comes from a server without this call, and must not read as "unspent".
            result =
                fail("Esplora request GET " + paths[k] + " to " + base_url_ + " failed with HTTP status 404");
        } else {
            result = read_outspend(**answers[k]);
        }
    }
    return out;
}

Result<std::string> EsploraClient::broadcast(std::span<const std::uint8_t> raw_tx) {
    const auto request = HttpRequest::post(base_url_ + "/tx", hex::encode(raw_tx));
    // The label leaves out the transaction's hex, which would otherwise fill the error message.
    auto text = answer_text("POST /tx", http_->perform(request));
    if (!text) return std::unexpected(text.error());
    // The txid returned is the one the server answered with, not one computed from raw_tx.
    return read_hash(*text);
}

Result<FeeEstimates> EsploraClient::fee_estimates() {
    auto text = get_text("/fee-estimates");
    if (!text) return std::unexpected(text.error());
    return read_fee_estimates(*text);
}

Result<std::vector<EsploraTx>> EsploraClient::address_history(std::string_view address) {
    const std::string one(address);
    auto results = address_histories(std::span(&one, 1), 1);
    return std::move(results.front());
}

std::vector<Result<std::vector<EsploraTx>>> EsploraClient::address_histories(std::span<const std::string> addresses,
                                                                             std::size_t max_parallel) {
    std::vector<HistoryWalk> walks(addresses.size());
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        walks[i].address = addresses[i];
        // An error set before the first round keeps the walk out of every round, so no request is
        // made for this address.
        if (!is_address_text(addresses[i])) walks[i].error = Error{"invalid address text for an Esplora query"};
    }
    // Rounds: every walk that needs another page gets one request, all rounds in parallel.
    for (;;) {
        // Rebuilt each round from the unfinished walks. For addresses with 10, 60 and 30 confirmed
        // transactions, the rounds send 3, 2 and 1 requests. A walk's own pages can't be fetched
        // in parallel, since each path needs the cursor from the page before.
        std::vector<std::size_t> pending;
        std::vector<HttpRequest> requests;
        for (std::size_t i = 0; i < walks.size(); ++i) {
            if (walks[i].done || walks[i].error) continue;
            pending.push_back(i);
            requests.push_back(HttpRequest::get(base_url_ + walks[i].next_path()));
        }
        if (pending.empty()) break;
        auto responses = http_->perform_all(requests, max_parallel);
        for (std::size_t k = 0; k < pending.size(); ++k) {
            HistoryWalk& walk = walks[pending[k]];
            // next_path() still gives the path just requested, because take() runs only at the end
            // of this loop body.
            auto text = answer_text("GET " + walk.next_path(), std::move(responses[k]));
            if (!text) {
                walk.error = text.error();
                continue;
            }
            auto page = read_tx_list(*text);
            if (!page) {
                walk.error = Error{page.error().message + " (history of " + walk.address + ")"};
                continue;
            }
            walk.take(std::move(*page));
        }
    }
    std::vector<Result<std::vector<EsploraTx>>> out;
    out.reserve(walks.size());
    for (auto& walk : walks) {
        // A walk that failed midway gives up the pages it had collected, so a caller can't mistake
        // part of a history for the whole.
        if (walk.error) out.push_back(std::unexpected(std::move(*walk.error)));
        else out.push_back(std::move(walk.txs));
    }
    return out;
}

}  // namespace ln::chain
