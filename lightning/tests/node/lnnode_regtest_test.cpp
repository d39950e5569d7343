// The headless driver lnnode on the regtest chain: one command per line in, one JSON object per
// line out, errors as JSON.
#include "bitcoin/bip39.hpp"

#include "../chain/regtest_chain.hpp"
#include "../store/temp_folder.hpp"
#include "lnnode_process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>

namespace ln {
namespace {

using Json = nlohmann::json;

TEST(LnNode, DrivesANodeLineByLine) {
    // The declaration order matters: locals are destroyed in reverse, so if an ASSERT returns
    // early, the node's destructor ends and reaps its process before the folder and chain objects
    // go.
    test::RegtestChain chain;
    test::TempFolder folder;
    const auto phrase_file = folder.path() / "phrase.txt";
    // The temporary stream closes at the end of this statement, so the phrase is on disk before
    // the process starts and reads it.
    std::ofstream(phrase_file) << bip39::generate_mnemonic(12).value().view() << "\n";

    test::LnNodeProcess node({"--network", "regtest", "--dir", (folder.path() / "node").string(), "--esplora",
                        chain.url(), "--mnemonic-file", phrase_file.string(), "--listen", "127.0.0.1:0"});
    // The start line comes unasked and must be read first. Otherwise every later ask would get the
    // answer to the command before it.
    const Json started = node.read();
    // value() falls back to false when the key is absent, so an error object fails here and is
    // printed whole.
    ASSERT_TRUE(started.value("started", false)) << started.dump();
    // A compressed public key is 33 bytes, hence 66 hex digits.
    EXPECT_EQ(started.at("node_id").get<std::string>().size(), 66u);
    EXPECT_EQ(node.ask("node_id").at("node_id"), started.at("node_id"));

    const std::string address = node.ask("new_address").at("address");
    chain.send(address, 100'000);
    chain.mine(1);
    // The exact balances below depend on this sync having seen the mined block.
    EXPECT_EQ(node.ask("sync"), Json({{"synced", true}}));
    const Json balances = node.ask("balances");
    EXPECT_EQ(balances.at("confirmed_onchain_sats"), 100'000);
    EXPECT_EQ(balances.at("unconfirmed_onchain_sats"), 0);

    const std::string payee = node.ask("new_address").at("address");  // paying ourselves is fine
    EXPECT_EQ(node.ask("send_onchain " + payee + " 20000").at("txid").get<std::string>().size(), 64u);
    EXPECT_NE(node.ask("send_onchain " + payee + " 10").at("error").get<std::string>().find("dust limit"),
              std::string::npos);
    // A refused command still answers with exactly one line, which keeps questions and answers
    // paired for the commands after it.
    EXPECT_TRUE(node.ask("send_onchain " + payee + " lots").contains("error"));
    EXPECT_TRUE(node.ask("fly_to_the_moon").contains("error"));
    EXPECT_TRUE(node.ask("send_all").contains("error"));
    EXPECT_EQ(node.ask("send_all " + payee).at("txid").get<std::string>().size(), 64u);
    EXPECT_TRUE(node.ask("status").at("is_running").get<bool>());
    EXPECT_EQ(node.ask("stop"), Json({{"stopped", true}}));
    // wait() also records the exit code, which stops the destructor from signalling a process
    // already reaped.
    EXPECT_EQ(node.wait(), 0);
}

TEST(LnNode, CreatesAndDecodesInvoices) {
    test::TempFolder folder;
    const auto phrase_file = folder.path() / "phrase.txt";
    std::ofstream(phrase_file) << bip39::generate_mnemonic(12).value().view() << "\n";
    // Invoices need no chain: nothing answers on port 1, and the first sync fails quietly.
    test::LnNodeProcess node({"--network", "regtest", "--dir", (folder.path() / "node").string(), "--esplora",
                        "http://127.0.0.1:1", "--mnemonic-file", phrase_file.string()});
    const Json started = node.read();
    ASSERT_TRUE(started.value("started", false)) << started.dump();

    // The first word is the amount in msat and the last the expiry in seconds; what lies between
    // is the description, spaces included.
    const Json created = node.ask("invoice 150000 two coffee beans 600");
    ASSERT_TRUE(created.contains("invoice")) << created.dump();
    const std::string text = created.at("invoice");
    // In the prefix, bcrt is regtest and 1500n the amount: one n is a billionth of a bitcoin, 100
    // msat, so 1500 of them make 150000. The final 1 is the bech32 separator.
    EXPECT_EQ(text.rfind("lnbcrt1500n1", 0), 0u);
    const Json decoded = node.ask("decode " + text);
    EXPECT_EQ(decoded.at("network"), "regtest");
    EXPECT_EQ(decoded.at("amount_msat"), 150'000);
    EXPECT_EQ(decoded.at("description"), "two coffee beans");
    EXPECT_EQ(decoded.at("expiry"), 600);
    EXPECT_EQ(decoded.at("payee"), started.at("node_id"));

    // The inner ask has read its reply before the outer command is written, so only one command is
    // ever outstanding.
    const Json any = node.ask("decode " + node.ask("invoice any tips 3600").at("invoice").get<std::string>());
    EXPECT_TRUE(any.at("amount_msat").is_null());
    EXPECT_EQ(any.at("description"), "tips");
    EXPECT_TRUE(node.ask("invoice lots tips 60").contains("error"));
    EXPECT_TRUE(node.ask("invoice 1000 tips soon").contains("error"));
    EXPECT_EQ(node.ask("invoice 1000 tips 0").at("error"), "the expiry must be at least 1 second");
    const std::string garbage = node.ask("decode lnbc1garbage").at("error");
    EXPECT_NE(garbage.find("bech32"), std::string::npos) << garbage;
    EXPECT_EQ(node.ask("stop"), Json({{"stopped", true}}));
    EXPECT_EQ(node.wait(), 0);
}

TEST(LnNode, StartErrorsAreJsonToo) {
    test::TempFolder folder;
    test::LnNodeProcess missing({"--network", "regtest", "--dir", folder.path().string()});
    EXPECT_NE(missing.read().at("error").get<std::string>().find("missing --esplora"), std::string::npos);
    // Exit code 1 is the program's own refusal: a failed exec would give 127, and death by a
    // signal 128.
    EXPECT_EQ(missing.wait(), 1);

    const auto phrase_file = folder.path() / "phrase.txt";
    std::ofstream(phrase_file) << "not a phrase";
    // The folder can serve again because the first process has already been waited for.
    test::LnNodeProcess bad({"--network", "regtest", "--dir", folder.path().string(), "--esplora", "http://127.0.0.1:1",
                       "--mnemonic-file", phrase_file.string()});
    // rfind with position 0 matches only at the start, so this checks the message's prefix and
    // leaves the detail after it open.
    EXPECT_EQ(bad.read().at("error").get<std::string>().rfind("invalid mnemonic: ", 0), 0u);
    EXPECT_EQ(bad.wait(), 1);
}

}  // namespace
}  // namespace ln
