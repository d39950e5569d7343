/*
 * Derives BIP 32 key trees and converts extended keys and paths to and from text. A derivation
 * step runs HMAC-SHA512 keyed with the parent's chain code: the left 32 bytes tweak the parent key
 * and the right 32 become the child's chain code. Path derivation repeats that step once per
 * index. Text conversion goes through one 78-byte layout shared by both key kinds, which serialise
 * writes and parse_fields reads. The private side holds its chain code and HMAC input in
 * SecureBytes and wipes the raw HMAC output.
 */
#include "bitcoin/bip32.hpp"

#include "encoding/base58.hpp"
#include "encoding/byte_reader.hpp"

#include <algorithm>
#include <charconv>

namespace ln::bip32 {
namespace {

// 4 + 1 + 4 + 4 + 32 + 33 bytes, not counting the checksum that Base58Check adds.
constexpr std::size_t SERIALISED_LENGTH = 78;

// Shifts by 24, 16, 8 and 0, so 0x0488b21e is stored as 04 88 b2 1e. The caller must provide room
// for four bytes.
void put_u32_be(std::uint8_t* out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

// version(4) depth(1) parent fingerprint(4) child number(4) chain code(32) key data(33).
template <class Bytes>
Bytes serialise(std::uint32_t version, const KeyOrigin& origin, std::span<const std::uint8_t> chain_code,
                std::span<const std::uint8_t> key_data) {
    // The buffer type is a parameter so that private keys are laid out in SecureBytes and public
    // ones in a plain vector. Round brackets matter here: braces would make a two-element list.
    Bytes out(SERIALISED_LENGTH, 0);
    put_u32_be(out.data(), version);
    out[4] = origin.depth;
    put_u32_be(out.data() + 5, origin.parent_fingerprint);
    put_u32_be(out.data() + 9, origin.child_number);
    // The offsets add up the earlier widths: the chain code starts at 4 + 1 + 4 + 4 = 13 and the
    // key data at 13 + 32 = 45. Both spans are copied whole, so they must be exactly 32 and 33
    // bytes.
    std::copy(chain_code.begin(), chain_code.end(), out.begin() + 13);
    std::copy(key_data.begin(), key_data.end(), out.begin() + 45);
    return out;
}

// The spans do not own their bytes; the decoded buffer must outlive this struct.
struct Parsed {
    KeyOrigin origin;
    std::span<const std::uint8_t> chain_code;
    std::span<const std::uint8_t> key_data;
};

Result<Parsed> parse_fields(std::span<const std::uint8_t> data, std::uint32_t expected_version) {
    // This check must come first: the reads below add up to exactly 78 bytes and are dereferenced
    // without testing each one.
    if (data.size() != SERIALISED_LENGTH) return fail("extended key has the wrong length");
    ByteReader reader(data);
    const std::uint32_t version = *reader.read_u32_be();
    if (version != expected_version) return fail("extended key has an unexpected version");
    Parsed p;
    p.origin.depth = *reader.read_u8();
    p.origin.parent_fingerprint = *reader.read_u32_be();
    p.origin.child_number = *reader.read_u32_be();
    p.chain_code = *reader.read_bytes(32);
    p.key_data = *reader.read_bytes(33);
    // Depth 0 means a master key, which has no parent, so both fields must be zero, as from_seed
    // leaves them.
    if (p.origin.depth == 0 && p.origin.parent_fingerprint != 0) {
        return fail("extended key has depth 0 but a parent fingerprint");
    }
    if (p.origin.depth == 0 && p.origin.child_number != 0) {
        return fail("extended key has depth 0 but a child number");
    }
    return p;
}

// Does not check the length: more than 32 bytes would overrun the array, so callers pass exact
// 32-byte slices.
ChainCode to_chain_code(std::span<const std::uint8_t> bytes) {
    ChainCode out{};
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}

// Reads one path step. Only one hardened marker is removed, so "0''" still holds a quote when the
// digits are parsed and is rejected.
Result<std::uint32_t> parse_index(std::string_view part) {
    bool hardened = false;
    if (!part.empty() && (part.back() == '\'' || part.back() == 'h' || part.back() == 'H')) {
        hardened = true;
        part.remove_suffix(1);
    }
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // The end check rejects trailing characters such as "5x". The range check rejects 2147483648
    // and above, so the top bit can only come from a marker.
    if (part.empty() || ec != std::errc() || end != part.data() + part.size() || value >= HARDENED) {
        return fail("invalid derivation path: bad step \"" + std::string(part) + (hardened ? "'" : "") + "\"");
    }
    // For example, "84'" becomes 0x80000054, while "84" stays 84.
    return hardened ? value | HARDENED : value;
}

}  // namespace

Result<Path> parse_path(std::string_view text) {
    Path path;
    // A bare "m" is the empty path, which names the key itself; "m/" falls through to the empty
    // error below.
    if (text == "m") return path;
    if (text.starts_with("m/")) text.remove_prefix(2);
    if (text.empty()) return fail("invalid derivation path: empty");
    while (true) {
        const auto slash = text.find('/');
        // Without a slash, substr takes the rest of the text. A doubled or trailing slash gives an
        // empty step, which parse_index refuses.
        auto index = parse_index(text.substr(0, slash));
        if (!index) return std::unexpected(index.error());
        path.push_back(*index);
        if (slash == std::string_view::npos) break;
        text.remove_prefix(slash + 1);
    }
    // Depth is stored in one byte, so a longer path could not be derived from any key.
    if (path.size() > 255) return fail("invalid derivation path: more than 255 steps");
    return path;
}

// Masks off the top bit and shows it as a quote: 0x80000054 prints as "84'". An empty path gives
// "m", which parse_path reads back as empty.
std::string format_path(std::span<const std::uint32_t> path) {
    std::string out = "m";
    for (std::uint32_t index : path) {
        out += '/';
        out += std::to_string(index & ~HARDENED);
        if (index & HARDENED) out += '\'';
    }
    return out;
}

// ---- public keys ----

std::uint32_t ExtendedPublicKey::fingerprint() const {
    const auto id = crypto::hash160(key_.bytes());
    // Each byte is widened before shifting, because a byte of 0x80 or more shifted by 24 would not
    // fit a signed int.
    return (std::uint32_t{id[0]} << 24) | (std::uint32_t{id[1]} << 16) | (std::uint32_t{id[2]} << 8) | id[3];
}

Result<ExtendedPublicKey> ExtendedPublicKey::derive_child(std::uint32_t index) const {
    // The hardened HMAC input contains the private key, which is not available here.
    if (index & HARDENED) return fail("cannot derive a hardened child from a public key");
    if (origin_.depth == 255) return fail("extended key is at the maximum depth");
    // 33 bytes of compressed key followed by the 4-byte index, the same input the private side
    // uses for normal children, so both sides reach matching keys.
    std::array<std::uint8_t, 37> data{};
    std::copy(key_.bytes().begin(), key_.bytes().end(), data.begin());
    put_u32_be(data.data() + 33, index);
    const auto i = crypto::hmac_sha512(chain_code_, data);
    auto child = key_.tweak_add(crypto::ByteView(i.data(), 32));
    if (!child) return fail("derived child key is invalid; use the next index");
    // The depth cannot wrap, since 255 was refused above. The fingerprint is this key's own,
    // because it is the child's parent.
    return ExtendedPublicKey(*child, to_chain_code(crypto::ByteView(i.data() + 32, 32)),
                             KeyOrigin{static_cast<std::uint8_t>(origin_.depth + 1), fingerprint(), index});
}

// An empty path returns a copy of this key; the first failing step ends the walk with its error.
Result<ExtendedPublicKey> ExtendedPublicKey::derive_path(std::span<const std::uint32_t> path) const {
    ExtendedPublicKey key = *this;
    for (std::uint32_t index : path) {
        auto next = key.derive_child(index);
        if (!next) return next;
        key = *next;
    }
    return key;
}

std::string ExtendedPublicKey::to_base58(std::uint32_t version) const {
    return base58::encode_check(serialise<std::vector<std::uint8_t>>(version, origin_, chain_code_, key_.bytes()));
}

Result<ExtendedPublicKey> ExtendedPublicKey::from_base58(std::string_view text, std::uint32_t expected_version) {
    auto data = base58::decode_check(text);
    if (!data) return fail("invalid extended public key: " + data.error().message);
    auto fields = parse_fields(*data, expected_version);
    if (!fields) return fail("invalid extended public key: " + fields.error().message);
    // The first key byte tells the kinds apart: 0 pads a private key, while 2 and 3 are the
    // compressed point prefixes. Testing it before parsing gives a more precise error.
    if (fields->key_data[0] == 0) return fail("invalid extended public key: it holds a private key");
    if (fields->key_data[0] != 2 && fields->key_data[0] != 3) {
        return fail("invalid extended public key: key is not a compressed point");
    }
    auto key = crypto::PublicKey::parse(fields->key_data);
    if (!key) return fail("invalid extended public key: " + key.error().message);
    return ExtendedPublicKey(*key, to_chain_code(fields->chain_code), fields->origin);
}

// ---- private keys ----

Result<ExtendedPrivateKey> ExtendedPrivateKey::from_seed(crypto::ByteView seed) {
    if (seed.size() < 16 || seed.size() > 64) return fail("seed must be 16 to 64 bytes");
    auto i = crypto::hmac_sha512(crypto::as_bytes("Bitcoin seed"), seed);
    auto key = crypto::PrivateKey::from_bytes(crypto::ByteView(i.data(), 32));
    SecureBytes chain_code(i.begin() + 32, i.end());
    // Both halves have been copied out by now, and wiping before the validity check covers the
    // failure path too.
    OPENSSL_cleanse(i.data(), i.size());
    if (!key) return fail("seed gives an invalid master key");
    return ExtendedPrivateKey(std::move(*key), std::move(chain_code), KeyOrigin{});
}

Result<ExtendedPrivateKey> ExtendedPrivateKey::derive_child(std::uint32_t index) const {
    if (origin_.depth == 255) return fail("extended key is at the maximum depth");
    SecureBytes data(37, 0);
    // Hardened input is a zero byte, the 32-byte private key and the index; byte 0 keeps its
    // initial zero. Normal input starts with the 33-byte public key instead, so that the public
    // side can compute it as well.
    if (index & HARDENED) {
        std::copy(key_.bytes().begin(), key_.bytes().end(), data.begin() + 1);
    } else {
        const auto pub = key_.public_key().bytes();
        std::copy(pub.begin(), pub.end(), data.begin());
    }
    put_u32_be(data.data() + 33, index);
    auto i = crypto::hmac_sha512(chain_code_, data);
    auto child = key_.tweak_add(crypto::ByteView(i.data(), 32));
    SecureBytes chain_code(i.begin() + 32, i.end());
    // Wiped only after the tweak and the chain code copy, and before the early return.
    OPENSSL_cleanse(i.data(), i.size());
    if (!child) return fail("derived child key is invalid; use the next index");
    return ExtendedPrivateKey(std::move(*child), std::move(chain_code),
                              KeyOrigin{static_cast<std::uint8_t>(origin_.depth + 1), fingerprint(), index});
}

// Starts from a copy, so this key is unchanged, and replaces it with each child in turn.
Result<ExtendedPrivateKey> ExtendedPrivateKey::derive_path(std::span<const std::uint32_t> path) const {
    ExtendedPrivateKey key = *this;
    for (std::uint32_t index : path) {
        auto next = key.derive_child(index);
        if (!next) return next;
        key = std::move(*next);
    }
    return key;
}

// Normal children derived from the result match the public keys of this key's own normal children.
ExtendedPublicKey ExtendedPrivateKey::public_key() const {
    return ExtendedPublicKey(key_.public_key(), to_chain_code(chain_code_), origin_);
}

SecureString ExtendedPrivateKey::to_base58(std::uint32_t version) const {
    // The leading zero pads the 32-byte scalar to the 33-byte field and is the marker both
    // from_base58 functions test.
    SecureBytes key_data(33, 0);
    std::copy(key_.bytes().begin(), key_.bytes().end(), key_data.begin() + 1);
    return base58::encode_check_secret(serialise<SecureBytes>(version, origin_, chain_code_, key_data));
}

Result<ExtendedPrivateKey> ExtendedPrivateKey::from_base58(std::string_view text, std::uint32_t expected_version) {
    auto data = base58::decode_check_secret(text);
    if (!data) return fail("invalid extended private key: " + data.error().message);
    auto fields = parse_fields(*data, expected_version);
    if (!fields) return fail("invalid extended private key: " + fields.error().message);
    if (fields->key_data[0] != 0) return fail("invalid extended private key: key data must start with a zero byte");
    // Skips the zero marker, leaving the 32-byte scalar.
    auto key = crypto::PrivateKey::from_bytes(fields->key_data.subspan(1));
    if (!key) return fail("invalid extended private key: " + key.error().message);
    // The chain code is copied because the field spans point into data, which is destroyed on
    // return.
    return ExtendedPrivateKey(std::move(*key), SecureBytes(fields->chain_code.begin(), fields->chain_code.end()),
                              fields->origin);
}

}  // namespace ln::bip32
