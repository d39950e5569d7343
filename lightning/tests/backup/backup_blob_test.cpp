/*
 * Tests the backup blob from key derivation to the sealed bytes, and the record codec beneath it.
 * Small helpers build keys and channels from a phrase or a fill byte, so two calls with the same
 * arguments give equal values that can be compared whole. The blob tests seal a record, then open
 * it intact, altered or under another key; the codec tests skip the encryption and change fields
 * or single bytes to reach one check at a time.
 */
#include "backup/backup_blob.hpp"

#include "bitcoin/bip39.hpp"
#include "encoding/hex.hpp"

#include <gtest/gtest.h>

namespace {

using namespace ln;
using namespace ln::backup;

// Calls value() directly because the phrases are fixed inputs that are expected to work; a failure
// here is a broken setup and not a result under test.
bip32::ExtendedPrivateKey master_of(std::string_view phrase) {
    return bip32::ExtendedPrivateKey::from_seed(bip39::mnemonic_to_seed(phrase, "")).value();
}

const char* const PHRASE = "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";
const char* const OTHER_PHRASE = "legal winner thank year wave sausage worth useful legal winner thank yellow";

BackupKey key_of(std::string_view phrase, Network network = Network::Regtest) {
    return BackupKey::from_master(master_of(phrase), network).value();
}

// The fill byte repeated 32 times is the private key, so it has to be from 1 to 254: all zeros,
// and all 0xff bytes, lie outside the range of valid secp256k1 keys.
crypto::PublicKey node(std::uint8_t fill) {
    return crypto::PrivateKey::from_bytes(std::vector<std::uint8_t>(32, fill)).value().public_key();
}

// Derives nearly every field from the fill byte, so channels with different fills differ in peer,
// outpoint and ids. An even fill makes us the funder, which gives two_channels one channel of each
// kind.
BackupChannel channel_with(std::uint8_t fill, std::uint32_t vout, channel::CommitmentFormat format) {
    BackupChannel c;
    c.peer = node(fill);
    // One IPv4 and one bracketed IPv6 address, 14 and 11 characters long; the offset sum in the
    // codec test counts on these lengths.
    c.peer_addresses = {"127.0.0.1:9735", "[::1]:19735"};
    c.funding_outpoint.txid.fill(fill);
    c.funding_outpoint.index = vout;
    // Must be computed after the outpoint is filled in, as decode_record refuses a channel id that
    // does not match its outpoint.
    c.channel_id = channel::channel_id_from_outpoint(c.funding_outpoint);
    c.user_channel_id.fill(static_cast<std::uint8_t>(fill + 1));
    c.funding_sat = 250'000;
    c.format = format;
    c.key_index = fill;
    c.is_funder = fill % 2 == 0;
    return c;
}

BackupRecord two_channels() {
    return {7, {channel_with(1, 0, channel::CommitmentFormat::StaticRemoteKey),
                channel_with(2, 3, channel::CommitmentFormat::Anchors)}};
}

TEST(BackupBlob, SealedRecordOpensUnderTheSamePhraseAndAlwaysMeasuresTheFullSize) {
    const auto key = key_of(PHRASE);
    // An empty record and a filled one must give blobs of equal size, so the length does not show
    // how many channels there are.
    for (const BackupRecord& record : {BackupRecord{}, two_channels()}) {
        auto blob = seal_backup(key, record).value();
        EXPECT_EQ(blob.size(), BLOB_SIZE);
        // The key is derived again from the phrase instead of reusing the first one, as happens
        // when a wallet is restored from its words.
        auto opened = open_backup(key_of(PHRASE), blob);
        ASSERT_TRUE(opened) << opened.error().message;
        EXPECT_EQ(*opened, record);
    }
    // A fresh nonce each time: a peer cannot tell an unchanged record from a new one by its bytes.
    EXPECT_NE(seal_backup(key, two_channels()).value(), seal_backup(key, two_channels()).value());
}

TEST(BackupBlob, KeyIsTheWalletsOwnForEachNetwork) {
    // Stored copies depend on this derivation: a change here strands every backup our peers hold.
    // Worked out apart from this code: BIP 32 m/9735'/1'/2' of the phrase, its key through
    // HKDF-SHA256 (empty salt, info "korvalt peer storage backup key").
    EXPECT_EQ(hex::encode(key_of(PHRASE).bytes()), "cd411e6f3d961d1dae7352bc19c42d759c671ea273eb72c71eca24b9747afc21");
    EXPECT_NE(key_of(PHRASE).bytes(), key_of(OTHER_PHRASE).bytes());
    EXPECT_NE(key_of(PHRASE, Network::Mainnet).bytes(), key_of(PHRASE, Network::Testnet).bytes());
    // Testnet and regtest share the coin type 1' in the derivation path, so they share a key,
    // unlike mainnet.
    EXPECT_EQ(key_of(PHRASE, Network::Testnet).bytes(), key_of(PHRASE, Network::Regtest).bytes());
}

TEST(BackupBlob, RefusesWhatIsNotAnIntactCopyOfOurs) {
    const auto key = key_of(PHRASE);
    const auto blob = seal_backup(key, two_channels()).value();
    // Toggles the lowest bit of one byte in a fresh copy, so each case differs from the good blob
    // in a single place.
    const auto flipped = [&](std::size_t at) {
        auto copy = blob;
        copy[at] ^= 0x01;
        return copy;
    };
    // Length faults come first, then a changed format byte at offset 0, then changes that only
    // authentication can notice. Two channels encode to 328 bytes, so the byte 100 from the end is
    // well inside the padding, which shows that the padding is authenticated too.
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        BlobFault fault;
    } cases[] = {
        {"empty", {}, BlobFault::WrongSize},
        {"cut short", std::vector<std::uint8_t>(blob.begin(), blob.end() - 1), BlobFault::WrongSize},
        {"one byte longer", [&] { auto c = blob; c.push_back(0); return c; }(), BlobFault::WrongSize},
        {"another format", flipped(0), BlobFault::UnknownFormat},
        {"altered nonce", flipped(1), BlobFault::NotAuthentic},
        {"altered record", flipped(20), BlobFault::NotAuthentic},
        {"altered padding", flipped(BLOB_SIZE - 100), BlobFault::NotAuthentic},
        {"altered tag", flipped(BLOB_SIZE - 1), BlobFault::NotAuthentic},
        {"another phrase's", seal_backup(key_of(OTHER_PHRASE), two_channels()).value(), BlobFault::NotAuthentic},
        {"another network's", seal_backup(key_of(PHRASE, Network::Mainnet), two_channels()).value(),
         BlobFault::NotAuthentic},
    };
    for (const auto& c : cases) {
        auto opened = open_backup(key, c.bytes);
        ASSERT_FALSE(opened) << c.what;
        EXPECT_EQ(opened.error().fault, c.fault) << c.what << ": " << opened.error().message;
    }
}

