/*
 * Converts between entropy, mnemonic phrases and seeds. Generating a phrase appends SHA-256
 * checksum bits to the entropy and cuts the stream into 11-bit word indices; parsing reverses this
 * and recomputes the checksum. Seed derivation is a separate path that only normalises spacing, so
 * a caller that needs a valid phrase must run check_mnemonic first.
 */
#include "bitcoin/bip39.hpp"

#include "crypto/hash.hpp"
#include "crypto/random.hpp"
#include "encoding/unicode_space.hpp"

#include <algorithm>
#include <numeric>
#include <string>

namespace ln::bip39 {

// Must be sorted bytewise, because word_index searches it by bisection. With 2048 = 2^11 entries,
// every 11-bit value is a valid index.
extern const std::array<std::string_view, 2048> ENGLISH_WORDS;

namespace {

constexpr std::uint32_t SEED_ROUNDS = 2048;

bool valid_word_count(std::size_t n) { return n >= 12 && n <= 24 && n % 3 == 0; }

SecureString join_words(const std::vector<std::string_view>& words) {
    SecureString out;
    // Starting from the word count allows for the separators. Reserving once avoids reallocations
    // that would copy the phrase between buffers.
    std::size_t total = words.size();
    for (auto w : words) total += w.size();
    out.reserve(total);
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) out.push_back(' ');
        out.append(words[i].data(), words[i].size());
    }
    return out;
}

}  // namespace

// The pieces are views into text, which must outlive them.
std::vector<std::string_view> split_words(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        if (std::size_t ws = unicode_space_length(text, i); ws > 0) {
            // Between adjacent spaces i equals start, so no empty word is added. The step is ws
            // bytes because a Unicode space can take several.
            if (i > start) words.push_back(text.substr(start, i - start));
            i += ws;
            start = i;
        } else {
            ++i;
        }
    }
    if (text.size() > start) words.push_back(text.substr(start));
    return words;
}

int word_index(std::string_view word) {
    auto it = std::lower_bound(ENGLISH_WORDS.begin(), ENGLISH_WORDS.end(), word);
    // lower_bound gives the first entry not less than the word, so equality still has to be
    // tested.
    if (it == ENGLISH_WORDS.end() || *it != word) return -1;
    return static_cast<int>(it - ENGLISH_WORDS.begin());
}

Result<SecureString> mnemonic_from_entropy(std::span<const std::uint8_t> entropy) {
    const std::size_t bits = entropy.size() * 8;
    if (bits < 128 || bits > 256 || bits % 32 != 0) return fail("entropy must be 16, 20, 24, 28 or 32 bytes");
    const std::size_t checksum_bits = bits / 32;
    const auto checksum = crypto::sha256(entropy);
    // Reads the entropy and then the checksum as one stream, highest bit first. For 16 bytes that
    // is 128 + 4 = 132 bits, or 12 words; for 32 bytes, 256 + 8 = 264 bits, or 24 words.
    auto bit_at = [&](std::size_t i) -> unsigned {
        if (i < bits) return (entropy[i / 8] >> (7 - i % 8)) & 1u;
        const std::size_t j = i - bits;
        return (checksum[j / 8] >> (7 - j % 8)) & 1u;
    };
    const std::size_t word_count = (bits + checksum_bits) / 11;
    std::vector<std::string_view> words;
    words.reserve(word_count);
    for (std::size_t w = 0; w < word_count; ++w) {
        unsigned index = 0;
        for (std::size_t b = 0; b < 11; ++b) index = index << 1 | bit_at(w * 11 + b);
        words.push_back(ENGLISH_WORDS[index]);
    }
    return join_words(words);
}

Result<SecureBytes> mnemonic_to_entropy(std::string_view phrase) {
    const auto words = split_words(phrase);
    if (!valid_word_count(words.size()))
        return fail("mnemonic has an invalid word count: " + std::to_string(words.size()) +
                    ". Word count must be 12, 15, 18, 21, or 24");
    std::vector<int> indices(words.size());
    for (std::size_t i = 0; i < words.size(); ++i) {
        indices[i] = word_index(words[i]);
        if (indices[i] < 0) return fail("mnemonic contains an unknown word (word " + std::to_string(i) + ")");
    }
    const std::size_t total_bits = words.size() * 11;
    // One bit in 33 is checksum: 12 words hold 132 bits, of which 132 * 32 / 33 = 128 are entropy.
    const std::size_t entropy_bits = total_bits * 32 / 33;
    // Rounded up to whole bytes, so 132 bits take 17.
    SecureBytes packed((total_bits + 7) / 8, 0);
    for (std::size_t i = 0; i < total_bits; ++i) {
        // Bit i belongs to word i / 11, whose highest bit comes first, hence the shift from 10
        // down to 0.
        const unsigned bit = (static_cast<unsigned>(indices[i / 11]) >> (10 - i % 11)) & 1u;
        packed[i / 8] = static_cast<std::uint8_t>(packed[i / 8] | bit << (7 - i % 8));
    }
    SecureBytes entropy(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(entropy_bits / 8));
    const auto checksum = crypto::sha256(entropy);
    // Only the bits after the entropy are compared with the hash; any padding in the last byte is
    // ignored.
    for (std::size_t i = entropy_bits; i < total_bits; ++i) {
        const std::size_t j = i - entropy_bits;
        const unsigned expected = (checksum[j / 8] >> (7 - j % 8)) & 1u;
        const unsigned actual = (packed[i / 8] >> (7 - i % 8)) & 1u;
        if (expected != actual) return fail("the mnemonic has an invalid checksum");
    }
    return entropy;
}

SecureBytes mnemonic_to_seed(std::string_view phrase, std::string_view passphrase) {
    // Rejoining with single spaces keeps extra spaces or line breaks in the typed phrase from
    // changing the seed.
    const SecureString normalized = join_words(split_words(phrase));
    SecureString salt("mnemonic");
    salt.append(passphrase.data(), passphrase.size());
    return crypto::pbkdf2_sha512(crypto::as_bytes(normalized.view()), crypto::as_bytes(salt.view()), SEED_ROUNDS, 64);
}

Result<SecureString> generate_mnemonic(std::size_t word_count) {
    if (word_count != 12 && word_count != 24) return fail("a new phrase has 12 or 24 words");
    SecureBytes entropy(word_count == 12 ? 16 : 32);
    crypto::os_random_bytes(entropy);
    return mnemonic_from_entropy(entropy);
}

Result<void> check_mnemonic(std::string_view typed) {
    auto entropy = mnemonic_to_entropy(typed);
    if (!entropy) return fail("Invalid mnemonic: " + entropy.error().message);
    return {};
}

std::array<std::size_t, 3> pick_check_positions(std::size_t word_count) {
    // At least three slots keep the final reads in bounds, but a smaller word count would yield
    // positions past the phrase.
    std::vector<std::size_t> positions(std::max<std::size_t>(word_count, 3));
    std::iota(positions.begin(), positions.end(), 0);
    // Stopping at 1 keeps the unsigned counter from wrapping. The draw includes i itself, so an
    // element may stay put, which a uniform shuffle needs.
    for (std::size_t i = positions.size() - 1; i >= 1; --i) {
        const auto j = static_cast<std::size_t>(crypto::secure_uniform_at_most(i));
        std::swap(positions[i], positions[j]);
    }
    return {positions[0], positions[1], positions[2]};
}

}  // namespace ln::bip39
