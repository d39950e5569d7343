/*
 * Runs both sides of the handshake as two state machines that mirror each other. The initiator
 * calls act_one and then read_act_two; the responder calls read_act_one and then read_act_three,
 * and the last call on each side yields a Session. Both keep a running hash of the bytes exchanged
 * and a chaining key fed by each ECDH result. The hash is the associated data of each tag, so a
 * difference in what the two sides saw makes the next check fail. Both must therefore mix in the
 * same order.
 */
#include "transport/handshake.hpp"

#include "crypto/chacha20_poly1305.hpp"
#include "crypto/hkdf.hpp"

#include <algorithm>
#include <string>

namespace ln::transport {

namespace {

constexpr std::string_view PROTOCOL_NAME = "Noise_XK_secp256k1_ChaChaPoly_SHA256";
constexpr std::string_view PROLOGUE = "lightning";

crypto::Bytes32 mix_hash(const crypto::Bytes32& h, crypto::ByteView data) {
    std::vector<std::uint8_t> buf(h.begin(), h.end());
    buf.insert(buf.end(), data.begin(), data.end());
    return crypto::sha256(buf);
}

//! h and ck before the first act: both sides start from the responder's static key.
void initial_state(const crypto::PublicKey& responder_static, SecureBytes& ck, crypto::Bytes32& h) {
    // The name is longer than 32 bytes, so Noise starts from its SHA-256. ck copies that value
    // before the prologue and key are mixed in; copied later, it would differ from the peer's.
    h = crypto::sha256(crypto::as_bytes(PROTOCOL_NAME));
    ck.assign(h.begin(), h.end());
    h = mix_hash(h, crypto::as_bytes(PROLOGUE));
    h = mix_hash(h, responder_static.bytes());
}

//! ck, temp_k = HKDF(ck, ECDH secret); the shared secret is wiped afterwards.
void mix_key(SecureBytes& ck, SecureBytes& temp_key, const crypto::PrivateKey& ours, const crypto::PublicKey& theirs) {
    crypto::Bytes32 shared = ours.ecdh(theirs);
    // The first 32 of the 64 bytes replace the chaining key and the last 32 become the temporary
    // key. As each call gives a new temporary key, nonces can start again at 0 after it.
    SecureBytes out = crypto::hkdf_sha256(ck, shared, {}, 64);
    OPENSSL_cleanse(shared.data(), shared.size());
    ck.assign(out.begin(), out.begin() + 32);
    temp_key.assign(out.begin() + 32, out.end());
}

Result<crypto::PublicKey> read_ephemeral_act(crypto::ByteView act, std::size_t size, const char* name,
                                             crypto::ByteView& tag) {
    // The size is checked before any byte is read: version at 0, key at 1 to 33, tag at 34 to 49.
    // The tag handed back is a view into act, so the caller's buffer must outlive it.
    if (act.size() != size) return fail(std::string(name) + ": expected " + std::to_string(size) + " bytes");
    if (act[0] != 0) return fail(std::string(name) + ": unknown handshake version " + std::to_string(act[0]));
    auto key = crypto::PublicKey::parse(act.subspan(1, 33));
    if (!key) return fail(std::string(name) + ": invalid ephemeral key");
    tag = act.subspan(34, 16);
    return key;
}

std::vector<std::uint8_t> ephemeral_act(const crypto::PublicKey& ephemeral, crypto::ByteView tag) {
    // Byte 0 keeps the vector's zero fill, the version read_ephemeral_act accepts. A 16-byte tag
    // gives 1 + 33 + 16 = 50 bytes.
    std::vector<std::uint8_t> out(1 + 33 + tag.size());
    std::ranges::copy(ephemeral.bytes(), out.begin() + 1);
    std::ranges::copy(tag, out.begin() + 34);
    return out;
}

//! The final split: (first, second) = HKDF(ck, empty).
std::pair<SecureBytes, SecureBytes> split(const SecureBytes& ck) {
    SecureBytes out = crypto::hkdf_sha256(ck, {}, {}, 64);
    return {SecureBytes(out.begin(), out.begin() + 32), SecureBytes(out.begin() + 32, out.end())};
}

}  // namespace

InitiatorHandshake::InitiatorHandshake(StaticKey local_static, crypto::PublicKey remote_static,
                                       crypto::PrivateKey ephemeral)
    : local_static_(std::move(local_static)), remote_static_(remote_static), ephemeral_(std::move(ephemeral)) {
    initial_state(remote_static_, chaining_key_, hash_);
}

std::vector<std::uint8_t> InitiatorHandshake::act_one() {
    auto e_pub = ephemeral_.public_key();
    hash_ = mix_hash(hash_, e_pub.bytes());
    mix_key(chaining_key_, temp_key_, ephemeral_, remote_static_);
    auto tag = crypto::chacha20_poly1305_encrypt(temp_key_, nonce_bytes(0), hash_, {});
    hash_ = mix_hash(hash_, tag);
    return ephemeral_act(e_pub, tag);
}

Result<InitiatorHandshake::Finished> InitiatorHandshake::read_act_two(crypto::ByteView act_two) {
    crypto::ByteView tag;
    auto re = read_ephemeral_act(act_two, ACT_TWO_SIZE, "act two", tag);
    if (!re) return std::unexpected(re.error());
    hash_ = mix_hash(hash_, re->bytes());
    mix_key(chaining_key_, temp_key_, ephemeral_, *re);
    if (!crypto::chacha20_poly1305_decrypt(temp_key_, nonce_bytes(0), hash_, tag))
        return fail("act two: authentication failed");
    hash_ = mix_hash(hash_, tag);

    // Act three: our static key, encrypted under the act two key with nonce 1.
    auto c = crypto::chacha20_poly1305_encrypt(temp_key_, nonce_bytes(1), hash_, local_static_.public_key.bytes());
    hash_ = mix_hash(hash_, c);
    // This ECDH needs our static secret, so the tag made from it proves that we own the key sent
    // in c.
    mix_key(chaining_key_, temp_key_, local_static_.secret, *re);
    auto t = crypto::chacha20_poly1305_encrypt(temp_key_, nonce_bytes(0), hash_, {});
    // The 33 key bytes and their 16-byte tag make c 49 bytes long: 1 + 49 + 16 = 66.
    std::vector<std::uint8_t> act_three(ACT_THREE_SIZE);
    std::ranges::copy(c, act_three.begin() + 1);
    std::ranges::copy(t, act_three.begin() + 1 + static_cast<std::ptrdiff_t>(c.size()));
    auto [send_key, receive_key] = split(chaining_key_);
    return Finished{std::move(act_three), Session(send_key, receive_key, chaining_key_, remote_static_)};
}

ResponderHandshake::ResponderHandshake(StaticKey local_static, crypto::PrivateKey ephemeral)
    : local_static_(std::move(local_static)), ephemeral_(std::move(ephemeral)) {
    initial_state(local_static_.public_key, chaining_key_, hash_);
}

Result<std::vector<std::uint8_t>> ResponderHandshake::read_act_one(crypto::ByteView act_one) {
    crypto::ByteView tag;
    auto re = read_ephemeral_act(act_one, ACT_ONE_SIZE, "act one", tag);
    if (!re) return std::unexpected(re.error());
    hash_ = mix_hash(hash_, re->bytes());
    mix_key(chaining_key_, temp_key_, local_static_.secret, *re);
    if (!crypto::chacha20_poly1305_decrypt(temp_key_, nonce_bytes(0), hash_, tag))
        return fail("act one: authentication failed");
    hash_ = mix_hash(hash_, tag);
    // Set once the tag has passed, because read_act_three takes its presence to mean that act one
    // is done.
    remote_ephemeral_ = *re;

    auto e_pub = ephemeral_.public_key();
    hash_ = mix_hash(hash_, e_pub.bytes());
    mix_key(chaining_key_, temp_key_, ephemeral_, *re);
    auto out_tag = crypto::chacha20_poly1305_encrypt(temp_key_, nonce_bytes(0), hash_, {});
    hash_ = mix_hash(hash_, out_tag);
    return ephemeral_act(e_pub, out_tag);
}

Result<Session> ResponderHandshake::read_act_three(crypto::ByteView act_three) {
    if (!remote_ephemeral_) return fail("act three before act one");
    if (act_three.size() != ACT_THREE_SIZE) return fail("act three: expected 66 bytes");
    if (act_three[0] != 0) return fail("act three: unknown handshake version " + std::to_string(act_three[0]));
    auto c = act_three.subspan(1, 49);
    auto t = act_three.subspan(50, 16);
    // temp_key_ is still the act two key, whose nonce 0 went to that act's tag. The hash must not
    // contain c yet, as the initiator encrypted before mixing it in.
    auto rs_bytes = crypto::chacha20_poly1305_decrypt(temp_key_, nonce_bytes(1), hash_, c);
    if (!rs_bytes) return fail("act three: authentication of the node key failed");
    auto rs = crypto::PublicKey::parse(*rs_bytes);
    if (!rs) return fail("act three: invalid node key");
    hash_ = mix_hash(hash_, c);
    mix_key(chaining_key_, temp_key_, ephemeral_, *rs);
    if (!crypto::chacha20_poly1305_decrypt(temp_key_, nonce_bytes(0), hash_, t))
        return fail("act three: authentication failed");
    // Reversed from the initiator, which sends with the first key: what it sends with, this side
    // receives with.
    auto [receive_key, send_key] = split(chaining_key_);
    // Clearing this makes a second act three fail at the first check.
    remote_ephemeral_.reset();
    return Session(send_key, receive_key, chaining_key_, *rs);
}

}  // namespace ln::transport
