// BOLT 11 decoding against its floor, one secp256k1 public-key recovery: every invoice needs
// one, and everything else the decoder does should cost little beside it. bench/bolt11_compare.py
// runs this and Electrum's decoder on the same invoices and prints the ratios.
#include "crypto/secp256k1.hpp"
#include "encoding/hex.hpp"
#include "invoice/invoice.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

//! The invoices named one per line in $BOLT11_BENCH_INVOICES, else every valid BOLT 11 example.
const std::vector<std::string>& invoices() {
    static const std::vector<std::string> list = [] {
        std::vector<std::string> out;
        if (const char* path = std::getenv("BOLT11_BENCH_INVOICES")) {
            std::ifstream in(path);
            for (std::string line; std::getline(in, line);)
                if (!line.empty()) out.push_back(line);
            return out;
        }
        std::ifstream in(std::string(BOLT11_VECTORS_FILE));
        const auto vectors = nlohmann::json::parse(in);
        for (const auto& vector : vectors["valid"]) out.push_back(vector["invoice"]);
        return out;
    }();
    return list;
}

void bolt11_decode(benchmark::State& state) {
    const auto& list = invoices();
    for (const auto& text : list)
        if (!ln::invoice::decode(text)) state.SkipWithError("an invoice did not decode");
    for (auto _ : state) {
        for (const auto& text : list) benchmark::DoNotOptimize(ln::invoice::decode(text));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * list.size()));
    state.counters["invoices"] = static_cast<double>(list.size());
}
BENCHMARK(bolt11_decode)->Unit(benchmark::kMicrosecond);

// The signature of the document's first example, recovered over its signed digest.
void secp256k1_recover(benchmark::State& state) {
    const auto digest_bytes =
        ln::hex::decode("6daf4d488be41ce7cbb487cab1ef2975e5efcea879b20d421f0ef86b07cbb987").value();
    const auto signature_bytes = ln::hex::decode(
                                     "8d3ce9e28357337f62da0162d9454df827f83cfe499aeb1c1db349d4d81127425e434ca"
                                     "29929406c23bba1ae8ac6ca32880b38d4bf6ff87"
                                     "4024cac34ba9625f1")
                                     .value();
    ln::crypto::Bytes32 digest;
    ln::crypto::CompactSignature signature;
    std::copy(digest_bytes.begin(), digest_bytes.end(), digest.begin());
    std::copy(signature_bytes.begin(), signature_bytes.end(), signature.begin());
    if (!ln::crypto::recover(digest, signature, 1))
        state.SkipWithError("the example signature did not recover");
    for (auto _ : state) benchmark::DoNotOptimize(ln::crypto::recover(digest, signature, 1));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(secp256k1_recover)->Unit(benchmark::kMicrosecond);

}  // namespace
