// Codecs generated from the BOLT 2, 4 and 7 tables: the BOLT 4 vectors first, then one message of
// each new kind. Every valid message must re-encode to exactly its bytes, since signatures and
// peers' state cover them, including extensions this library does not know.
#include "encoding/hex.hpp"
#include "wire/messages.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace {

using namespace ln::wire;
using Bytes = std::vector<std::uint8_t>;

Bytes unhex(const std::string& text) { return ln::hex::decode(text).value(); }
std::string hex(const Bytes& bytes) { return ln::hex::encode(bytes); }

// Returns the document by value, so a caller must hold it in a local while using references into
// it. A missing file makes parse() throw.
nlohmann::json load(const std::string& name) {
    std::ifstream in(std::string(LN_TEST_DATA_DIR) + "/" + name);
    return nlohmann::json::parse(in);
}

// Throws through value() if the bytes are not an acceptable public key, so a bad constant cannot
// slip into a message.
ln::crypto::PublicKey key(const std::string& text) {
    return ln::crypto::PublicKey::parse(unhex(text)).value();
}
// The secp256k1 generator in compressed form, used wherever a test needs some valid public key.
const std::string G = "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
// Bitcoin's mainnet genesis block hash in the byte order used on the wire, so the zeros come last.
const std::string CHAIN = "6fe28c0ab6f1b372c1a6a246ae63f74f931e8365e15a089c68d6190000000000";

// Decodes `bytes` as a message of type T and checks that it encodes back to the same bytes.
template <class T>
T round_trip(const Bytes& bytes) {
    // Fatal gtest assertions need a void function, so this one records failures with EXPECT and
    // returns a default T. The caller then carries on with an empty message and may report further
    // mismatches.
    auto decoded = decode_message(bytes);
    EXPECT_TRUE(decoded) << (decoded ? "" : decoded.error().message);
    if (!decoded) return {};
    EXPECT_TRUE(std::holds_alternative<T>(*decoded)) << "type " << message_type(*decoded);
    EXPECT_EQ(hex(encode_message(*decoded).value()), hex(bytes));
    return std::holds_alternative<T>(*decoded) ? std::get<T>(*decoded) : T{};
}

template <class Stream>
Bytes encode_stream(const Stream& stream) {
    // A failed encode is recorded, but whatever the writer holds is still returned, so a
    // comparison in the caller may fail as well.
    Writer w;
    EXPECT_TRUE(stream.encode(w));
    return w.take();
}

TEST(Bolt4Vectors, EncryptedDataStreamsKeepUnknownOddRecords) {
    // Documents are kept in locals: a loop over a member of a temporary would outlive it.
    auto route = load("bolt04-route-blinding-test.json");
    auto onion = load("bolt04-blinded-onion-message-onion-test.json");
    // Route hops go in first and onion message hops after them. The fixed indexes used below
    // depend on that order and on how many hops the first file holds.
    std::vector<std::string> streams;
    for (const auto& hop : route["generate"]["hops"]) streams.push_back(hop["encoded_tlvs"]);
    for (const auto& hop : onion["generate"]["hops"]) streams.push_back(hop["encrypted_data_tlv"]);
    for (const auto& text : streams) {
        SCOPED_TRACE(text);
        auto decoded = EncryptedDataTlv::decode(unhex(text));
        ASSERT_TRUE(decoded) << decoded.error().message;
        // Comparing with the original text proves that known and unknown records return to their
        // places with unchanged lengths.
        EXPECT_EQ(hex(encode_stream(*decoded)), text);
    }
    auto carol = EncryptedDataTlv::decode(unhex(streams[1])).value();
    EXPECT_EQ(carol.short_channel_id->short_channel_id, 1105u);
    EXPECT_EQ(carol.payment_relay->cltv_expiry_delta, 48u);
    EXPECT_EQ(carol.payment_relay->fee_proportional_millionths, 100u);
    EXPECT_EQ(carol.payment_relay->fee_base_msat, 500u);
    auto eve = EncryptedDataTlv::decode(unhex(streams[3])).value();
    // ASSERT is used here because the next line calls value() on the optional.
    ASSERT_TRUE(eve.path_id);
    EXPECT_EQ(hex(eve.path_id.value().data), "deadbeef");
    EXPECT_EQ(eve.payment_constraints->max_cltv_expiry, 747777u);
    EXPECT_EQ(eve.payment_constraints->htlc_minimum_msat, 1500u);
    // The size must be certain before element 0 is read. Type 65535 is odd, so the record is kept
    // in `unknown` and the stream is not refused.
    ASSERT_EQ(eve.unknown.size(), 1u);
    EXPECT_EQ(eve.unknown[0].type, 65535u);
    auto bob = EncryptedDataTlv::decode(unhex(streams[5])).value();
    ASSERT_EQ(bob.unknown.size(), 1u);
    EXPECT_EQ(bob.unknown[0].type, 561u);
    // The value of an unknown record is held as raw bytes, without its type and length.
    EXPECT_EQ(hex(bob.unknown[0].value), "123456");
}

