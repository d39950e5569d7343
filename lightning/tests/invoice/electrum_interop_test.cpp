// An independent implementation: Electrum (Debian's python3-electrum) reads our invoices to the
// same fields, and we read the invoices Electrum writes to the fields it was given.
#include "crypto/random.hpp"
#include "encoding/hex.hpp"
#include "invoice/invoice.hpp"
#include "invoice_json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace {

using namespace ln;
using namespace ln::invoice;
using nlohmann::json;

//! Runs the interop script under Debian's interpreter, which has the electrum package.
json run_electrum(const std::string& mode, const json& input) {
    // Eight random bytes become 16 hex digits in the file name, so test processes running at the
    // same time do not overwrite each other's input.
    std::array<std::uint8_t, 8> tag{};
    crypto::secure_random_bytes(tag);
    const auto path =
        std::filesystem::temp_directory_path() / ("bolt11-interop-" + hex::encode(tag) + ".json");
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file before the script opens it.
    std::ofstream(path) << input.dump();
    const std::string command = "/usr/bin/python3 " LN_PROJECT_DIR
                                "/lightning/tests/invoice/electrum_interop.py " +
                                mode + " " + path.string();
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        std::array<char, 4096> buffer{};
        // The loop ends when fread returns 0. The output has to be drained before pclose, which
        // waits for the script to exit.
        while (const auto n = std::fread(buffer.data(), 1, buffer.size(), pipe))
            output.append(buffer.data(), n);
        // EXPECT rather than ASSERT, so a failing script still reaches the file removal below.
        EXPECT_EQ(pclose(pipe), 0) << "the Electrum script failed (is python3-electrum installed?)";
    }
    std::filesystem::remove(path);
    // With exceptions turned off, bad or empty output gives a discarded value instead of a throw.
    // The callers' is_array() check then fails and prints it.
    return json::parse(output, nullptr, false);
}

Invoice base(Network network) {
    // Neither a description nor its hash is set here. Each caller must add exactly one, as the
    // encoder refuses none or both.
    Invoice inv;
    inv.network = network;
    inv.timestamp = 1'765'000'000;
    crypto::secure_random_bytes(inv.payment_hash);
    crypto::secure_random_bytes(inv.payment_secret);
    inv.features.set_required(Feature::VarOnionOptin);
    inv.features.set_required(Feature::PaymentSecret);
    return inv;
}

RouteHop hop(std::uint8_t seed, std::uint64_t scid) {
    // The key is derived from the seed, so hops are the same on every run. Seed 1 gives a base fee
    // of 1001, a proportional fee of 250 and a delta of 41, so swapped fields or hops would show
    // up in the comparison.
    const auto key = crypto::PrivateKey::from_bytes(crypto::sha256(std::vector<std::uint8_t>{seed})).value();
    return {key.public_key().bytes(), scid, 1000u + seed, 250u * seed, static_cast<std::uint16_t>(40 + seed)};
}

