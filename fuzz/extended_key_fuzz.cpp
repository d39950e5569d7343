// Any text as Base58Check, an extended key or a WIF key: a value or an error, never a crash;
// whatever parses writes back to the same text.
#include "bitcoin/bip32.hpp"
#include "bitcoin/network.hpp"
#include "bitcoin/wif.hpp"
#include "encoding/base58.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto payload = ln::base58::decode_check(text)) {
        if (ln::base58::encode_check(*payload) != text) __builtin_trap();
    }
    const auto& main = ln::bitcoin::params(ln::Network::Mainnet);
    if (auto xprv = ln::bip32::ExtendedPrivateKey::from_base58(text, main.xprv_version)) {
        if (xprv->to_base58(main.xprv_version).view() != text) __builtin_trap();
        (void)xprv->derive_child(0);
    }
    if (auto xpub = ln::bip32::ExtendedPublicKey::from_base58(text, main.xpub_version)) {
        if (xpub->to_base58(main.xpub_version) != text) __builtin_trap();
        (void)xpub->derive_child(0);
    }
    if (auto key = ln::bitcoin::decode_wif(text, ln::Network::Mainnet)) {
        if (ln::bitcoin::encode_wif(*key, ln::Network::Mainnet).view() != text) __builtin_trap();
    }
    return 0;
}