TEST(Bolt4Vectors, OnionMessages) {
    auto vectors = load("bolt04-blinded-onion-message-onion-test.json");
    for (const auto& hop : vectors["decrypt"]["hops"]) {
        SCOPED_TRACE(hop["alias"].get<std::string>());
        auto message = round_trip<OnionMessage>(unhex(hop["onion_message"]));
        // 1366 bytes are a version byte, a 33-byte key, 1300 bytes of payloads and a 32-byte HMAC.
        EXPECT_EQ(message.onion_message_packet.size(), 1366u);
        // The outer message carries the packet as plain bytes, so its fields have to be decoded in
        // a second step.
        auto packet = OnionMessagePacket::decode(message.onion_message_packet);
        ASSERT_TRUE(packet) << packet.error().message;
        EXPECT_EQ(packet->version, 0);
        // The payloads have no length of their own: they are what remains once the 66 fixed bytes
        // (1 + 33 + 32) are taken away.
        EXPECT_EQ(packet->onionmsg_payloads.size(), 1366u - 66u);
        EXPECT_EQ(packet->encode().value(), message.onion_message_packet);
    }
    Bytes packet = unhex(vectors["onionmessage"]["onion_message_packet"]);
    EXPECT_TRUE(OnionMessagePacket::decode(packet));
    EXPECT_FALSE(OnionMessagePacket::decode(std::span(packet).first(65)));  // shorter than its fixed fields
}

TEST(Bolt4Vectors, OnionPacketAndHopPayloads) {
    auto vectors = load("bolt04-onion-test.json");
    Bytes onion = unhex(vectors["onion"]);
    auto packet = OnionPacket::decode(onion);
    ASSERT_TRUE(packet) << packet.error().message;
    // The key's bytes are copied into a vector because hex() accepts only that type.
    EXPECT_EQ(hex(Bytes(packet->public_key.bytes().begin(), packet->public_key.bytes().end())),
              "02eec7245d6b7d2ccb30380bfbe2a3648cd7a942653f5aa340edcea1f283686619");
    EXPECT_EQ(packet->encode().value(), onion);

    const auto& hops = vectors["generate"]["hops"];
    for (const auto& hop : hops) {
        // A hop's entry is its length, its `payload` stream and the next hop's HMAC.
        Bytes entry = unhex(hop["payload"]);
        // Adds 32 filler bytes in place of the HMAC. Their value does not matter, since this step
        // checks framing and does not verify the HMAC.
        entry.resize(entry.size() + 32, 0x5a);
        Reader r(entry);
        auto read = HopPayloads::read(r);
        ASSERT_TRUE(read) << read.error().message;
        // Being at the end shows that the read took the length, the payload and exactly 32 HMAC
        // bytes, leaving nothing for a following hop.
        EXPECT_TRUE(r.at_end());
        auto payload = Payload::decode(read->payload);
        ASSERT_TRUE(payload) << payload.error().message;
        // The entry's payload excludes the length prefix, so it compares directly with the
        // re-encoded stream.
        EXPECT_EQ(encode_stream(*payload), read->payload);
    }
    // 64 hex digits make the 32 HMAC bytes. This uses decode(), which takes the whole buffer,
    // where the loop above used read() on a Reader.
    auto entry = HopPayloads::decode(unhex(std::string(hops[0]["payload"]) + std::string(64, 'f'))).value();
    auto first = Payload::decode(entry.payload).value();
    EXPECT_EQ(first.amt_to_forward->amt_to_forward, 15000u);
    EXPECT_EQ(first.outgoing_cltv_value->outgoing_cltv_value, 1500u);
    EXPECT_EQ(first.short_channel_id->short_channel_id, 1u);
}