TEST(BackupBlob, RanksAReturnedCopyAgainstOurs) {
    const auto ours = two_channels();
    // Ranking follows the sequence number first: 6 against our 7 is older and 8 is newer. The last
    // copy keeps 7 but has one channel fewer, and equal numbers with different contents are a
    // conflict.
    auto older = ours;
    older.sequence -= 1;
    older.channels.pop_back();
    auto newer = ours;
    newer.sequence += 1;
    auto conflicting = ours;
    conflicting.channels.pop_back();
    EXPECT_EQ(rank_copy(ours, ours), CopyRank::Current);
    EXPECT_EQ(rank_copy(ours, older), CopyRank::Older);
    EXPECT_EQ(rank_copy(ours, newer), CopyRank::Newer);
    EXPECT_EQ(rank_copy(ours, conflicting), CopyRank::Conflicting);
}

TEST(BackupBlob, HoldsSeveralHundredChannelsAndRefusesMore) {
    // 150 bytes a channel with one IPv4 address, after the record's 10: 436 fit in the 65 498 left.
    const auto record_of = [](std::uint32_t count) {
        BackupRecord record;
        for (std::uint32_t i = 0; i < count; ++i) {
            // Fill bytes repeat after 200 channels, but the output index i does not: channels 0
            // and 200 share a txid and still have different outpoints, so none counts as listed
            // twice.
            auto c = channel_with(static_cast<std::uint8_t>(1 + i % 200), i, channel::CommitmentFormat::Anchors);
            c.peer_addresses = {"203.0.113.10:9735"};
            c.key_index = i;
            record.channels.push_back(c);
        }
        return record;
    };
    const auto key = key_of(PHRASE);
    // 436 channels take 65 400 bytes and fit; one more needs 65 550 and does not.
    auto largest = seal_backup(key, record_of(436));
    ASSERT_TRUE(largest) << largest.error().message;
    EXPECT_EQ(open_backup(key, *largest).value(), record_of(436));
    auto too_many = seal_backup(key, record_of(437));
    ASSERT_FALSE(too_many);
    EXPECT_NE(too_many.error().message.find("does not fit"), std::string::npos);
}

