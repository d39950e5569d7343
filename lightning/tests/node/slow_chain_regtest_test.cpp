// A chain source that stops answering must not stop the channels: the node looks at the chain on a
// thread of its own, so a payment completes while a lookup of the channel's funding output is held
// at the chain source (which, were the lookups on the node's loop, would hold the payment too).
#include "regtest_nodes.hpp"

#include "chain/http_client.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

namespace ln {
namespace {

using namespace std::chrono_literals;

//! held_esplora.py in front of the regtest chain, as a child process.
class HeldEsplora {
public:
    explicit HeldEsplora(const std::string& upstream) {
        int out[2];
        if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            const std::string script = std::string(LN_PROJECT_DIR) + "/lightning/tests/node/held_esplora.py";
            ::execl("/usr/bin/python3", "python3", script.c_str(), upstream.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(out[1]);
        FILE* from = ::fdopen(out[0], "r");
        int port = 0;
        if (std::fscanf(from, "%d", &port) != 1) throw std::runtime_error("held_esplora.py did not start");
        std::fclose(from);
        url_ = "http://127.0.0.1:" + std::to_string(port);
    }
    ~HeldEsplora() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }

    const std::string& url() const { return url_; }
    void hold(const std::string& path_fragment) { control("/__hold", path_fragment); }
    void release() { control("/__release", ""); }
    int held() {
        auto response = http_.perform(chain::HttpRequest::get(url_ + "/__held"));
        return response && response->status == 200 ? std::stoi(response->body) : -1;
    }

private:
    void control(const std::string& path, const std::string& body) {
        auto response = http_.perform(chain::HttpRequest::post(url_ + path, body));
        ASSERT_TRUE(response && response->status == 200) << path;
    }

    pid_t pid_ = -1;
    std::string url_;
    chain::HttpClient http_;
};

class SlowChainOnRegtest : public test::NodesOnRegtest {};

TEST_F(SlowChainOnRegtest, APaymentCompletesWhileTheChainSourceHoldsALookup) {
    HeldEsplora esplora(chain.url());
    alice.esplora_url = esplora.url();
    open_usable_channel(400'000, 0);

    // Only the channels ask where an output went: holding those holds every look at the chain.
    esplora.hold("/outspend/");
    ASSERT_TRUE(test::eventually([&] { return esplora.held() > 0; }, 20s));

    auto invoice = bob->bolt11_receive(20'000'000, "while the chain is slow", 3600);
    ASSERT_TRUE(invoice) << invoice.error().message;
    auto id = alice->bolt11_send(*invoice);
    ASSERT_TRUE(id) << id.error().message;
    auto paid = test::settled_payment(*alice.node, *id, PaymentDirection::Outbound, 20s);
    ASSERT_TRUE(paid);
    EXPECT_EQ(paid->status, PaymentStatus::Succeeded) << paid->failure_reason.value_or("");
    // Still the one lookup: a loop that had waited on it would have given up on it (the HTTP time
    // limit) and sent another by now.
    EXPECT_EQ(esplora.held(), 1) << "the payment waited for the chain source";
    // Bob's end never waited on Alice's chain source: the connection stayed up.
    EXPECT_EQ(alice->list_peers().value().size(), 1u);

    esplora.release();
    alice.node.reset();  // before the chain source goes
}

}  // namespace
}  // namespace ln