TEST(Bolt4Vectors, FailureMessages) {
    auto vectors = load("bolt04-onion-error-test.json");
    auto code = vectors["generate"]["failure_message"].get<std::string>();
    auto failure = decode_failure_message(unhex(code));
    ASSERT_TRUE(failure) << failure.error().message;
    EXPECT_TRUE(std::holds_alternative<failure::TemporaryNodeFailure>(*failure));
    // A failure code is a set of flag bits joined with a number, here the node flag and 2.
    EXPECT_EQ(failure_code(*failure), FAILURE_NODE | 2);
    EXPECT_EQ(hex(encode_failure_message(*failure).value()), code);
}

TEST(FailureMessages, DataFieldsAndUnknownCodes) {
    // Each case gives the complete failure message in hex and the code it must report after
    // decoding.
    struct Case {
        std::string hex;
        std::uint16_t code;
    };
    // channel_disabled with a 2-byte stand-in update, invalid_onion_payload with a 3-byte bigsize type,
    // final_incorrect_cltv_expiry (code 18, also the number of `ping`), a code this library does not
    // know, and a failure followed by a TLV stream.
    for (const auto& c : std::vector<Case>{{"1014"
                                            "0000"
                                            "0002"
                                            "abcd",
                                            0x1014},
                                           {"4016"
                                            "fd0100"
                                            "0007",
                                            0x4016},
                                           {"0012"
                                            "000002d0",
                                            18},
                                           {"7777"
                                            "0102",
                                            0x7777},
                                           {"2002"
                                            "fd01010101",
                                            0x2002}}) {
        SCOPED_TRACE(c.hex);
        // Failure codes and message types are separate number spaces: 0012 is
        // final_incorrect_cltv_expiry here but `ping` to decode_message(). Failures therefore need
        // their own decoder, and the two must not be swapped.
        auto decoded = decode_failure_message(unhex(c.hex));
        ASSERT_TRUE(decoded) << decoded.error().message;
        EXPECT_EQ(failure_code(*decoded), c.code);
        // Exact bytes are required even for the unknown code 0x7777 and for the trailing record of
        // type 257 (fd0101), so neither may be dropped.
        EXPECT_EQ(hex(encode_failure_message(*decoded).value()), c.hex);
    }
    auto disabled = std::get<failure::ChannelDisabled>(decode_failure_message(unhex("1014"
                                                                                    "0000"
                                                                                    "0002"
                                                                                    "abcd"))
                                                           .value());
    EXPECT_EQ(hex(disabled.channel_update), "abcd");
    auto payload = std::get<failure::InvalidOnionPayload>(decode_failure_message(unhex("4016"
                                                                                       "fd0100"
                                                                                       "0007"))
                                                              .value());
    // fd0100 is the three-byte BigSize form of 256, and the two bytes after it are the offset, 7.
    EXPECT_EQ(payload.type_, 256u);
    EXPECT_EQ(payload.offset, 7u);
    EXPECT_EQ(static_cast<std::uint16_t>(FailureCode::InvalidOnionBlinding),
              FAILURE_BADONION | FAILURE_PERM | 24);
    EXPECT_STREQ(failure_name(0x1007), "temporary_channel_failure");
    EXPECT_FALSE(
        decode_failure_message(unhex("1007"
                                     "0005"
                                     "00")));  // channel_update shorter than its length
}