//! Invoices covering every field Electrum reads, on each network.
std::vector<Invoice> our_invoices() {
    std::vector<Invoice> out;
    Invoice a = base(Network::Mainnet);
    a.amount_msat = 250'000'000;
    a.description = "Чашка кофе ☕ и ナンセンス";
    a.expiry = 600;
    a.min_final_cltv_expiry = 40;
    a.features.set_optional(Feature::BasicMpp);
    out.push_back(a);

    Invoice b = base(Network::Testnet);
    // The text must stay the same as the hashed_description sent to Electrum below, or the two
    // hashes will differ.
    b.description_hash = crypto::sha256(crypto::as_bytes("a long order"));
    b.fallbacks.push_back({0, std::vector<std::uint8_t>(20, 0x75)});
    b.fallbacks.push_back({17, std::vector<std::uint8_t>(20, 0x31)});
    // The second id packs block 700000, transaction 12 and output 1. This hint has two hops and
    // the next has one, so both the hop order and the split between hints are tested.
    b.route_hints.push_back({hop(1, 0x0102030405060708), hop(2, (700'000ull << 40) | (12ull << 16) | 1)});
    b.route_hints.push_back({hop(3, 42)});
    b.payee_in_field = true;
    out.push_back(b);

    Invoice c = base(Network::Regtest);
    // One nano-bitcoin is 100 msat, and 1,234,567 is not a multiple of that, so the amount can
    // only be written as 12345670p.
    c.amount_msat = 1'234'567;  // pico-bitcoin
    c.description = "";
    c.fallbacks.push_back({1, std::vector<std::uint8_t>(32, 0x0a)});
    c.fallbacks.push_back({18, std::vector<std::uint8_t>(20, 0x99)});
    out.push_back(c);

    Invoice d = base(Network::Signet);
    d.amount_msat = 2'100'000'000'000'000'000ull;  // all the bitcoin there will ever be
    // 639 bytes are 5112 bits, or 1023 groups of five bits, which is the most a ten-bit field
    // length can count.
    d.description = std::string(639, 'x');
    d.expiry = 31'536'000;
    out.push_back(d);
    return out;
}

TEST(ElectrumInterop, ElectrumReadsOurInvoicesToTheSameFields) {
    const auto key = crypto::PrivateKey::generate();
    json texts = json::array();
    auto invoices = our_invoices();
    for (auto& inv : invoices) {
        texts.push_back(encode(inv, key).value());
        // The invoice was built without a payee. The reader recovers the signing key, so that key
        // is the expected value.
        inv.payee = key.public_key();
    }
    const json read = run_electrum("decode", texts);
    // The size check also protects the indexing below, which walks both lists in step.
    ASSERT_TRUE(read.is_array() && read.size() == invoices.size()) << read.dump();
    for (std::size_t i = 0; i < invoices.size(); ++i) {
        SCOPED_TRACE(texts[i].get<std::string>());
        ASSERT_FALSE(read[i].contains("error")) << read[i].dump();
        auto want = json_fields::to_json(invoices[i]);
        want.erase("metadata");  // Electrum of this version does not read payment metadata
        json_fields::expect_fields(read[i], want);
    }
}

TEST(ElectrumInterop, WeReadElectrumsInvoicesToTheFieldsItWasGiven) {
    const auto key = crypto::PrivateKey::generate();
    json orders = json::array();
    for (const auto& inv : our_invoices()) {
        auto order = json_fields::to_json(inv);
        // Electrum signs with the key passed below, so its public half replaces the unset payee
        // that to_json wrote.
        order["payee"] = hex::encode(key.public_key().bytes());
        order["payee_in_field"] = inv.payee_in_field;
        // Electrum hashes a description text itself for the `h` field.
        if (inv.description_hash) {
            order["hashed_description"] = "a long order";
            order.erase("description");
        }
        order.erase("metadata");
        orders.push_back(order);
    }
    const json texts = run_electrum("encode", {{"key", hex::encode(key.bytes())}, {"invoices", orders}});
    ASSERT_TRUE(texts.is_array() && texts.size() == orders.size()) << texts.dump();
    for (std::size_t i = 0; i < orders.size(); ++i) {
        SCOPED_TRACE(texts[i].get<std::string>());
        const auto decoded = decode(texts[i].get<std::string>());
        ASSERT_TRUE(decoded) << decoded.error().message;
        // to_json does not write this flag, so it is compared here and then removed from the
        // expected fields.
        EXPECT_EQ(decoded->payee_in_field, orders[i]["payee_in_field"].get<bool>());
        auto want = orders[i];
        want.erase("payee_in_field");
        // This key is an instruction to the script, not an invoice field. Left in, expect_fields
        // would fail because our JSON has no such key.
        want.erase("hashed_description");
        json_fields::expect_fields(json_fields::to_json(*decoded), want);
    }
}

}  // namespace
