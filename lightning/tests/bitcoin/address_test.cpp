/*
 * Tests address parsing and writing against a vector file, a table of known texts and a list of
 * malformed inputs. Vector rows are loaded as lists of fields whose first field names the kind of
 * row, and each vector test picks out its own kinds. Valid addresses are checked in both
 * directions, text to script and script to text, while bad ones are compared with their error
 * text. The last test checks the bytes that ScriptBuilder emits for numbers and pushes.
 */
#include "bitcoin/address.hpp"
#include "encoding/base58.hpp"
#include "encoding/bech32.hpp"
#include "encoding/hex.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "../encoding/error_text.hpp"

namespace {

using namespace ln::bitcoin;
using ln::Network;
using ln::test::error_text;

// Undoes the \xHH escapes of the vector file.
std::string unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Needs the backslash, the x and two more characters; a shorter tail is copied as it
        // stands. The digits must be hexadecimal, as std::stoi throws if it can convert nothing.
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
            out.push_back(static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16)));
            // Together with the loop's own step this passes the four characters of the escape, so
            // "a\x7fb" becomes three bytes.
            i += 3;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::vector<std::vector<std::string>> load_segwit_vectors() {
    std::ifstream in(std::string(LN_TEST_DATA_DIR) + "/segwit-vectors.txt");
    std::vector<std::vector<std::string>> rows;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> fields;
        std::istringstream split(line);
        // Split on tabs before unescaping, so a tab or other control byte written as an escape
        // stays inside its field.
        for (std::string field; std::getline(split, field, '\t');) fields.push_back(unescape(field));
        rows.push_back(fields);
    }
    return rows;
}

TEST(Bech32Vectors, ChecksumListsOfBip173AndBip350) {
    int checked = 0;
    for (const auto& row : load_segwit_vectors()) {
        if (row[0] != "checksum") continue;
        ++checked;
        // The second field holds the variant, with a leading '!' when the string must not be valid
        // under it. Testing the suffix works with or without that mark, and "bech32" does not end
        // with "bech32m".
        const bool valid = row[1][0] != '!';
        const auto variant = row[1].ends_with("bech32m") ? ln::bech32::Variant::Bech32m : ln::bech32::Variant::Bech32;
        const auto decoded = ln::bech32::decode(row[2]);
        if (valid) {
            ASSERT_TRUE(decoded) << row[2] << ": " << decoded.error().message;
            EXPECT_EQ(decoded->variant, variant) << row[2];
        } else {
            // Invalid for this variant: either undecodable or decodable only as the other one.
            EXPECT_TRUE(!decoded || decoded->variant != variant) << row[2] << " (" << row[3] << ")";
        }
    }
    // Guards against a vector file that is missing or cut short, where the loop would otherwise
    // check too little and still pass.
    EXPECT_EQ(checked, 40);
}

TEST(AddressVectors, SegwitListsOfBip173AndBip350) {
    for (const auto& row : load_segwit_vectors()) {
        if (row[0] == "address") {
            // No network is passed, so mainnet and test addresses are both accepted and the result
            // tells which one it was.
            const auto address = parse_address(row[1]);
            ASSERT_TRUE(address) << row[1] << ": " << address.error().message;
            EXPECT_EQ(ln::hex::encode(address->script_pubkey), row[2]) << row[1];
            // Writing it back gives the lower-case form of the same text.
            const Network network = address->mainnet ? Network::Mainnet : Network::Testnet;
            // Bech32 text may be all upper case, but the encoder writes lower case, so the
            // expected text is lowered before comparing. The cast to unsigned char is needed
            // because std::tolower is undefined for negative values.
            std::string lower = row[1];
            for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            EXPECT_EQ(address_from_script(address->script_pubkey, network).value(), lower);
        } else if (row[0] == "bad-address") {
            const auto address = parse_address(row[1]);
            EXPECT_FALSE(address) << row[1] << " (" << row[2] << ")";
            // Each refusal, whatever its cause, has to carry the same leading words.
            EXPECT_TRUE(error_text(address).starts_with("invalid address: ")) << error_text(address);
        }
    }
}