// Builds a channel_update by hand: type 0102, a 64-byte signature of aa bytes, the chain hash,
// then the fixed fields. That is 130 bytes, or 138 with the 8-byte maximum. `after` is appended as
// it stands, which lets a test add later fields or a broken tail.
Bytes channel_update_hex(bool with_maximum, const std::string& after = "") {
    return unhex(std::string("0102") + std::string(128, 'a') + CHAIN + "0000690000010001" + "5f5e1000" +
                 "01" + "00" + "0090" + "00000000000003e8" + "000003e8" + "00000001" +
                 (with_maximum ? "0000000005f5e100" : "") + after);
}

TEST(GossipMessages, ChannelUpdateWithAndWithoutHtlcMaximum) {
    auto full = round_trip<ChannelUpdate>(channel_update_hex(true));
    EXPECT_EQ(full.short_channel_id, 0x0000690000010001u);
    EXPECT_EQ(full.cltv_expiry_delta, 144u);
    EXPECT_EQ(full.htlc_maximum_msat, 100'000'000u);
    // Older peers leave htlc_maximum_msat out (message_flags bit 0 clear): read, not refused.
    auto old = round_trip<ChannelUpdate>(channel_update_hex(false));
    // The message ends right after the fee fields, so the maximum must come back as absent and not
    // as zero.
    EXPECT_FALSE(old.htlc_maximum_msat);
    // Fields appended later are covered by the signature, so they are kept.
    auto extended = round_trip<ChannelUpdate>(channel_update_hex(true, "0102030405"));
    EXPECT_EQ(hex(extended.extension), "0102030405");
    // Two bytes remain where eight are needed. They must not be taken for an extension, since the
    // maximum comes before any extension.
    EXPECT_FALSE(decode_message(channel_update_hex(false, "0102")));  // a cut htlc_maximum_msat
    // With no maximum set, an extension byte would land where the maximum belongs and be read as
    // part of it. Encoding refuses this combination.
    old.extension = {1};
    EXPECT_FALSE(old.encode());
}

