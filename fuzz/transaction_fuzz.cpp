// Any bytes as a transaction: parsing gives a value or an error, never a crash, and whatever
// parses serialises back to exactly the same bytes (the parser accepts only canonical forms).
#include "bitcoin/transaction.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    auto tx = ln::bitcoin::Transaction::parse(bytes);
    if (!tx) return 0;
    const auto again = tx->serialize();
    if (again.size() != size || !std::equal(again.begin(), again.end(), bytes.begin())) __builtin_trap();
    (void)tx->txid();
    (void)tx->wtxid();
    if (tx->vsize() * 4 < tx->weight()) __builtin_trap();
    return 0;
}
