// The Esplora answer readers: real answers read right, anything malformed is an error.
#include "chain/esplora_json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ln::chain {
namespace {

const std::string TXID = "14c97927bdccf85f54f49bdc003ada0ed7b0094f8c2b27e106d586706b76527e";
const std::string PREV = "5a99012f4035e40ee6a6ca507249c9d9421dc1fb417a6327aec371b0b11cae01";
const std::string BLOCK = "37cbcb79ecd7d6fa57c2430677db46e766b1a5104b7c91a9acd3debf6d90c706";

// An answer as the regtest facade (and Esplora) gives it, trimmed to the fields we read.
std::string tx_json(const std::string& status = R"({"confirmed":false})") {
    // The tests below edit this text by searching for exact substrings, so its spacing and field
    // order matter. `vin` comes before `vout`, which makes the first `"vout":0` the input's index
    // and not part of the outputs.
    return R"({"txid":")" + TXID + R"(","version":2,"locktime":440,"size":222,"weight":561,"fee":700,
      "vin":[{"txid":")" + PREV + R"(","vout":0,"is_coinbase":false,"scriptsig":"","witness":["30","02"],
              "sequence":4294967293,"prevout":{"scriptpubkey":"0014e191c20c72d87e2cf34132b58782821ab2839807",
              "scriptpubkey_type":"v0_p2wpkh","value":5000000000}}],
      "vout":[{"scriptpubkey":"0014751e76e8199196d454941c45d1b3a323f1433bd6","value":150000},
              {"scriptpubkey":"6a","value":0}],
      "status":)" + status + "}";
}

TEST(EsploraJson, ReadsATransaction) {
    auto tx = read_tx(tx_json());
    ASSERT_TRUE(tx) << tx.error().message;
    EXPECT_EQ(tx->txid, TXID);
    EXPECT_EQ(tx->version, 2);
    EXPECT_EQ(tx->locktime, 440u);
    EXPECT_EQ(tx->weight, 561u);
    EXPECT_EQ(tx->fee, 700u);
    ASSERT_EQ(tx->inputs.size(), 1u);
    EXPECT_EQ(tx->inputs[0].txid, PREV);
    // 4294967293 in the JSON is 0xfffffffd, above the signed 32-bit range, so it must be read as
    // unsigned.
    EXPECT_EQ(tx->inputs[0].sequence, 0xfffffffdu);
    ASSERT_TRUE(tx->inputs[0].prevout);
    // 5,000,000,000 does not fit in 32 bits, which checks that amounts are carried in 64.
    EXPECT_EQ(tx->inputs[0].prevout->value, 5'000'000'000u);
    ASSERT_EQ(tx->outputs.size(), 2u);
    EXPECT_EQ(tx->outputs[0].value, 150'000u);
    // 44 hex digits decode to 22 bytes: the two-byte prefix 0014 and a 20-byte program.
    EXPECT_EQ(tx->outputs[0].script_pubkey.size(), 22u);
    EXPECT_EQ(tx->outputs[1].script_pubkey, std::vector<std::uint8_t>{0x6a});
    EXPECT_FALSE(tx->status.confirmed);
    // The height is optional and stays empty for an unconfirmed transaction, so it cannot be
    // mistaken for height 0.
    EXPECT_FALSE(tx->status.block_height);
}

TEST(EsploraJson, ReadsAConfirmedStatusAndAList) {
    const std::string status = R"({"confirmed":true,"block_height":441,"block_hash":")" + BLOCK +
                               R"(","block_time":1797436907})";
    // One confirmed and one unconfirmed transaction, to show that each entry keeps its own status
    // and that the order of the array is preserved.
    std::string both = "[";
    both += tx_json(status);
    both += ",";
    both += tx_json();
    both += "]";
    auto list = read_tx_list(both);
    ASSERT_TRUE(list) << list.error().message;
    ASSERT_EQ(list->size(), 2u);
    EXPECT_TRUE((*list)[0].status.confirmed);
    EXPECT_EQ((*list)[0].status.block_height, 441u);
    EXPECT_EQ((*list)[0].status.block_hash, BLOCK);
    EXPECT_EQ((*list)[0].status.block_time, 1797436907u);

    auto alone = read_tx_status(status);
    ASSERT_TRUE(alone);
    EXPECT_EQ(alone->block_height, 441u);
    EXPECT_TRUE(read_tx_list("[]").value().empty());
}

