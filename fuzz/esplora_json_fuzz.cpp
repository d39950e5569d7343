// Any bytes as an Esplora server's answer: every reader returns a value or an error, never
// crashes, hangs or grows without bound.
#include "chain/esplora_json.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto list = ln::chain::read_tx_list(text);
    if (list) {
        for (const auto& tx : *list) {
            // What the reader promises its callers.
            if (tx.txid.size() != 64 || tx.inputs.empty() || tx.outputs.empty()) __builtin_trap();
            if (tx.status.confirmed && !tx.status.block_height) __builtin_trap();
        }
    }
    auto outspend = ln::chain::read_outspend(text);
    if (outspend && outspend->spent && (!outspend->txid || outspend->txid->size() != 64)) __builtin_trap();
    (void)ln::chain::read_tx(text);
    (void)ln::chain::read_tx_status(text);
    (void)ln::chain::read_txid_list(text);
    (void)ln::chain::read_fee_estimates(text);
    (void)ln::chain::read_height(text);
    (void)ln::chain::read_hash(text);
    (void)ln::chain::read_header(text);
    (void)ln::chain::read_raw_tx(text);
    return 0;
}