TEST(GossipMessages, QueriesAndReplies) {
    // After the chain hash come block 100, a count of 1000 and the record 01 01 03: type 1, length
    // 1, value 3.
    auto query = round_trip<QueryChannelRange>(unhex("0107" + CHAIN +
                                                     "00000064"
                                                     "000003e8"
                                                     "010103"));
    EXPECT_EQ(query.first_blocknum, 100u);
    EXPECT_EQ(query.number_of_blocks, 1000u);
    EXPECT_EQ(query.tlvs.query_option->query_option_flags, 3u);
    // Without trailing bytes the TLV stream is empty, which is valid, and the option is absent.
    EXPECT_FALSE(round_trip<QueryChannelRange>(unhex("0107" + CHAIN +
                                                     "00000064"
                                                     "000003e8"))
                     .tlvs.query_option);
    // The record announces one value byte but the message ends there.
    EXPECT_FALSE(decode_message(unhex("0107" + CHAIN +
                                      "00000064"
                                      "000003e8"
                                      "0101")));  // cut record
    // Type 2 is even and unknown to this message, so the whole message is refused, even though the
    // record is empty.
    EXPECT_FALSE(decode_message(unhex("0107" + CHAIN +
                                      "00000064"
                                      "000003e8"
                                      "0200")));  // unknown even record

    auto end = round_trip<ReplyShortChannelIdsEnd>(unhex("0106" + CHAIN + "01"));
    EXPECT_EQ(end.full_information, 1);
    EXPECT_EQ(hex(Bytes(end.chain_hash.begin(), end.chain_hash.end())), CHAIN);

    ReplyChannelRange reply;
    reply.first_blocknum = 700000;
    reply.number_of_blocks = 10;
    reply.sync_complete = 1;
    // The first byte is the encoding type, 0, followed by one 8-byte short channel id with the
    // value 1.
    reply.encoded_short_ids = {0, 0, 0, 0, 0, 0, 0, 0, 1};
    // Encoding type 0 again, then two 4-byte timestamps, 1 and 2.
    reply.tlvs.timestamps_tlv = ReplyChannelRangeTlvs::TimestampsTlv{0, {0, 0, 0, 1, 0, 0, 0, 2}};
    reply.tlvs.checksums_tlv = ReplyChannelRangeTlvs::ChecksumsTlv{{{0xdeadbeef, 7}}};
    auto bytes = reply.encode().value();
    EXPECT_EQ(round_trip<ReplyChannelRange>(bytes), reply);
    // The checksums record has the higher type, so it ends the message: type 3, length 8, then one
    // pair of 4-byte checksums. Looking at the tail avoids spelling out the rest of the message.
    EXPECT_EQ(hex(Bytes(bytes.end() - 10, bytes.end())),
              "0308"
              "deadbeef"
              "00000007");

    // The ids take three bytes, 00 01 02. The record after them has type 1 and length 2: one byte
    // of encoding type and one byte of flags.
    auto scids = round_trip<QueryShortChannelIds>(unhex("0105" + CHAIN +
                                                        "0003"
                                                        "000102"
                                                        "01020001"));
    EXPECT_EQ(scids.tlvs.query_flags->encoding_type, 0);
    EXPECT_EQ(hex(scids.tlvs.query_flags->encoded_query_flags), "01");
}

TEST(GossipMessages, AnnouncementsKeepFieldsAddedLater) {
    // The signatures are left at their defaults. Decoding accepts them, so the codec does not
    // check signatures; that has to happen elsewhere.
    ChannelAnnouncement announcement{.features = {0x01},
                                     .chain_hash = Bytes32{},
                                     .short_channel_id = 42,
                                     .node_id_1 = key(G),
                                     .node_id_2 = key(G),
                                     .bitcoin_key_1 = key(G),
                                     .bitcoin_key_2 = key(G),
                                     .extension = {0xff, 0xee}};
    auto bytes = announcement.encode().value();
    // Type, four signatures, the feature length and its one byte, chain hash, channel id, four
    // keys and the two extension bytes: 435 in all.
    EXPECT_EQ(bytes.size(), 2u + 4 * 64 + 2 + 1 + 32 + 8 + 4 * 33 + 2);
    EXPECT_EQ(round_trip<ChannelAnnouncement>(bytes), announcement);

    // The addresses stay as raw bytes: here descriptor 1, four IPv4 bytes and the port 0x2607,
    // which is 9735.
    NodeAnnouncement node{
        .features = {}, .timestamp = 1, .node_id = key(G), .addresses = {1, 127, 0, 0, 1, 0x26, 0x07}};
    EXPECT_EQ(round_trip<NodeAnnouncement>(node.encode().value()), node);
    AnnouncementSignatures signatures{.short_channel_id = 7};
    EXPECT_EQ(round_trip<AnnouncementSignatures>(signatures.encode().value()), signatures);
    // The largest 32-bit range must survive unchanged.
    GossipTimestampFilter filter{.first_timestamp = 1, .timestamp_range = 0xffffffff};
    EXPECT_EQ(round_trip<GossipTimestampFilter>(filter.encode().value()), filter);
}

