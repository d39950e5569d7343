/*
 * Converts between address text and output scripts, keeping track of which networks an address is
 * valid on. parse_address looks at the prefix first: a known bech32 prefix goes to parse_segwit,
 * other text to parse_base58, and both fill in the script, its type and the network flags. The
 * overload with an expected network parses first and then tests those flags through is_for.
 * address_from_script goes the other way, taking the prefix or version byte from the given
 * network.
 */
#include "bitcoin/address.hpp"

#include "bitcoin/network.hpp"
#include "encoding/base58.hpp"
#include "encoding/bech32.hpp"

#include <algorithm>
#include <cctype>

namespace ln::bitcoin {
namespace {

std::unexpected<Error> invalid(const std::string& why) { return fail("invalid address: " + why); }

std::string to_lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Copies without a length check, so the input must be at most 20 bytes; parse_base58 makes sure by
// demanding a 21-byte payload and dropping the version.
Hash160 to_hash160(crypto::ByteView bytes) {
    Hash160 out{};
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}

// Each flag is compared on its own because networks can share a prefix: testnet and signet both
// use "tb", so such an address is marked for both.
void mark_networks(Address& address, std::string_view hrp) {
    address.mainnet = hrp == params(Network::Mainnet).bech32_hrp;
    address.testnet = hrp == params(Network::Testnet).bech32_hrp;
    address.signet = hrp == params(Network::Signet).bech32_hrp;
    address.regtest = hrp == params(Network::Regtest).bech32_hrp;
}

bool is_known_hrp(std::string_view hrp) {
    return std::any_of(ALL_NETWORKS.begin(), ALL_NETWORKS.end(),
                       [&](Network n) { return params(n).bech32_hrp == hrp; });
}

// The human-readable part of text that has the shape of a bech32 string, lower-cased.
std::string hrp_of(std::string_view text) {
    // The data part of bech32 has no '1', so the last one is the separator even if the prefix
    // contains others. Text without a '1' gives an empty prefix.
    const auto sep = text.rfind('1');
    return sep == std::string_view::npos ? std::string() : to_lower(text.substr(0, sep));
}

Result<Address> parse_segwit(std::string_view text) {
    auto decoded = bech32::decode(text);
    if (!decoded) return invalid(decoded.error().message);
    if (decoded->data.empty()) return invalid("no witness version");
    const int version = decoded->data[0];
    // The first 5-bit value is the version and could reach 31, but witness versions end at 16.
    if (version > 16) return invalid("witness version " + std::to_string(version) + " is above 16");
    const auto expected = version == 0 ? bech32::Variant::Bech32 : bech32::Variant::Bech32m;
    if (decoded->variant != expected) {
        return invalid(version == 0 ? "witness version 0 must use a bech32 checksum, not bech32m"
                                    : "witness version 1 and later must use a bech32m checksum, not bech32");
    }
    // Skips the version and regroups the rest without padding: 32 values of 5 bits make 160 bits,
    // a 20-byte program.
    auto program = bech32::convert_bits(std::span(decoded->data).subspan(1), 5, 8, false);
    if (!program) return invalid(program.error().message);
    auto script = witness_script(version, *program);
    if (!script) return invalid(script.error().message);
    Address address;
    address.type = classify(*script);
    address.script_pubkey = std::move(*script);
    mark_networks(address, decoded->hrp);
    return address;
}

Result<Address> parse_base58(std::string_view text) {
    auto payload = base58::decode_check(text);
    if (!payload) return invalid(payload.error().message);
    if (payload->size() != 21) return invalid("wrong length for a base58 address");
    const std::uint8_t version = (*payload)[0];
    const auto hash = to_hash160(std::span(*payload).subspan(1));
    const auto& main = params(Network::Mainnet);
    const auto& test = params(Network::Testnet);  // shared by signet and regtest
    Address address;
    if (version == main.p2pkh_version || version == test.p2pkh_version) {
        address.type = ScriptType::P2pkh;
        address.script_pubkey = p2pkh_script(hash);
    } else if (version == main.p2sh_version || version == test.p2sh_version) {
        address.type = ScriptType::P2sh;
        address.script_pubkey = p2sh_script(hash);
    } else {
        return invalid("unknown version byte " + std::to_string(version));
    }
    address.mainnet = version == main.p2pkh_version || version == main.p2sh_version;
    // A base58 test address cannot say which test network it is for, so all three flags are set
    // together.
    address.testnet = address.signet = address.regtest = !address.mainnet;
    return address;
}

}  // namespace

bool Address::is_for(Network network) const {
    switch (network) {
        case Network::Mainnet: return mainnet;
        case Network::Testnet: return testnet;
        case Network::Signet: return signet;
        case Network::Regtest: return regtest;
    }
    return false;
}

std::string Address::networks_text() const {
    std::vector<std::string_view> names;
    for (Network n : ALL_NETWORKS) {
        if (is_for(n)) names.push_back(network_name(n));
    }
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Three names read "a, b or c" and two read "a or b"; a single name gets no separator.
        if (i > 0) out += i + 1 == names.size() ? " or " : ", ";
        out += names[i];
    }
    return out;
}