TEST(EsploraJson, ACoinbaseInputNeedsNoPrevout) {
    std::string json = tx_json();
    const auto from = json.find("\"is_coinbase\":false");
    // 19 is the length of `"is_coinbase":false`, quotes included; the count must change together
    // with the searched text.
    json.replace(from, 19, "\"is_coinbase\":true");
    const auto prevout = json.find(",\"prevout\"");
    // Cuts from the comma before `prevout` through the first of the two closing braces. That brace
    // ends the prevout object; the second ends the input and has to stay, or the JSON would no
    // longer parse and the test would fail for the wrong reason.
    json.replace(prevout, json.find("}}]", prevout) + 1 - prevout, "");
    auto tx = read_tx(json);
    ASSERT_TRUE(tx) << tx.error().message;
    EXPECT_TRUE(tx->inputs[0].is_coinbase);
    EXPECT_FALSE(tx->inputs[0].prevout);
}

TEST(EsploraJson, RefusesMalformedTransactions) {
    // Replaces only the first occurrence. The check catches a pattern that no longer appears in
    // the sample, which would otherwise show up just as an out_of_range exception from `replace`
    // without naming the pattern.
    auto replace = [](std::string text, const std::string& from, const std::string& to) {
        const auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, from.size(), to);
    };
    const std::string good = tx_json();
    // Each case breaks one thing, and the numeric ones sit right at a limit: 2100000000000001 is
    // one satoshi above 21,000,000 coins of 100,000,000 satoshis, and 4294967296 is 2^32, one past
    // the largest 32-bit value. For "no outputs" the original array is kept under the name
    // `unread`, so the text is still valid JSON and only the empty `vout` can be at fault.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"not json", "{\"txid\":"},
        {"wrong top-level type", "[1,2]"},
        {"short txid", replace(good, TXID, "14c979")},
        {"txid not hex", replace(good, TXID, std::string(64, 'z'))},
        {"negative value", replace(good, "\"value\":150000", "\"value\":-1")},
        {"value above the supply", replace(good, "\"value\":150000", "\"value\":2100000000000001")},
        {"fractional value", replace(good, "\"value\":150000", "\"value\":1.5")},
        {"value as text", replace(good, "\"value\":150000", "\"value\":\"150000\"")},
        {"vout index too large", replace(good, "\"vout\":0", "\"vout\":4294967296")},
        {"script not hex", replace(good, "\"scriptpubkey\":\"6a\"", "\"scriptpubkey\":\"6g\"")},
        {"odd script hex", replace(good, "\"scriptpubkey\":\"6a\"", "\"scriptpubkey\":\"6\"")},
        {"missing prevout", replace(good, "\"prevout\"", "\"prev\"")},
        {"no outputs", replace(good, "\"vout\":[", "\"vout\":[],\"unread\":[")},
        {"status missing", replace(good, "\"status\"", "\"state\"")},
        {"confirmed without height", tx_json(R"({"confirmed":true})")},
        {"confirmed as text", tx_json(R"({"confirmed":"yes"})")},
        {"version too large", replace(good, "\"version\":2", "\"version\":4294967296")},
    };
    for (const auto& [name, text] : cases) {
        auto tx = read_tx(text);
        // EXPECT rather than ASSERT lets the loop go on to the remaining cases. The `if` is then
        // needed because a wrongly accepted text has no error to look at.
        EXPECT_FALSE(tx) << name;
        if (!tx) {
            EXPECT_FALSE(tx.error().message.empty()) << name;
        }
    }
    EXPECT_FALSE(read_tx_list("{}"));
    // A good transaction followed by the number 3: one bad element fails the whole list instead of
    // being skipped.
    EXPECT_FALSE(read_tx_list("[" + good + ",3]"));
}

TEST(EsploraJson, RefusesDeepNestingWithoutRecursing) {
    // 100,000 balanced brackets are well-formed JSON, so syntax is no ground for refusal. A reader
    // using one stack frame per level could overflow the stack here; the message checked below
    // shows that a depth limit stopped it.
    const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
    auto list = read_tx_list(deep);
    ASSERT_FALSE(list);
    EXPECT_NE(list.error().message.find("nested too deeply"), std::string::npos);
}