TEST(ChannelMessages, UpdateAddHtlcExtensions) {
    UpdateAddHtlc add{.id = 3, .amount_msat = 1000, .cltv_expiry = 800000};
    add.onion_routing_packet.fill(0x42);
    // 2 for the type, 32 + 8 + 8 + 32 + 4 for the fields before the onion, and 1366 for the onion
    // itself. An empty TLV stream adds nothing.
    EXPECT_EQ(add.encode().value().size(), 1452u);
    // A blinded-path key makes it 1487 bytes; all of them come back.
    add.tlvs.blinded_path = UpdateAddHtlcTlvs::BlindedPath{key(G)};
    auto blinded = add.encode().value();
    // The record adds 35 bytes: one for its type, one for its length and 33 for the key.
    EXPECT_EQ(blinded.size(), 1487u);
    EXPECT_EQ(round_trip<UpdateAddHtlc>(blinded), add);
    // An unknown odd record is kept, in its place, through decoding and encoding.
    Bytes with_unknown = blinded;
    // fe00010001 is the five-byte BigSize form of 65537, followed by length 3 and the value. The
    // type is higher than that of the blinded path record, so appending keeps the stream in order.
    for (auto b : unhex("fe00010001"
                        "03"
                        "a1a2a3"))
        with_unknown.push_back(b);
    auto decoded = round_trip<UpdateAddHtlc>(with_unknown);
    ASSERT_EQ(decoded.tlvs.unknown.size(), 1u);
    EXPECT_EQ(decoded.tlvs.unknown[0].type, 65537u);
    // An unknown even one cannot be ignored.
    Bytes with_even = blinded;
    // Type 65536 with length 0. It differs from the accepted case in being even, so parity decides
    // the outcome.
    for (auto b : unhex("fe00010000"
                        "00"))
        with_even.push_back(b);
    EXPECT_FALSE(decode_message(with_even));
}