Result<std::string> address_from_script(crypto::ByteView script_pubkey, Network network) {
    const auto& p = params(network);
    switch (classify(script_pubkey)) {
        case ScriptType::P2pkh: {
            std::vector<std::uint8_t> payload{p.p2pkh_version};
            // The hash follows three bytes (OP_DUP, OP_HASH160 and a push of 20), so it sits at 3
            // to 22; the P2SH script below has only two bytes before it.
            payload.insert(payload.end(), script_pubkey.begin() + 3, script_pubkey.begin() + 23);
            return base58::encode_check(payload);
        }
        case ScriptType::P2sh: {
            std::vector<std::uint8_t> payload{p.p2sh_version};
            payload.insert(payload.end(), script_pubkey.begin() + 2, script_pubkey.begin() + 22);
            return base58::encode_check(payload);
        }
        case ScriptType::P2wpkh:
        case ScriptType::P2wsh:
        case ScriptType::P2tr:
        case ScriptType::WitnessUnknown: {
            // Dereferenced unchecked because classify has already found a witness script; a type
            // added to these cases must have a witness program too.
            const auto wp = *witness_program(script_pubkey);
            auto data = *bech32::convert_bits(wp.program, 8, 5, true);  // 8→5 with padding cannot fail
            // The version goes in after the regrouping because it is a 5-bit value of its own: a
            // 20-byte program gives 32 values, 33 with the version.
            data.insert(data.begin(), static_cast<std::uint8_t>(wp.version));
            return bech32::encode(p.bech32_hrp, data,
                                  wp.version == 0 ? bech32::Variant::Bech32 : bech32::Variant::Bech32m);
        }
        case ScriptType::NonStandard: break;
    }
    return fail("script has no address form");
}

Result<Address> parse_address(std::string_view text) {
    if (text.empty()) return invalid("empty text");
    // Decided by prefix before decoding, so a mistyped segwit address gets the bech32 error rather
    // than a base58 one.
    if (is_known_hrp(hrp_of(text))) return parse_segwit(text);
    auto legacy = parse_base58(text);
    if (legacy) return legacy;
    // Bech32-shaped text with a prefix that is not ours (another coin, or a typo) deserves a
    // clearer message than the base58 error it also produces.
    if (auto other = bech32::decode(text)) return invalid("unknown prefix \"" + other->hrp + "\"");
    return legacy;
}

Result<Address> parse_address(std::string_view text, Network expected) {
    auto address = parse_address(text);
    if (!address) return address;
    if (!address->is_for(expected)) {
        return fail("address is for a different network: it is a " + address->networks_text() +
                    " address but the wallet is on " + std::string(network_name(expected)));
    }
    return address;
}

}  // namespace ln::bitcoin