// One key hash, script hash and output key written for every type and network; the texts were
// produced by Electrum's own encoders.
struct TableRow {
    Network network;
    ScriptType type;
    const char* text;
};
// Signet rows repeat the testnet texts because the two networks share every prefix. Regtest shares
// their base58 forms too and differs only in the bcrt prefix of its segwit addresses.
const TableRow TABLE[] = {
    {Network::Mainnet, ScriptType::P2pkh, "1BgGZ9tcN4rm9KBzDn7KprQz87SZ26SAMH"},
    {Network::Mainnet, ScriptType::P2sh, "3CNHUhP3uyB9EUtRLsmvFUmvGdjGdkTxJw"},
    {Network::Mainnet, ScriptType::P2wpkh, "bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t4"},
    {Network::Mainnet, ScriptType::P2wsh, "bc1qrp33g0q5c5txsp9arysrx4k6zdkfs4nce4xj0gdcccefvpysxf3qccfmv3"},
    {Network::Mainnet, ScriptType::P2tr, "bc1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vqzk5jj0"},
    {Network::Testnet, ScriptType::P2pkh, "mrCDrCybB6J1vRfbwM5hemdJz73FwDBC8r"},
    {Network::Testnet, ScriptType::P2sh, "2N3vVYSK5XRgVSGWy21PnsRmBUywSQNdCsf"},
    {Network::Testnet, ScriptType::P2wpkh, "tb1qw508d6qejxtdg4y5r3zarvary0c5xw7kxpjzsx"},
    {Network::Testnet, ScriptType::P2wsh, "tb1qrp33g0q5c5txsp9arysrx4k6zdkfs4nce4xj0gdcccefvpysxf3q0sl5k7"},
    {Network::Testnet, ScriptType::P2tr, "tb1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vq47zagq"},
    {Network::Signet, ScriptType::P2pkh, "mrCDrCybB6J1vRfbwM5hemdJz73FwDBC8r"},
    {Network::Signet, ScriptType::P2sh, "2N3vVYSK5XRgVSGWy21PnsRmBUywSQNdCsf"},
    {Network::Signet, ScriptType::P2wpkh, "tb1qw508d6qejxtdg4y5r3zarvary0c5xw7kxpjzsx"},
    {Network::Signet, ScriptType::P2wsh, "tb1qrp33g0q5c5txsp9arysrx4k6zdkfs4nce4xj0gdcccefvpysxf3q0sl5k7"},
    {Network::Signet, ScriptType::P2tr, "tb1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vq47zagq"},
    {Network::Regtest, ScriptType::P2pkh, "mrCDrCybB6J1vRfbwM5hemdJz73FwDBC8r"},
    {Network::Regtest, ScriptType::P2sh, "2N3vVYSK5XRgVSGWy21PnsRmBUywSQNdCsf"},
    {Network::Regtest, ScriptType::P2wpkh, "bcrt1qw508d6qejxtdg4y5r3zarvary0c5xw7kygt080"},
    {Network::Regtest, ScriptType::P2wsh, "bcrt1qrp33g0q5c5txsp9arysrx4k6zdkfs4nce4xj0gdcccefvpysxf3qzf4jry"},
    {Network::Regtest, ScriptType::P2tr, "bcrt1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vqc8gma6"},
};

// Builds the script that each table row stands for. The same 20 bytes serve as key hash and script
// hash, so those rows differ only in script form and address prefix.
Script script_for(ScriptType type) {
    const auto h20 = ln::hex::decode("751e76e8199196d454941c45d1b3a323f1433bd6").value();
    const auto h32 = ln::hex::decode("1863143c14c5166804bd19203356da136c985678cd4d27a1b8c6329604903262").value();
    const auto x32 = ln::hex::decode("79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798").value();
    Hash160 hash{};
    ln::crypto::Bytes32 wide{}, key{};
    // The decoded vectors are exactly 20 and 32 bytes long, so each copy fills its fixed-size
    // array without running past it.
    std::copy(h20.begin(), h20.end(), hash.begin());
    std::copy(h32.begin(), h32.end(), wide.begin());
    std::copy(x32.begin(), x32.end(), key.begin());
    switch (type) {
        case ScriptType::P2pkh: return p2pkh_script(hash);
        case ScriptType::P2sh: return p2sh_script(hash);
        case ScriptType::P2wpkh: return p2wpkh_script(hash);
        case ScriptType::P2wsh: return p2wsh_script(wide);
        case ScriptType::P2tr: return p2tr_script(key);
        // A type without a case gives an empty script, and the comparisons in the table test then
        // fail for that row.
        default: return {};
    }
}

TEST(Address, TableAcrossTypesAndNetworks) {
    for (const auto& row : TABLE) {
        // Adds the address text to any failure below, since the row number is not shown otherwise.
        SCOPED_TRACE(row.text);
        const auto script = script_for(row.type);
        EXPECT_EQ(classify(script), row.type);
        EXPECT_EQ(address_from_script(script, row.network).value(), row.text);
        // Parsing with the row's own network proves that a shared text is accepted by each network
        // that uses it: the same tb1 address passes for testnet and for signet.
        const auto parsed = parse_address(row.text, row.network).value();
        EXPECT_EQ(parsed.script_pubkey, script);
        EXPECT_EQ(parsed.type, row.type);
    }
}

