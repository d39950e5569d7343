// The chain watcher against a scripted Esplora server: each change of the chain (confirmation,
// deeper burial, a spend, a block replaced, a transaction dropped) is reported once, unknown
// transactions are not errors, and a bad answer fails the poll without losing what it would
// have reported.
#include "chain/watcher.hpp"

#include "canned_http_server.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

namespace ln::chain {
namespace {

std::string id(char digit) { return std::string(64, digit); }

const std::string A = id('a');  // never known to the server
const std::string B = id('b');
const std::string S = id('5');  // spends B:1
const std::string H1 = id('1');
const std::string H2 = id('2');

// One line per event, so a poll's whole answer compares at once.
std::string describe(const ChainEvent& event) {
    struct {
        std::string operator()(const TxConfirmed& e) const {
            return "confirmed " + e.txid.substr(0, 1) + " at " + std::to_string(e.block.height) + "/" +
                   e.block.hash.substr(0, 1) + " depth " + std::to_string(e.confirmations);
        }
        std::string operator()(const TxConfirmationsChanged& e) const {
            return "depth " + e.txid.substr(0, 1) + " " + std::to_string(e.confirmations);
        }
        std::string operator()(const TxUnconfirmed& e) const {
            return "unconfirmed " + e.txid.substr(0, 1) + (e.known ? " waiting" : " gone");
        }
        std::string operator()(const OutpointSpent& e) const {
            std::string text = "spent " + e.outpoint.txid.substr(0, 1) + ":" +
                               std::to_string(e.outpoint.vout) + " by " + e.spending_txid.substr(0, 1);
            if (e.block) text += " at " + std::to_string(e.block->height) + "/" + e.block->hash.substr(0, 1);
            return text;
        }
        std::string operator()(const OutpointUnspent& e) const {
            return "unspent " + e.outpoint.txid.substr(0, 1) + ":" + std::to_string(e.outpoint.vout);
        }
    } visitor;
    return std::visit(visitor, event);
}

// The server's answers by path; a path without one answers 404.
class ScriptedEsplora {
public:
    ScriptedEsplora()
        : server_([this](const std::string& line, const std::string&) {
              const auto path = line.substr(4, line.find(' ', 4) - 4);
              std::lock_guard lock(mutex_);
              auto found = answers_.find(path);
              return found == answers_.end() ? test::CannedAnswer{404, "Transaction not found"}
                                             : found->second;
          }) {}

    void set(const std::string& path, std::string body, int status = 200) {
        std::lock_guard lock(mutex_);
        answers_[path] = {status, std::move(body)};
    }
    void tip(std::uint32_t height, const std::string& hash) {
        set("/blocks/tip/height", std::to_string(height));
        set("/blocks/tip/hash", hash);
    }
    void status(const std::string& txid, const std::string& body) { set("/tx/" + txid + "/status", body); }
    void spend(const std::string& body) { set("/tx/" + B + "/outspend/1", body); }
    std::string url() const { return server_.url(); }

private:
    std::mutex mutex_;
    std::map<std::string, test::CannedAnswer> answers_;
    test::CannedHttpServer server_;
};

std::string confirmed_at(std::uint32_t height, const std::string& hash) {
    return R"({"confirmed":true,"block_height":)" + std::to_string(height) + R"(,"block_hash":")" + hash +
           "\"}";
}

class WatcherTest : public ::testing::Test {
protected:
    std::vector<std::string> poll() {
        auto events = watcher.poll(client);
        EXPECT_TRUE(events) << events.error().message;
        std::vector<std::string> lines;
        if (events) {
            for (const auto& event : *events) lines.push_back(describe(event));
        }
        return lines;
    }
    using Lines = std::vector<std::string>;

