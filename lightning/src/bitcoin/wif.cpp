/*
 * Converts a private key to and from WIF through a 34-byte payload: the network's version byte,
 * the 32 key bytes and a closing 0x01.
 */
#include "bitcoin/wif.hpp"

#include "bitcoin/network.hpp"
#include "encoding/base58.hpp"

#include <algorithm>

namespace ln::bitcoin {

SecureString encode_wif(const crypto::PrivateKey& key, Network network) {
    SecureBytes payload(34, 0);
    payload[0] = params(network).wif_version;
    std::copy(key.bytes().begin(), key.bytes().end(), payload.begin() + 1);
    payload[33] = 0x01;  // marks a compressed public key
    return base58::encode_check_secret(payload);
}

Result<crypto::PrivateKey> decode_wif(std::string_view text, Network network) {
    auto payload = base58::decode_check_secret(text);
    if (!payload) return fail("invalid private key: " + payload.error().message);
    // Without the closing marker the payload is 1 + 32 = 33 bytes, which is how a key for an
    // uncompressed public key shows. Testing this before the general length check gives it its own
    // message.
    if (payload->size() == 33) return fail("invalid private key: uncompressed keys are not supported");
    if (payload->size() != 34 || (*payload)[33] != 0x01) return fail("invalid private key: wrong length");
    if ((*payload)[0] != params(network).wif_version) {
        return fail("invalid private key: it is for a different network");
    }
    auto key = crypto::PrivateKey::from_bytes(crypto::ByteView(payload->data() + 1, 32));
    if (!key) return fail("invalid private key: " + key.error().message);
    return key;
}

}  // namespace ln::bitcoin
