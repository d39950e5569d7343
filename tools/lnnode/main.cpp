// lnnode: runs one ln::Node and drives it from standard input, for tests and debugging.
//   lnnode --network NETWORK --dir FOLDER --esplora URL --mnemonic-file FILE [--listen HOST:PORT]...
//          [--rgs URL] [--crash-at STEP] [--max-routing-fee BASE_MSAT:PPM] [--to-self-delay BLOCKS]
// --rgs takes the network graph from a Rapid Gossip Sync server (e.g. ".../snapshot/0").
// --crash-at ends the process abruptly (as kill -9 would) the first time a channel reaches STEP,
// e.g. "after-store:34" (funding_created stored, not yet sent) or "before-broadcast:closing";
// "STEP#N" waits for the Nth time (e.g. "after-store:133#2", the second revocation);
// "FIRST>STEP" counts STEP only once FIRST has happened (e.g. "before-broadcast:sweep>after-store",
// the first state stored after a sweep went out).
// --max-routing-fee sets what one payment may pay in routing fees (default 5000:10000, 5 sat + 1 %).
// --to-self-delay sets what new channels ask the peer to wait after a force close (default 2016).
// Prints {"started": true, "node_id": …} once the node runs, then answers each command line with
// one JSON object per line. Ends on "stop" or at the end of input.
#include "driver.hpp"

#include "bitcoin/bip39.hpp"
#include "encoding/hex.hpp"
#include "encoding/unicode_space.hpp"
#include "lightning/network.hpp"
#include "node/node_internals.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <optional>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

int fail_start(const std::string& message) {
    std::cout << lnnode::error_json(message) << std::endl;
    return 1;
}

// "BASE_MSAT:PPM", both decimal.
std::optional<ln::RoutingFeeLimit> parse_fee_limit(const std::string& text) {
    const auto colon = text.find(':');
    if (colon == std::string::npos) return std::nullopt;
    const auto number = [](std::string_view digits) -> std::optional<std::uint64_t> {
        std::uint64_t value = 0;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (error != std::errc{} || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
        return value;
    };
    const auto base = number(std::string_view(text).substr(0, colon));
    const auto ppm = number(std::string_view(text).substr(colon + 1));
    if (!base || !ppm || *ppm > UINT32_MAX) return std::nullopt;
    return ln::RoutingFeeLimit{*base, static_cast<std::uint32_t>(*ppm)};
}

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> options;
    std::vector<std::string> listen;
    for (int i = 1; i < argc; i += 2) {
        const std::string flag = argv[i];
        if (i + 1 >= argc) return fail_start(flag + " needs a value");
        if (flag == "--listen") listen.emplace_back(argv[i + 1]);
        else if (flag == "--network" || flag == "--dir" || flag == "--esplora" || flag == "--mnemonic-file" ||
                 flag == "--crash-at" || flag == "--rgs" || flag == "--max-routing-fee" ||
                 flag == "--to-self-delay")
            options[flag] = argv[i + 1];
        else return fail_start("unknown option " + flag);
    }
    for (const char* required : {"--network", "--dir", "--esplora", "--mnemonic-file"}) {
        if (!options.contains(required)) {
            return fail_start(std::string("missing ") + required +
                              " (usage: lnnode --network NETWORK --dir FOLDER --esplora URL "
                              "--mnemonic-file FILE [--listen HOST:PORT])");
        }
    }
    const auto network = ln::network_from_name(options["--network"]);
    if (!network) return fail_start("unknown network " + options["--network"] + " (mainnet, testnet, signet, regtest)");

    std::ifstream file(options["--mnemonic-file"], std::ios::binary);
    if (!file) return fail_start("could not read the mnemonic file " + options["--mnemonic-file"]);
    ln::SecureString phrase;
    phrase.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    const ln::SecureString mnemonic(ln::trim_unicode_space(phrase.view()));

    ln::Builder builder;
    builder.set_network(*network)
        .set_storage_dir(options["--dir"])
        .set_listening_addresses(listen)
        .set_entropy_bip39_mnemonic(mnemonic)
        .set_chain_source_esplora(options["--esplora"]);
    if (options.contains("--rgs")) builder.set_gossip_source_rgs(options["--rgs"]);
    if (options.contains("--max-routing-fee")) {
        auto limit = parse_fee_limit(options["--max-routing-fee"]);
        if (!limit) return fail_start("--max-routing-fee takes BASE_MSAT:PPM, e.g. 5000:10000");
        builder.set_routing_fee_limit(*limit);
    }
    if (options.contains("--to-self-delay")) {
        const std::string& text = options["--to-self-delay"];
        std::uint16_t blocks = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), blocks);
        if (error != std::errc{} || end != text.data() + text.size())
            return fail_start("--to-self-delay takes a number of blocks, e.g. 144");
        builder.set_to_self_delay(blocks);
    }
    auto node = builder.build();
    if (!node) return fail_start(node.error().message);
    if (options.contains("--crash-at")) {
        std::string step = options["--crash-at"];
        std::string first;
        if (const auto arrow = step.find('>'); arrow != std::string::npos) {
            first = step.substr(0, arrow);
            step.erase(0, arrow + 1);
        }
        int times = 1;
        if (const auto hash = step.find('#'); hash != std::string::npos) {
            times = std::max(1, std::atoi(step.c_str() + hash + 1));
            step.resize(hash);
        }
        ln::NodeInternals(**node).set_channel_crash_point(
            [first, step, times, armed = first.empty()](std::string_view at) mutable {
                if (!armed) {
                    armed = at == first;
                    return;
                }
                if (at == step && --times == 0) std::_Exit(137);
            });
    }
    auto started = (*node)->start();
    if (!started) return fail_start(started.error().message);
    std::cout << nlohmann::json{{"started", true}, {"node_id", ln::hex::encode((*node)->node_id().bytes())}}.dump()
              << std::endl;

    for (std::string line; std::getline(std::cin, line);) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        const auto reply = lnnode::run_command(**node, line);
        std::cout << reply.json << std::endl;
        if (reply.stop) return 0;
    }
    (*node)->stop();
    return 0;
}