    ScriptedEsplora esplora;
    EsploraClient client = EsploraClient::create(esplora.url()).value();
    ChainWatcher watcher;
};

TEST_F(WatcherTest, ReportsEachChangeOnce) {
    ASSERT_TRUE(watcher.watch_tx(A));
    ASSERT_TRUE(watcher.watch_tx(B));
    ASSERT_TRUE(watcher.watch_outpoint({B, 1}));
    esplora.tip(100, H1);
    esplora.status(B, R"({"confirmed":false})");
    esplora.spend(R"({"spent":false})");
    EXPECT_EQ(poll(), Lines{});
    EXPECT_FALSE(watcher.txs().at(A).known);
    EXPECT_TRUE(watcher.txs().at(B).known);
    EXPECT_EQ(watcher.tip(), (BlockRef{100, H1}));

    esplora.tip(101, H2);
    esplora.status(B, confirmed_at(101, H2));
    esplora.spend(R"({"spent":true,"txid":")" + S + R"(","vin":0,"status":{"confirmed":false}})");
    EXPECT_EQ(poll(), (Lines{"confirmed b at 101/2 depth 1", "spent b:1 by 5"}));
    EXPECT_EQ(poll(), Lines{});

    esplora.tip(103, id('3'));
    EXPECT_EQ(poll(), Lines{"depth b 3"});

    // The spender is mined: the spend is told again, with its block.
    esplora.spend(R"({"spent":true,"txid":")" + S + R"(","vin":0,"status":)" + confirmed_at(103, id('3')) +
                  "}");
    EXPECT_EQ(poll(), Lines{"spent b:1 by 5 at 103/3"});

    // A reorganisation puts B into another block at the same height, then out of every block,
    // and its spender is dropped; finally the server forgets B altogether.
    esplora.tip(103, id('4'));
    esplora.status(B, confirmed_at(101, id('9')));
    esplora.spend(R"({"spent":true,"txid":")" + S + R"(","vin":0,"status":{"confirmed":false}})");
    EXPECT_EQ(poll(), (Lines{"confirmed b at 101/9 depth 3", "spent b:1 by 5"}));
    esplora.status(B, R"({"confirmed":false})");
    esplora.spend(R"({"spent":false})");
    EXPECT_EQ(poll(), (Lines{"unconfirmed b waiting", "unspent b:1"}));
    esplora.set("/tx/" + B + "/status", "Transaction not found", 404);
    EXPECT_EQ(poll(), Lines{"unconfirmed b gone"});
    EXPECT_EQ(poll(), Lines{});

    watcher.unwatch_tx(B);
    watcher.unwatch_outpoint({B, 1});
    esplora.status(B, confirmed_at(103, id('4')));
    EXPECT_EQ(poll(), Lines{});
    EXPECT_EQ(watcher.txs().size(), 1u);
    EXPECT_TRUE(watcher.outpoints().empty());
}

// A garbage answer fails the whole poll; nothing is lost: the next good poll reports it all.
TEST_F(WatcherTest, AFailedPollChangesNothing) {
    ASSERT_TRUE(watcher.watch_tx(B));
    ASSERT_TRUE(watcher.watch_outpoint({B, 1}));
    esplora.tip(200, H1);
    esplora.status(B, confirmed_at(200, H1));
    esplora.spend(R"({"spent":true,"txid":"not a txid"})");
    auto failed = watcher.poll(client);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message.find("txid"), std::string::npos) << failed.error().message;
    EXPECT_FALSE(watcher.tip());
    EXPECT_FALSE(watcher.txs().at(B).block);

    for (const std::string garbage : {"{", "[]", R"({"confirmed":true})", R"({"confirmed":"no"})"}) {
        esplora.spend(R"({"spent":false})");
        esplora.status(B, garbage);
        EXPECT_FALSE(watcher.poll(client)) << garbage;
    }
    esplora.status(B, confirmed_at(200, H1));
    esplora.set("/tx/" + B + "/outspend/1", "Not Found", 404);  // a server without the call
    EXPECT_FALSE(watcher.poll(client));
    esplora.set("/blocks/tip/height", "garbage");
    EXPECT_FALSE(watcher.poll(client));

    esplora.tip(200, H1);
    esplora.spend(R"({"spent":true,"txid":")" + S + R"("})");
    EXPECT_EQ(poll(), (Lines{"confirmed b at 200/1 depth 1", "spent b:1 by 5"}));
}

// A watcher rebuilt after a restart with what was already reported tells only what changed.
TEST_F(WatcherTest, RestoredWatchesReportOnlyChanges) {
    esplora.tip(300, H2);
    esplora.status(B, confirmed_at(298, H1));
    esplora.spend(R"({"spent":true,"txid":")" + S + R"(","vin":2})");
    ASSERT_TRUE(watcher.watch_tx(B, BlockRef{298, H1}));
    ASSERT_TRUE(watcher.watch_outpoint({B, 1}, WatchedSpend{S, 2, std::nullopt}));
    ASSERT_TRUE(watcher.watch_tx(id('c'), BlockRef{250, H1}));  // reorganised out while we were away
    EXPECT_EQ(poll(), (Lines{"depth b 3", "unconfirmed c gone"}));

    EXPECT_FALSE(watcher.watch_tx("not a txid"));
    EXPECT_FALSE(watcher.watch_outpoint({"", 0}));
    // Upper-case ids name the same transaction.
    std::string upper = B;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_TRUE(watcher.watch_tx(upper));
    EXPECT_EQ(watcher.txs().size(), 2u);
}

}  // namespace
}  // namespace ln::chain