TEST(BackupRecordCodec, ReadsBackWhatItWritesAndNoPrefixOfIt) {
    const auto bytes = encode_record(two_channels()).value();
    EXPECT_EQ(decode_record(bytes).value(), two_channels());
    // Every shorter length is tried, from empty to one byte missing, so a cut at a field boundary
    // is refused as surely as one inside a field.
    for (std::size_t cut = 0; cut < bytes.size(); ++cut)
        EXPECT_FALSE(decode_record(std::span(bytes).first(cut))) << "cut at " << cut;
}

TEST(BackupRecordCodec, RefusesRecordsThatCannotBeOurs) {
    struct Case {
        const char* what;
        std::function<void(BackupRecord&)> change;
        const char* error;
    } cases[] = {
        {"channel id of another outpoint", [](BackupRecord& r) { r.channels[0].channel_id[0] ^= 1; },
         "not its funding outpoint's"},
        {"a channel listed twice", [](BackupRecord& r) { r.channels[1] = r.channels[0]; }, "twice"},
        {"an address without a port", [](BackupRecord& r) { r.channels[0].peer_addresses[0] = "127.0.0.1"; },
         "unreadable peer address"},
        {"an address in a non-canonical form", [](BackupRecord& r) { r.channels[0].peer_addresses[0] = " 127.0.0.1:1"; },
         "unreadable peer address"},
        {"a key index past the hardened range", [](BackupRecord& r) { r.channels[0].key_index = 0x80000000; },
         "key index out of range"},
        {"no funding", [](BackupRecord& r) { r.channels[0].funding_sat = 0; }, "funding amount out of range"},
        {"more than all bitcoin", [](BackupRecord& r) { r.channels[0].funding_sat = bitcoin::MAX_MONEY + 1; },
         "funding amount out of range"},
    };
    for (const auto& c : cases) {
        auto record = two_channels();
        c.change(record);
        // Encoding must succeed for each changed record, since value() is taken from it; the
        // refusal therefore comes from decode_record.
        auto decoded = decode_record(encode_record(record).value());
        ASSERT_FALSE(decoded) << c.what;
        EXPECT_NE(decoded.error().message.find(c.error), std::string::npos) << c.what << ": " << decoded.error().message;
    }

    auto bytes = encode_record(two_channels()).value();
    auto trailing = bytes;
    trailing.push_back(0);
    EXPECT_FALSE(decode_record(trailing));
    // The first channel's format byte sits before its key index (4 bytes) and flags (1 byte).
    const std::size_t first_channel_end = 8 + 2 + 33 + 1 + 2 * 1 + 14 + 11 + 32 + 16 + 32 + 4 + 8 + 1 + 4 + 1;
    auto unknown_format = bytes;
    unknown_format[first_channel_end - 6] = 2;
    EXPECT_NE(decode_record(unknown_format).error().message.find("unknown commitment format"), std::string::npos);
    auto unknown_flag = bytes;
    // Sets the top bit and leaves the others alone, so the unknown flag is the sole difference.
    unknown_flag[first_channel_end - 1] |= 0x80;
    EXPECT_NE(decode_record(unknown_flag).error().message.find("unknown channel flags"), std::string::npos);

    auto too_many = two_channels();
    // Unlike the cases above, the address limit is enforced while encoding, so no bytes are
    // produced to decode.
    too_many.channels[0].peer_addresses.assign(MAX_PEER_ADDRESSES + 1, "127.0.0.1:9735");
    EXPECT_FALSE(encode_record(too_many));
}

}  // namespace
