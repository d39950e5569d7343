// Our own invoices: amounts in the prefix, the encoder's checks and round trips, and the decoder's
// answers to hand-made malformed invoices that are correctly signed and checksummed.
#include "invoice/invoice.hpp"
#include "encoding/bech32.hpp"
#include "encoding/hex.hpp"
#include "invoice/groups.hpp"
#include "invoice/prefix.hpp"
#include "invoice/tags.hpp"

#include <gtest/gtest.h>

namespace {

using namespace ln;
using namespace ln::invoice;

// One fixed key signs all the invoices here, so a decoded payee can be compared with a known
// value. Prefix tests cover the amount text on its own. Encoder tests start from a small valid
// invoice and change one thing at a time. Since the encoder refuses bad input, decoder tests use a
// builder that assembles raw five-bit groups and then signs and checksums them, which lets a
// malformed field get past the outer checks.
const crypto::PrivateKey& node_key() {
    static const auto key =
        crypto::PrivateKey::from_bytes(crypto::sha256(crypto::as_bytes("node key"))).value();
    return key;
}

// The payee is left unset, so a test that compares a decoded invoice with this one must first set
// it to node_key's public key.
Invoice sample() {
    Invoice inv;
    inv.amount_msat = 1'000'000;
    inv.timestamp = 1'700'000'000;
    inv.payment_hash = crypto::sha256(crypto::as_bytes("preimage"));
    inv.payment_secret = crypto::sha256(crypto::as_bytes("secret"));
    inv.description = "Кофе";
    inv.features.set_required(Feature::PaymentSecret);
    return inv;
}

TEST(InvoicePrefix, ReadsNetworksAndAmounts) {
    struct Case {
        std::string hrp;
        Network network;
        std::optional<std::uint64_t> msat;
    };
    // One bitcoin is 100,000,000,000 msat, so 5m is 500,000,000 msat, 1n is 100 and 10p is 1.
    // lntbs and lnbcrt begin with the shorter lntb and lnbc, so the longer names must win. The
    // last amount is 21 × 10^18 pico, above the 64-bit maximum of about 18.4 × 10^18, though its
    // msat value fits.
    const Case cases[] = {
        {"lnbc", Network::Mainnet, std::nullopt},
        {"lntb", Network::Testnet, std::nullopt},
        {"lntbs", Network::Signet, std::nullopt},
        {"lnbcrt", Network::Regtest, std::nullopt},
        {"lnbcrt5m", Network::Regtest, 500'000'000},
        {"lntbs1u", Network::Signet, 100'000},
        {"lnbc1", Network::Mainnet, 100'000'000'000},
        {"lnbc1n", Network::Mainnet, 100},
        {"lnbc10p", Network::Mainnet, 1},
        {"lnbc9678785340p", Network::Mainnet, 967'878'534},
        {"lnbc21000000", Network::Mainnet, MAX_AMOUNT_MSAT},
        {"lnbc21000000000000000000p", Network::Mainnet, MAX_AMOUNT_MSAT},  // past 64 bits in pico
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hrp);
        const auto prefix = parse_prefix(c.hrp);
        ASSERT_TRUE(prefix) << prefix.error().message;
        EXPECT_EQ(prefix->network, c.network);
        EXPECT_EQ(prefix->amount_msat, c.msat);
    }
}

TEST(InvoicePrefix, RefusesBadAmountsAndPrefixes) {
    // Without a digit after the network, as in lnbcm, the whole prefix is unknown. With digits, as
    // in lnbc2500x, only the multiplier is at fault. 1p is a tenth of a msat, hence the rule that
    // pico amounts end in 0.
    const std::pair<std::string, std::string> cases[] = {
        {"bc", "must start with \"ln\""},
        {"lnxy", "unknown invoice prefix"},
        {"lnbcx1", "unknown invoice prefix"},
        {"lnbc2500x", "unknown multiplier 'x'"},
        {"lnbcm", "unknown invoice prefix"},
        {"lnbc1p", "must end in 0"},
        {"lnbcp", "unknown invoice prefix"},
        {"lnbc1.5m", "not a number"},
        {"lnbc0m", "zero"},
        {"lnbc0p", "zero"},
        {"lnbc21000001", "exceeds 21 million"},
        {"lnbc21000000001m", "exceeds 21 million"},
        {"lnbc99999999999999999999999u", "exceeds 21 million"},
    };
    for (const auto& [hrp, message] : cases) {
        SCOPED_TRACE(hrp);
        const auto prefix = parse_prefix(hrp);
        ASSERT_FALSE(prefix);
        EXPECT_NE(prefix.error().message.find(message), std::string::npos) << prefix.error().message;
    }
}

TEST(InvoicePrefix, WritesTheShortestAmount) {
    // The largest unit that divides the amount exactly is used. 250,000,000 msat is 2.5m, so it
    // becomes 2500u, and 123 msat is not a multiple of 100, so it needs 1230p. One msat below the
    // maximum also needs pico, where the number written no longer fits 64 bits.
    const std::pair<std::uint64_t, std::string> cases[] = {
        {1, "lnbc10p"},
        {100, "lnbc1n"},
        {123, "lnbc1230p"},
        {250'000'000, "lnbc2500u"},
        {2'000'000'000, "lnbc20m"},
        {100'000'000'000, "lnbc1"},
        {MAX_AMOUNT_MSAT, "lnbc21000000"},
        {MAX_AMOUNT_MSAT - 1, "lnbc20999999999999999990p"},
    };
    for (const auto& [msat, hrp] : cases) {
        EXPECT_EQ(format_prefix({Network::Mainnet, msat}), hrp);
        EXPECT_EQ(parse_prefix(hrp).value().amount_msat, msat);
    }
    EXPECT_EQ(format_prefix({Network::Regtest, std::nullopt}), "lnbcrt");
}

TEST(InvoiceEncode, EveryFieldSurvivesARoundTrip) {
    Invoice inv = sample();
    inv.network = Network::Regtest;
    inv.amount_msat = 123;  // needs the pico multiplier
    inv.metadata = std::vector<std::uint8_t>{1, 0xfa, 0xfa, 0xf0};
    inv.expiry = 86'400;
    inv.min_final_cltv_expiry = 144;
    inv.features.set_optional(Feature::BasicMpp);
    inv.features.set_optional(Feature::PaymentMetadata);
    inv.route_hints.push_back(
        {RouteHop{node_key().public_key().bytes(), 0x0102030405060708, 1000, 2500, 40}});
    inv.fallbacks.push_back({0, std::vector<std::uint8_t>(20, 0xab)});
    inv.fallbacks.push_back({17, std::vector<std::uint8_t>(20, 0xcd)});
    inv.payee_in_field = true;

    const auto text = encode(inv, node_key());
    ASSERT_TRUE(text) << text.error().message;
    // 123 msat is written as 1230p, and the 1 after it is the bech32 separator.
    EXPECT_TRUE(text->starts_with("lnbcrt1230p1"));
    inv.payee = node_key().public_key();
    const auto back = decode(*text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, inv);
    // The same, signed without an `n` field, is recovered from the signature instead.
    inv.payee_in_field = false;
    EXPECT_EQ(decode(encode(inv, node_key()).value()).value(), inv);
}

TEST(InvoiceEncode, RefusesWhatNoReaderWouldAccept) {
    // The invoice is taken by value, so the tests below can go on changing their own copy. A
    // failed ASSERT leaves only this lambda, and the remaining cases still run.
    const auto refuses = [](Invoice inv, const std::string& message) {
        const auto text = encode(inv, node_key());
        ASSERT_FALSE(text);
        EXPECT_NE(text.error().message.find(message), std::string::npos) << text.error().message;
    };
    Invoice inv = sample();
    inv.amount_msat = 0;
    refuses(inv, "amount");
    inv = sample();
    // The optional being present is what counts here, together with the description that sample()
    // set.
    inv.description_hash = crypto::Bytes32{};
    refuses(inv, "not both");
    // With both removed, the opposite rule applies: one of the two is required.
    inv.description.reset();
    inv.description_hash.reset();
    refuses(inv, "either a description");
    inv = sample();
    // 640 bytes need 1024 groups of five bits, one more than the ten-bit field length can hold.
    // 639 bytes need exactly 1023 and are accepted below.
    inv.description = std::string(640, 'a');
    refuses(inv, "longer than 639");
    inv.description = std::string(639, 'a');
    EXPECT_EQ(decode(encode(inv, node_key()).value()).value().description, inv.description);
    inv.description = "\xff\xfe";
    refuses(inv, "UTF-8");
    inv = sample();
    // The timestamp is stored in seven groups of five bits, which gives the limit of 35 bits.
    inv.timestamp = MAX_TIMESTAMP + 1;
    refuses(inv, "35 bits");
    inv = sample();
    // A hop takes 51 bytes. Twelve hops fill 980 groups, while thirteen would need 1061, past the
    // field limit of 1023.
    inv.route_hints.push_back(RouteHint(13));
    refuses(inv, "1 to 12 hops");
    inv.route_hints.back().resize(12);
    EXPECT_TRUE(encode(inv, node_key()));
}

TEST(InvoiceTimes, ExpiryCountsFromTheTimestampAndSaturates) {
    Invoice inv = sample();
    inv.expiry = 60;
    EXPECT_FALSE(inv.is_expired(inv.timestamp + 60));
    EXPECT_TRUE(inv.is_expired(inv.timestamp + 61));
    // A plain sum would wrap round to timestamp - 1 and make the invoice look expired. Saturating
    // keeps the deadline at the maximum, which no time can pass.
    inv.expiry = std::numeric_limits<std::uint64_t>::max();
    EXPECT_FALSE(inv.is_expired(std::numeric_limits<std::uint64_t>::max()));
}

//! The groups of a feature field with only `bit` set.
std::vector<std::uint8_t> feature_groups(std::size_t bit) {
    // Groups are big-endian with bit 0 in the last one, and the vector is just long enough for the
    // bit. Bit 14 gives three groups, the first holding 1 << 4, or 16.
    std::vector<std::uint8_t> out(bit / 5 + 1, 0);
    out.front() = static_cast<std::uint8_t>(1u << bit % 5);
    return out;
}

// Builds a correctly signed and checksummed invoice around arbitrary data groups, so the decoder
// can be shown each malformed field on its own.
class Crafted {
public:
    // The data part opens with the timestamp in exactly seven groups, so it has to be written
    // before any field.
    Crafted() { groups::append_uint(data_, 1'700'000'000, 7); }

    // The payload is repacked into five-bit groups, padded at the end: 32 bytes become 52 groups.
    Crafted& bytes(Tag tag, crypto::ByteView payload) {
        std::vector<std::uint8_t> g;
        groups::append_bytes(g, payload);
        return field(tag, g);
    }
    // A field is its tag, a length in two groups and then the data. The length counts groups, not
    // bytes, and stays true to g. Use raw() for a header that lies.
    Crafted& field(std::uint8_t tag, const std::vector<std::uint8_t>& g) {
        data_.push_back(tag);
        groups::append_uint(data_, g.size(), 2);
        data_.insert(data_.end(), g.begin(), g.end());
        return *this;
    }
    // Appends groups with no header of their own, for truncated fields and lengths that do not
    // match.
    Crafted& raw(std::initializer_list<std::uint8_t> g) {
        data_.insert(data_.end(), g);
        return *this;
    }
    //! The usual required fields: payment hash, secret and description.
    Crafted& required() {
        return bytes(TAG_PAYMENT_HASH, crypto::Bytes32{1})
            .bytes(TAG_PAYMENT_SECRET, crypto::Bytes32{2})
            .bytes(TAG_DESCRIPTION, crypto::as_bytes("x"));
    }
    // Signs the groups collected so far and appends the signature and recovery id, 65 bytes or 104
    // groups. An override of 0 or more replaces only the recovery id, after signing. The prefix
    // given to the digest must equal the one encoded, or the signature would not match the text.
    std::string sign(int recovery_id_override = -1) const {
        const auto [signature, recovery_id] = node_key().sign_recoverable(signing_digest("lnbc", data_));
        std::vector<std::uint8_t> raw(signature.begin(), signature.end());
        raw.push_back(
            static_cast<std::uint8_t>(recovery_id_override >= 0 ? recovery_id_override : recovery_id));
        // Working on a copy keeps the signature out of data_, so the builder can be signed again.
        auto all = data_;
        groups::append_bytes(all, raw);
        return bech32::encode("lnbc", all, bech32::Variant::Bech32);
    }

private:
    std::vector<std::uint8_t> data_;
};

TEST(InvoiceDecode, RefusesMalformedFieldsWithAClearReason) {
    // A valid key, but not the one that signs, so the field parses and only the check against the
    // signature fails.
    const auto other = crypto::PrivateKey::from_bytes(crypto::Bytes32{7}).value().public_key();
    std::vector<std::uint8_t> uncompressed(33, 0x05);  // no such point prefix
    // Each case breaks one rule. The raw expiry declares 0 × 32 + 5 groups but supplies one, and
    // two lone groups are too few for a three-group header. A 50-byte route is one byte short of a
    // hop. Thirteen groups of 31 make a 65-bit number. Feature bit 100 is even, so it is required,
    // and a reader that does not know it must refuse.
    const std::pair<std::string, std::string> cases[] = {
        {Crafted()
             .bytes(TAG_PAYMENT_HASH, crypto::Bytes32{})
             .bytes(TAG_PAYMENT_SECRET, crypto::Bytes32{})
             .bytes(TAG_DESCRIPTION, std::vector<std::uint8_t>{0xc3, 0x28})
             .sign(),
         "not valid UTF-8"},
        {Crafted().required().raw({TAG_EXPIRY, 0, 5, 1}).sign(), "runs past the end"},
        {Crafted().required().raw({0, 0}).sign(), "inside a tagged field header"},
        {Crafted().required().bytes(TAG_ROUTE, std::vector<std::uint8_t>(50, 1)).sign(),
         "whole number of hops"},
        {Crafted().required().field(TAG_EXPIRY, std::vector<std::uint8_t>(13, 31)).sign(), "too large"},
        {Crafted().required().field(TAG_FEATURES, feature_groups(100)).sign(), "unknown feature bit 100"},
        {Crafted()
             .required()
             .field(TAG_FEATURES, feature_groups(static_cast<std::size_t>(Feature::BasicMpp)))
             .sign(),
         "basic_mpp without payment_secret"},
        {Crafted().required().bytes(TAG_PAYEE, other.bytes()).sign(), "does not match the payee"},
        {Crafted().required().bytes(TAG_PAYEE, uncompressed).sign(), "not a valid public key"},
        {Crafted().required().sign(4), "recovery id above 3"},
        {Crafted()
             .bytes(TAG_PAYMENT_SECRET, crypto::Bytes32{2})
             .bytes(TAG_DESCRIPTION, crypto::as_bytes("x"))
             .sign(),
         "no payment hash"},
        {Crafted().required().bytes(TAG_DESCRIPTION_HASH, crypto::Bytes32{}).sign(), "both a description"},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(message);
        const auto decoded = decode(text);
        ASSERT_FALSE(decoded);
        EXPECT_NE(decoded.error().message.find(message), std::string::npos) << decoded.error().message;
    }
}

TEST(InvoiceDecode, ReadsLenientlyWhatWritersGetSlightlyWrong) {
    // Leading zero groups in integer fields, unknown tags, odd unknown features, a second `d`
    // field (only the first counts) and a known required feature are all read.
    auto features = feature_groups(101);
    // Bit 101 needs 21 groups, so bit 24 lies at index 21 - 4 - 1 = 16 with value 1 << 4. The
    // shift applies after the remainder.
    features[features.size() - 24 / 5 - 1] |= 1 << 24 % 5;  // route blinding, required
    const auto text = Crafted()
                          .required()
                          .field(TAG_EXPIRY, {0, 0, 1, 28})
                          .field(0, {1, 2, 3})
                          .bytes(TAG_DESCRIPTION, std::vector<std::uint8_t>{0xff})
                          .field(TAG_FEATURES, features)
                          .sign();
    const auto decoded = decode(text);
    ASSERT_TRUE(decoded) << decoded.error().message;
    // The groups 0, 0, 1, 28 read as 1 × 32 + 28 = 60.
    EXPECT_EQ(decoded->expiry, 60u);
    // The second description is the byte 0xff, which is not valid UTF-8. It is ignored, not
    // checked and refused.
    EXPECT_EQ(decoded->description, "x");
    EXPECT_TRUE(decoded->features.test(101));
    EXPECT_TRUE(decoded->features.requires_feature(Feature::RouteBlinding));
    EXPECT_EQ(decoded->payee, node_key().public_key());

    // The same text in upper case, behind a URI scheme and white space, is the same invoice.
    std::string upper = text;
    // The whole text is raised because bech32 does not allow mixed case. The cast avoids passing a
    // negative value to std::toupper.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(decode("\t LIGHTNING:" + upper + "\r\n").value(), *decoded);
}

TEST(InvoiceDecode, RefusesABech32mChecksum) {
    auto plain = bech32::decode(encode(sample(), node_key()).value(), 4096).value();
    // Prefix and data, signature included, are carried over unchanged. Only the checksum variant
    // differs, so the refusal can have no other cause.
    const auto text = bech32::encode(plain.hrp, plain.data, bech32::Variant::Bech32m);
    const auto decoded = decode(text);
    ASSERT_FALSE(decoded);
    EXPECT_NE(decoded.error().message.find("bech32m"), std::string::npos);
}

}  // namespace