TEST(ChannelMessages, RepresentativeMessagesRoundTrip) {
    UpdateFulfillHtlc fulfill{.id = 9};
    fulfill.tlvs.attribution_data = UpdateFulfillHtlcTlvs::AttributionData{};
    // The last slot of each array is set, 19 of 20 and 209 of 210, so a codec that stops one
    // element early would lose a value and fail.
    fulfill.tlvs.attribution_data->htlc_hold_times[19] = 5;
    fulfill.tlvs.attribution_data->truncated_hmacs[209] = {1, 2, 3, 4};
    auto fulfill_bytes = fulfill.encode().value();
    // The record holds 920 bytes. That is above 252, so its length takes three bytes after the
    // one-byte type. The whole message is 998 bytes.
    EXPECT_EQ(fulfill_bytes.size(), 2u + 32 + 8 + 32 + 1 + 3 + 20 * 4 + 210 * 4);
    EXPECT_EQ(hex(Bytes(fulfill_bytes.end() - 4, fulfill_bytes.end())), "01020304");

    // The second witness is empty on purpose: it must come back as an empty entry and not
    // disappear from the list.
    TxSignatures signatures{.witnesses = {Witness{{0x30, 0x44}}, Witness{{}}}};
    signatures.tlvs.shared_input_signature = TxSignaturesTlvs::SharedInputSignature{Signature64{9}};
    TxInitRbf rbf{.locktime = 1, .feerate = 253};
    // This record has no content; its presence is the signal. It is written as 0200, type 2 and
    // length 0.
    rbf.tlvs.require_confirmed_inputs = TxInitRbfTlvs::RequireConfirmedInputs{};
    EXPECT_EQ(hex(rbf.encode().value()), "0048" + std::string(64, '0') +
                                             "00000001"
                                             "000000fd"
                                             "0200");
    // The contribution is signed, so a negative amount must survive the trip.
    SpliceInit splice{.funding_contribution_satoshis = -5000, .funding_pubkey = key(G)};
    splice.tlvs.require_confirmed_inputs = SpliceInitTlvs::RequireConfirmedInputs{};
    ChannelReestablish reestablish{.next_commitment_number = 2, .my_current_per_commitment_point = key(G)};
    reestablish.tlvs.next_funding = ChannelReestablishTlvs::NextFunding{Bytes32{7}, 1};
    ClosingComplete closing{
        .closer_scriptpubkey = {0, 20}, .closee_scriptpubkey = {0x51}, .fee_satoshis = 300};
    closing.tlvs.closer_and_closee_outputs = ClosingTlvs::CloserAndCloseeOutputs{Signature64{1}};
    // A byte beyond the known field is kept as an extension and must be written back.
    Stfu stfu{.initiator = 1, .extension = {0xaa}};

    // Opening, running and closing a channel.
    auto k = key(G);
    OpenChannel open{.chain_hash = Bytes32{1},
                     .funding_satoshis = 100'000,
                     .dust_limit_satoshis = 354,
                     .feerate_per_kw = 253,
                     .to_self_delay = 144,
                     .funding_pubkey = k,
                     .revocation_basepoint = k,
                     .payment_basepoint = k,
                     .delayed_payment_basepoint = k,
                     .htlc_basepoint = k,
                     .first_per_commitment_point = k,
                     .channel_flags = 1};
    // Present but empty is not the same as absent. The equality check below fails if the empty
    // record is lost.
    open.tlvs.upfront_shutdown_script = OpenChannelTlvs::UpfrontShutdownScript{};
    // The two bytes 10 00 are a feature bitmap with bit 12 set.
    open.tlvs.channel_type = OpenChannelTlvs::ChannelType{{0x10, 0x00}};
    AcceptChannel accept{.minimum_depth = 3,
                         .funding_pubkey = k,
                         .revocation_basepoint = k,
                         .payment_basepoint = k,
                         .delayed_payment_basepoint = k,
                         .htlc_basepoint = k,
                         .first_per_commitment_point = k};
    ChannelReady ready{.second_per_commitment_point = k};
    ready.tlvs.short_channel_id = ChannelReadyTlvs::ShortChannelId{0x0102};
    ClosingSigned closing_signed{.fee_satoshis = 500};
    closing_signed.tlvs.fee_range = ClosingSignedTlvs::FeeRange{400, 600};
    std::vector<Message> lifecycle = {
        open,
        accept,
        FundingCreated{.funding_output_index = 1, .signature = Signature64{3}},
        FundingSigned{.signature = Signature64{4}},
        ready,
        RevokeAndAck{.next_per_commitment_point = k},
        UpdateFee{.feerate_per_kw = 253},
        UpdateFailMalformedHtlc{.id = 4, .failure_code = FAILURE_BADONION | FAILURE_PERM | 5},
        Shutdown{.scriptpubkey = {0x00, 0x14, 0xaa}},
        closing_signed,
        TxAddInput{.serial_id = 2, .prevtx = {1, 2, 3}, .prevtx_vout = 1, .sequence = 0xfffffffd},
        TxAddOutput{.serial_id = 4, .sats = 1000, .script = {0x51}},
        TxComplete{},
        TxAbort{.data = {'n', 'o'}},
        SpliceLocked{.splice_txid = Bytes32{5}},
    };

    // These are the messages with TLVs, lists or extensions built above; the lifecycle messages
    // are added after them so that one loop checks both groups.
    std::vector<Message> messages = {fulfill,
                                     signatures,
                                     rbf,
                                     splice,
                                     reestablish,
                                     closing,
                                     stfu,
                                     UpdateFailHtlc{.id = 1, .reason = {1, 2, 3}},
                                     CommitmentSigned{.htlc_signature = {Signature64{1}, Signature64{2}}},
                                     StartBatch{.batch_size = 2}};
    messages.insert(messages.end(), lifecycle.begin(), lifecycle.end());
    for (const auto& message : messages) {
        // Names the message in any failure output. The lookup returns null for unknown types, so a
        // message added to this list needs a name.
        SCOPED_TRACE(message_name(message_type(message)));
        auto bytes = encode_message(message).value();
        auto decoded = decode_message(bytes);
        ASSERT_TRUE(decoded) << decoded.error().message;
        EXPECT_EQ(*decoded, message);
        // Equality of the structs alone could miss a difference in the bytes, so both are
        // compared.
        EXPECT_EQ(encode_message(*decoded).value(), bytes);
        // A proper prefix is refused or reads as something else, never as the message.
        for (std::size_t cut = 2; cut < bytes.size(); ++cut) {
            auto partial = decode_message(std::span(bytes).first(cut));
            if (partial) {
                EXPECT_NE(*partial, message) << "prefix " << cut;
            }
        }
    }
    EXPECT_STREQ(message_name(static_cast<std::uint16_t>(MessageType::ChannelReady)), "channel_ready");
    // An unknown type gives a null pointer and not an empty string, so callers must test the
    // result before printing it.
    EXPECT_EQ(message_name(0x8001), nullptr);
}