TEST(Address, WrongNetworkIsNamed) {
    // The message can name only what the text reveals. A tb1 prefix leaves testnet or signet, a
    // base58 test address leaves regtest open as well, and bcrt1 means regtest alone.
    EXPECT_EQ(error_text(parse_address("bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t4", Network::Testnet)),
              "address is for a different network: it is a mainnet address but the wallet is on testnet");
    EXPECT_EQ(error_text(parse_address("tb1qw508d6qejxtdg4y5r3zarvary0c5xw7kxpjzsx", Network::Regtest)),
              "address is for a different network: it is a testnet or signet address but the wallet is on regtest");
    EXPECT_EQ(error_text(parse_address("mrCDrCybB6J1vRfbwM5hemdJz73FwDBC8r", Network::Mainnet)),
              "address is for a different network: it is a testnet, signet or regtest address but the wallet "
              "is on mainnet");
    EXPECT_EQ(error_text(parse_address("bcrt1qw508d6qejxtdg4y5r3zarvary0c5xw7kygt080", Network::Mainnet)),
              "address is for a different network: it is a regtest address but the wallet is on mainnet");
}

TEST(Address, ErrorsSayWhatIsWrong) {
    struct Case {
        const char* text;
        const char* error;
    };
    // Whole messages are compared, so rewording one in the parser means changing it here. The
    // cases also fix which check speaks: with a leading space the text is no longer taken for
    // bech32, and the complaint is about base58.
    const Case cases[] = {
        {"", "invalid address: empty text"},
        {" bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t4", "invalid address: invalid base58 character ' ' at position 0"},
        {"bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t5", "invalid address: invalid bech32 checksum"},
        {"tc1qw508d6qejxtdg4y5r3zarvary0c5xw7kg3g4ty", "invalid address: unknown prefix \"tc\""},
        {"bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kemeawh",
         "invalid address: witness version 0 must use a bech32 checksum, not bech32m"},
        {"bc1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vqh2y7hd",
         "invalid address: witness version 1 and later must use a bech32m checksum, not bech32"},
        {"BC1QR508D6QEJXTDG4Y5R3ZARVARYV98GJ9P", "invalid address: version 0 witness program must be 20 or 32 bytes"},
        {"bc1pw5dgrnzv", "invalid address: witness program must be 2 to 40 bytes"},
        {"bc1gmk9yu", "invalid address: no witness version"},
        {"1BgGZ9tcN4rm9KBzDn7KprQz87SZ26SAMh", "invalid address: invalid base58check checksum"},
        // Version byte 0x30 (a Litecoin P2PKH address) with a correct checksum.
        {"LVg2kJoFNg45Nbpy53h7Fe1wKyeXVRhMH9", "invalid address: unknown version byte 48"},
        {"hello world", "invalid address: invalid base58 character 'l' at position 2"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_text(parse_address(c.text)), c.error) << c.text;

    // A correct checksum over 20 bytes instead of 21.
    const auto short_payload = ln::base58::encode_check(std::vector<std::uint8_t>(20, 0));
    // encode_check adds a matching checksum, so the parser gets past that test and reaches the
    // length check. A base58 address needs one version byte and a 20-byte hash.
    EXPECT_EQ(error_text(parse_address(short_payload)), "invalid address: wrong length for a base58 address");
}

TEST(Address, ScriptsWithoutAddressAndBuilderPushes) {
    // OP_RETURN followed by a push of one byte, a form that none of the address types covers.
    const Script op_return{0x6a, 0x01, 0x00};
    EXPECT_EQ(classify(op_return), ScriptType::NonStandard);
    EXPECT_EQ(error_text(address_from_script(op_return, Network::Mainnet)), "script has no address form");

    ScriptBuilder b;
    // Expected bytes in order: 0 is 00, -1 is 4f and 16 is 60, single opcodes; 17 is pushed as 01
    // 11. For -128 the magnitude 0x80 already uses the sign bit, so a second byte carries the
    // sign: 02 80 80. 255 needs a zero byte to stay positive: 02 ff 00. The empty push is 00.
    // Direct pushes end at 75 bytes, so 76 takes the prefix 4c and the length 4c, then the first
    // data byte 01 ends the 30 digits compared.
    b.number(0).number(-1).number(16).number(17).number(-128).number(255).push({}).push(std::vector<std::uint8_t>(76, 1));
    EXPECT_EQ(ln::hex::encode(b.script()).substr(0, 30), "004f60011102808002ff00004c4c01");
}

}  // namespace