TEST(EsploraJson, ReadsHeightsHashesHeadersAndRawTransactions) {
    // A trailing newline is tolerated, but otherwise the whole text must be decimal digits: "12a",
    // "1 2" and "0x10" all begin with a digit and still fail. 4294967296 is one past the 32-bit
    // range.
    EXPECT_EQ(read_height("441\n").value(), 441u);
    for (const char* bad : {"", "-1", "12a", "4294967296", "1 2", "0x10"}) EXPECT_FALSE(read_height(bad)) << bad;

    std::string upper = BLOCK;
    // Hashes are normalised to lower case, so ids from different sources can be compared as plain
    // strings.
    for (auto& c : upper) c = static_cast<char>(std::toupper(c));
    EXPECT_EQ(read_hash(upper).value(), BLOCK);
    EXPECT_FALSE(read_hash(BLOCK.substr(1)));

    // A block header is 80 bytes, hence 160 hex digits. 158 digits decode cleanly but give only 79
    // bytes, and the last text has the right length with one character that is not hex.
    EXPECT_TRUE(read_header(std::string(160, '0')));
    EXPECT_FALSE(read_header(std::string(158, '0')));
    EXPECT_FALSE(read_header(std::string(159, '0') + "x"));

    EXPECT_EQ(read_raw_tx("0200").value(), (std::vector<std::uint8_t>{2, 0}));
    EXPECT_FALSE(read_raw_tx(""));
    EXPECT_FALSE(read_raw_tx("020"));
}

TEST(EsploraJson, ReadsFeeEstimates) {
    // The confirmation targets arrive as text keys and become integers. The rate for 144 is
    // written as the integer 2 and must be accepted as a floating-point rate too.
    auto fees = read_fee_estimates(R"({"1":25.5,"6":6.25,"144":2,"1008":1.027})");
    ASSERT_TRUE(fees) << fees.error().message;
    EXPECT_DOUBLE_EQ(fees->at(1), 25.5);
    EXPECT_DOUBLE_EQ(fees->at(144), 2.0);
    EXPECT_TRUE(read_fee_estimates("{}").value().empty());
    // Bad keys (not a number, zero, too large) are refused as well as bad rates (negative, zero,
    // text). A single bad entry fails the whole answer, while the empty object above is a valid
    // answer without estimates.
    for (const char* bad : {R"({"x":1})", R"({"0":1})", R"({"1":-1})", R"({"1":0})", R"({"1":"2"})", "[]",
                            R"({"99999999999":1})"}) {
        EXPECT_FALSE(read_fee_estimates(bad)) << bad;
    }
}

TEST(EsploraJson, ReadsSpendingStatuses) {
    // An unspent output leaves each field at its default, so it equals a freshly made OutSpend.
    EXPECT_EQ(read_outspend(R"({"spent":false})").value(), OutSpend{});
    auto mempool =
        read_outspend(R"({"spent":true,"txid":")" + TXID + R"(","vin":3,"status":{"confirmed":false}})");
    ASSERT_TRUE(mempool) << mempool.error().message;
    EXPECT_EQ(mempool->txid, TXID);
    EXPECT_EQ(mempool->vin, 3u);
    // The status is optional: here it is present and equal to the default, unconfirmed one, which
    // differs from a status that was not given.
    EXPECT_EQ(mempool->status, TxStatus{});
    // This status has no `block_time`, yet it is accepted: a confirmed status cannot do without
    // its height, but it can without the time.
    auto mined =
        read_outspend(R"({"spent":true,"txid":")" + TXID + R"(","vin":0,"status":{"confirmed":true,)" +
                      R"("block_height":500,"block_hash":")" + BLOCK + R"("}})");
    ASSERT_TRUE(mined) << mined.error().message;
    EXPECT_EQ(mined->status->block_height, 500u);
    EXPECT_EQ(mined->status->block_hash, BLOCK);
    // Without vin or status the spender is still known.
    EXPECT_EQ(read_outspend(R"({"spent":true,"txid":")" + TXID + R"("})").value().txid, TXID);

    // `txid` is required once `spent` is true, whereas `vin` and `status` may be absent but not
    // malformed. The entry starting with a zero byte passes its length explicitly, because
    // building a string from the bare literal would stop at that byte and repeat the empty case.
    // The last entry is cut off inside the txid string.
    const std::vector<std::string> garbage = {
        "",
        "null",
        "[]",
        "{}",
        R"({"spent":"yes"})",
        R"({"spent":1})",
        R"({"spent":true})",
        R"({"spent":true,"txid":"abc"})",
        R"({"spent":true,"txid":42})",
        R"({"spent":true,"txid":")" + TXID + R"(","vin":-1})",
        R"({"spent":true,"txid":")" + TXID + R"(","vin":4294967296})",
        R"({"spent":true,"txid":")" + TXID + R"(","status":{"confirmed":true}})",
        R"({"spent":true,"txid":")" + TXID + R"(","status":[]})",
        std::string(100, '[') + std::string(100, ']'),
        std::string("\x00\xff{", 3),
        R"({"spent":true,"txid":")" + TXID};
    for (const auto& text : garbage) EXPECT_FALSE(read_outspend(text)) << text;
}

}  // namespace
}  // namespace ln::chain