TEST(Subtypes, BlindedPathsNameTheirFirstNodeEitherWay) {
    // The first node is given as a channel and a direction: one direction byte and an 8-byte id,
    // nine bytes in all, where a key would take 33.
    BlindedPath by_channel{.first_node_id = DirectedChannel{1, 0x0102030405060708},
                           .first_path_key = key(G),
                           .path = {BlindedPathHop{key(G), {1, 2, 3}}}};
    auto bytes = by_channel.encode().value();
    EXPECT_EQ(hex(Bytes(bytes.begin(), bytes.begin() + 9)), "010102030405060708");
    EXPECT_EQ(BlindedPath::decode(bytes).value(), by_channel);
    BlindedPath by_key = by_channel;
    // Same path, with the other alternative in first_node_id. The decoder tells them apart by the
    // first byte: 0 or 1 is a direction, while a compressed key starts with 02 or 03.
    by_key.first_node_id = key(G);
    EXPECT_EQ(BlindedPath::decode(by_key.encode().value()).value(), by_key);

    bytes[0] = 4;  // neither a direction nor a point prefix
    EXPECT_FALSE(BlindedPath::decode(bytes));
    // Direction 2 would be written as 02 and then read back as the start of a key, so the encoder
    // has to refuse it.
    by_channel.first_node_id = DirectedChannel{2, 1};
    EXPECT_FALSE(by_channel.encode());

    OnionmsgTlv onion;
    // Nests the whole path inside a TLV record, so the subtype codec also runs within a record's
    // length.
    onion.reply_path = OnionmsgTlv::ReplyPath{by_key};
    onion.invoice_request = OnionmsgTlv::InvoiceRequest{{0x0a, 0x02, 0x00, 0x01}};
    auto stream = encode_stream(onion);
    auto again = OnionmsgTlv::decode(stream);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(*again, onion);
}

}  // namespace

namespace {

TEST(PeerStorageMessages, CarryAFullBackupAndRefuseOneCutShort) {
    // 65531 is the limit of 65535 less two bytes for the type and two for the blob's length. The
    // parentheses mean a count and a fill value; braces would list elements.
    const Bytes blob(65531, 0x5a);
    PeerStorage storage{.blob = blob};
    const auto bytes = storage.encode().value();
    EXPECT_EQ(bytes.size(), 65535u);  // the most a message may measure
    // Type 7, then the length fffb, which is 65531.
    EXPECT_EQ(hex(Bytes(bytes.begin(), bytes.begin() + 4)), "0007fffb");
    EXPECT_EQ(round_trip<PeerStorage>(bytes).blob, blob);

    PeerStorageRetrieval retrieval{.blob = {1, 2, 3}};
    EXPECT_EQ(hex(retrieval.encode().value()), "00090003010203");
    EXPECT_EQ(round_trip<PeerStorageRetrieval>(unhex("00090003010203")).blob, (Bytes{1, 2, 3}));
    // The length says 4 but only two bytes follow, so the message is refused and no shorter blob
    // is returned.
    EXPECT_FALSE(decode_message(unhex("000900040102")));
}

}  // namespace
