// A client of an Esplora HTTP server: chain tip, blocks, address histories, transactions,
// broadcast and fee estimates. Not thread-safe: one owner calls it (the node's event loop).
#pragma once

#include "chain/esplora_types.hpp"
#include "chain/http_client.hpp"
#include "lightning/result.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ln::chain {

class EsploraClient {
public:
    //! `base_url` is the API root, e.g. "https://blockstream.info/api" (a trailing '/' is
    //! ignored). Fails when it is not an http:// or https:// URL.
    static Result<EsploraClient> create(std::string_view base_url, HttpLimits limits = {});

    //! Every call fails with a message naming the request and what went wrong: the server
    //! unreachable or too slow, an error status with the server's own text, or an answer that
    //! does not read as the expected record.
    Result<std::uint32_t> tip_height();
    Result<std::string> tip_hash();
    Result<std::string> block_hash(std::uint32_t height);
    Result<std::array<std::uint8_t, 80>> block_header(std::string_view block_hash);

    Result<std::vector<std::uint8_t>> tx_raw(std::string_view txid);
    Result<EsploraTx> tx(std::string_view txid);
    Result<TxStatus> tx_status(std::string_view txid);
    //! The transaction, or nothing when the server does not know it (HTTP 404).
    Result<std::optional<EsploraTx>> find_tx(std::string_view txid);
    //! The txids of a block in block order: where a transaction sits in its block.
    Result<std::vector<std::string>> block_txids(std::string_view block_hash);

    //! The statuses of many transactions, at most `max_parallel` requests in flight, one result
    //! per txid in order: empty when the server does not know the transaction (HTTP 404; some
    //! servers answer "unconfirmed" instead).
    std::vector<Result<std::optional<TxStatus>>> find_tx_statuses(std::span<const std::string> txids,
                                                                  std::size_t max_parallel);

    //! Whether an output is spent, and by what (GET /tx/:txid/outspend/:vout).
    Result<OutSpend> outspend(std::string_view txid, std::uint32_t vout);
    //! The same for many outputs, at most `max_parallel` requests in flight, one result each.
    std::vector<Result<OutSpend>> outspends(std::span<const Outpoint> outpoints, std::size_t max_parallel);

    //! Sends a raw transaction; returns the txid the server reports. A rejection carries the
    //! server's reason.
    Result<std::string> broadcast(std::span<const std::uint8_t> raw_tx);

    Result<FeeEstimates> fee_estimates();

    //! The whole history of an address (mempool transactions first, then confirmed ones, newest
    //! first), following the server's pages of confirmed transactions to the end.
    Result<std::vector<EsploraTx>> address_history(std::string_view address);

    //! The histories of many addresses, with at most `max_parallel` requests in flight; one
    //! result per address, in order.
    std::vector<Result<std::vector<EsploraTx>>> address_histories(std::span<const std::string> addresses,
                                                                  std::size_t max_parallel);

    //! From any thread: requests in progress end soon, and later ones at once, with "the HTTP
    //! transfer was cancelled", until resume().
    void cancel() { http_->cancel(); }
    void resume() { http_->resume(); }

    const std::string& base_url() const { return base_url_; }
    std::uint64_t requests_made() const { return http_->requests_made(); }

private:
    EsploraClient(std::string base_url, HttpLimits limits);

    Result<std::string> get_text(const std::string& path);
    Result<std::string> answer_text(const std::string& method_and_path, Result<HttpResponse> response);
    //! GETs every path at once; each answer's text, or empty for HTTP 404.
    std::vector<Result<std::optional<std::string>>> get_all_if_found(const std::vector<std::string>& paths,
                                                                     std::size_t max_parallel);

    std::string base_url_;
    std::unique_ptr<HttpClient> http_;
};

}  // namespace ln::chain
