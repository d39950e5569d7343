// Every way our node takes an output after a channel ends on the chain, checked by an independent
// script interpreter (bcoin's, with the standard flags): two channel state machines in memory with
// HTLCs both ways, a commitment of each kind spent (ours, the peer's, a revoked one of the peer's,
// the peer's second stage on the revoked one) and each of our claims on it built, signed and
// verified against the output it spends. Both commitment formats. (A regtest test only because the
// interpreter comes with the regtest chain's packages.)
#include "../channel/channel_pair.hpp"
#include "../store/temp_folder.hpp"

#include "bitcoin/sighash.hpp"
#include "onchain/claim_tx.hpp"
#include "onchain/close_analysis.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <fstream>
#include <map>

namespace ln {
namespace {

using channel::Claim;
using channel::ClaimKind;
using channel::CloseKind;
using channel::CommitmentFormat;
using channel::test::ChannelPair;
using channel::test::Peer;

// The output is kept beside the transaction because a segwit signature commits to the value spent,
// so the interpreter needs the amount as well as the script.
struct Spend {
    std::string what;
    bitcoin::Transaction tx;
    bitcoin::TxOut prevout;
};

//! bcoin's verdict on input 0 of each spend: empty when valid, else the interpreter's error.
std::vector<std::string> interpreter_verdicts(const std::vector<Spend>& spends) {
    nlohmann::json items = nlohmann::json::array();
    for (const auto& s : spends)
        items.push_back({{"tx", hex::encode(s.tx.serialize())},
                         {"index", 0},
                         {"script_pubkey", hex::encode(s.prevout.script_pubkey)},
                         {"value", s.prevout.value}});
    test::TempFolder folder;
    const auto input = folder.path() / "spends.json";
    // The stream is a temporary and closes at the end of this statement, so the file is complete
    // before the interpreter starts.
    std::ofstream(input) << items.dump();
    const std::string command = "node " + std::string(LN_PROJECT_DIR) + "/tools/regtest/verify-spend.js " + input.string();
    std::string output;
    // If the command cannot be started, the output stays empty and the parsing below reports it.
    if (FILE* pipe = popen(command.c_str(), "r")) {
        // A line longer than the buffer arrives in pieces, which are joined again in the output.
        std::array<char, 4096> buffer{};
        while (std::fgets(buffer.data(), buffer.size(), pipe)) output += buffer.data();
        pclose(pipe);
    }
    // With exceptions off, text that is not JSON gives a discarded value, which is no array and so
    // ends in the failure below with the raw output shown.
    auto answers = nlohmann::json::parse(output, nullptr, false);
    std::vector<std::string> verdicts;
    // Verdicts are matched to spends by position, so a short or long answer cannot be used. The
    // empty list returned then makes callers check its size before indexing.
    if (!answers.is_array() || answers.size() != spends.size()) {
        ADD_FAILURE() << "the interpreter did not answer: " << output;
        return verdicts;
    }
    // An answer without "ok" counts as failed, and one without a reason becomes "?", so that no
    // failure can look like the empty string of a valid spend.
    for (const auto& a : answers) verdicts.push_back(a.value("ok", false) ? "" : a.value("error", std::string("?")));
    return verdicts;
}

// The wallet's part of an anchor channel's fee: an input of a made-up coin (not checked here).
Result<bitcoin::Transaction> add_made_up_fee_input(bitcoin::Transaction tx, std::uint64_t, std::size_t) {
    bitcoin::TxIn input;
    input.prevout.txid.fill(0x77);
    // Added at the end, so the claim's own input stays at index 0, the one the interpreter checks.
    tx.inputs.push_back(input);
    return tx;
}

crypto::Bytes32 preimage_of(std::uint8_t fill) {
    crypto::Bytes32 p{};
    p.fill(fill);
    return p;
}

// Each test gets a fresh channel pair and gathers its spends, which the interpreter then judges
// together in a single run.
class ClaimScripts : public ::testing::TestWithParam<CommitmentFormat> {
protected:
    void add_htlc_from(Peer& payer, std::uint8_t fill, std::uint32_t cltv) {
        const auto hash = crypto::sha256(preimage_of(fill));
        // Preimages from both payers go into one map, so either side can later claim any HTLC it
        // received.
        preimages[hash] = preimage_of(fill);
        std::vector<std::uint8_t> onion(channel::ONION_PACKET_SIZE, 0x5a);
        // 20'000'000 msat, an output of 20'000 sat.
        auto added = channel::add_htlc(payer.state, payer.ctx(), 20'000'000, hash, cltv, onion);
        ASSERT_TRUE(added) << added.error().message;
        payer.apply(std::move(added->outcome));
        // Lets the two sides finish their exchange, so that the HTLC is on both commitments before
        // the next step reads them.
        pair.settle();
    }

    std::optional<crypto::Bytes32> preimage_for(const Claim& c) const {
        if (!c.htlc) return std::nullopt;
        // An HTLC whose hash is not in the map gives nothing, the same as a claim that has no
        // HTLC.
        auto found = preimages.find(c.htlc->payment_hash);
        return found == preimages.end() ? std::nullopt : std::optional<crypto::Bytes32>(found->second);
    }

    //! Builds the transaction taking each of `close`'s claims on `parent`, as `side` would.
    void take_all(const std::string& label, const Peer& side, const channel::OnchainClose& close,
                  const bitcoin::Transaction& parent, std::multiset<ClaimKind>& kinds) {
        for (const auto& claim : close.claims) {
            kinds.insert(claim.kind);
            // The outputs are looked up in the parent by index alone, so a claim on another
            // transaction would be compared with the wrong output.
            ASSERT_EQ(claim.outpoint.txid, parent.txid());
            auto tx = onchain::build_claim_tx(side.state, side.keys, claim, destination, 2'500, preimage_for(claim),
                                              add_made_up_fee_input);
            ASSERT_TRUE(tx) << label << ": " << tx.error().message;
            // The result has two layers: an error when building fails, and an empty value when the
            // output is too small to be worth taking. None of the amounts here should be that
            // small.
            ASSERT_TRUE(tx->has_value()) << label << ": an output of " << claim.amount_sat << " sat called dust";
            const auto& out = parent.outputs.at(claim.outpoint.index);
            // The claim's amount goes into the signature, so a wrong one would also fail in the
            // interpreter; here the mistake shows nearer its cause.
            EXPECT_EQ(out.value, claim.amount_sat);
            spends.push_back({label + " claim kind " + std::to_string(static_cast<int>(claim.kind)), **tx, out});
        }
    }

    // Trouble inside the pair is reported as a failure of the test that is running.
    ChannelPair pair{[](const std::string& problem) { ADD_FAILURE() << problem; }};
    std::map<crypto::Bytes32, crypto::Bytes32> preimages;
    bitcoin::Script destination = bitcoin::p2wpkh_script(channel::test::key_of(0x55));
    std::vector<Spend> spends;
};

TEST_P(ClaimScripts, EveryClaimSpendsItsOutput) {
    const auto format = GetParam();
    pair.open(1'000'000, 300'000'000, format);
    // One HTLC each way, so each commitment has both an offered and a received one. The different
    // expiries also give them different scripts.
    add_htlc_from(pair.alice, 0x01, 600);
    add_htlc_from(pair.bob, 0x02, 610);

    // Bob's commitment as it is now; Alice will hold its secret once Bob revokes it.
    const Peer old_bob = pair.bob;
    const auto revoked_tx = onchain::signed_local_commitment(old_bob.state, old_bob.keys).value();
    // Copied before the third HTLC changes Alice's state. They play the part of the stored history
    // she needs to recognise the outputs of the old commitment.
    const auto revoked_htlcs = pair.alice.state.remote.htlcs;
    const auto revoked_number = pair.alice.state.remote.number;
    add_htlc_from(pair.alice, 0x03, 620);  // a new commitment each way: the old ones are revoked
    // Her penalties are signed with a key derived from this secret, so without it the revoked part
    // of the test could not work.
    ASSERT_TRUE(pair.alice.state.remote_secrets.lookup(channel::secret_index(revoked_number)));

    // A history that knows nothing. The present commitments are analysed from the channel state,
    // so this is enough for them.
    const auto none = [](std::uint64_t) { return std::vector<channel::Htlc>{}; };
    // Alice force-closes: her claims on her commitment, Bob's on it.
    const auto local_tx = onchain::signed_local_commitment(pair.alice.state, pair.alice.keys).value();
    auto ours = onchain::analyse_funding_spend(pair.alice.state, pair.alice.keys, local_tx, none);
    ASSERT_TRUE(ours) << ours.error().message;
    EXPECT_EQ(ours->kind, CloseKind::LocalCommitment);
    std::multiset<ClaimKind> kinds;
    take_all("our commitment", pair.alice, *ours, local_tx, kinds);
    // Alice offered two HTLCs (600 and 620), which she takes back by timeout, and received one
    // (610), which she takes with its preimage. The fourth claim is her own delayed balance.
    EXPECT_EQ(kinds, (std::multiset<ClaimKind>{ClaimKind::LocalDelayed, ClaimKind::LocalHtlcTimeout,
                                               ClaimKind::LocalHtlcTimeout, ClaimKind::LocalHtlcSuccess}));

    // The same transaction seen by Bob mirrors the kinds: Alice's two offers are his to take with
    // preimages, his own offer times out, and his balance is paid to him directly.
    auto theirs = onchain::analyse_funding_spend(pair.bob.state, pair.bob.keys, local_tx, none);
    ASSERT_TRUE(theirs) << theirs.error().message;
    EXPECT_EQ(theirs->kind, CloseKind::RemoteCommitment);
    kinds.clear();
    take_all("the peer's commitment", pair.bob, *theirs, local_tx, kinds);
    EXPECT_EQ(kinds, (std::multiset<ClaimKind>{ClaimKind::RemotePayment, ClaimKind::RemoteHtlcSuccess,
                                               ClaimKind::RemoteHtlcSuccess, ClaimKind::RemoteHtlcTimeout}));

    // Bob broadcasts his revoked commitment: Alice takes all of it.
    auto revoked = onchain::analyse_funding_spend(pair.alice.state, pair.alice.keys, revoked_tx,
                                                  [&](std::uint64_t n) {
                                                      // Answers only for the revoked number, so asking for
                                                      // the history of another commitment would find no
                                                      // HTLCs and lose claims.
                                                      return n == revoked_number ? revoked_htlcs
                                                                                 : std::vector<channel::Htlc>{};
                                                  });
    ASSERT_TRUE(revoked) << revoked.error().message;
    EXPECT_EQ(revoked->kind, CloseKind::RevokedCommitment);
    kinds.clear();
    take_all("a revoked commitment", pair.alice, *revoked, revoked_tx, kinds);
    // Only two HTLCs here, because the third was added after this commitment was signed.
    EXPECT_EQ(kinds, (std::multiset<ClaimKind>{ClaimKind::RevokedToLocal, ClaimKind::RemotePayment,
                                               ClaimKind::RevokedHtlc, ClaimKind::RevokedHtlc}));
    std::uint64_t taken = 0;
    for (const auto& c : revoked->claims) taken += c.amount_sat;
    std::uint64_t paid_out = 0;
    for (const auto& o : revoked_tx.outputs) paid_out += o.value;
    const std::uint64_t anchors = format == CommitmentFormat::Anchors ? 2 * 330 : 0;
    // Each satoshi paid out must be claimed, apart from the two anchors of 330 sat in the anchor
    // format. An output the analysis missed would make the sum too small.
    EXPECT_EQ(taken, paid_out - anchors) << "the penalty leaves an output behind";

    // ...and Bob's HTLC-timeout on it: Alice takes its output too.
    auto bobs = onchain::analyse_funding_spend(old_bob.state, old_bob.keys, revoked_tx, none);
    ASSERT_TRUE(bobs);
    // Bob's old state sees this transaction as his own commitment, so his timeout claim and
    // Alice's penalty claim compete for the same HTLC output. If he gets there first, she has to
    // follow the money into his transaction.
    for (const auto& c : bobs->claims) {
        if (c.kind != ClaimKind::LocalHtlcTimeout) continue;
        // No destination and no preimage: the output of an HTLC-timeout is fixed by the channel's
        // rules, since the peer has already signed it, and the timeout branch needs no preimage.
        auto second = onchain::build_claim_tx(old_bob.state, old_bob.keys, c, {}, 2'500, {}, add_made_up_fee_input);
        ASSERT_TRUE(second && *second) << (second ? "dust" : second.error().message);
        spends.push_back({"the peer's HTLC-timeout", **second, revoked_tx.outputs.at(c.outpoint.index)});
        // Points into the revoked close's list of claims, which must not change while this is in
        // use.
        const Claim* ours_on_it = nullptr;
        for (const auto& r : revoked->claims)
            if (r.outpoint == c.outpoint) ours_on_it = &r;
        ASSERT_NE(ours_on_it, nullptr);
        // Alice works from her claim on the output together with the transaction that spent it,
        // and gets a new claim on that transaction's output. Exactly one must come back: the added
        // fee input and its coin are not hers to take.
        auto stages = onchain::second_stage_claims(pair.alice.state, pair.alice.keys, *revoked, *ours_on_it, **second);
        ASSERT_EQ(stages.size(), 1u) << "the second stage of a revoked commitment was not recognised alone";
        const Claim& stage = stages[0];
        EXPECT_EQ(stage.kind, ClaimKind::RevokedSecondStage);
        auto penalty = onchain::build_claim_tx(pair.alice.state, pair.alice.keys, stage, destination, 2'500, {},
                                               add_made_up_fee_input);
        ASSERT_TRUE(penalty && *penalty);
        // The penalty spends the second transaction and not the commitment, so the output to
        // verify against comes from there.
        spends.push_back({"a revoked second stage", **penalty, (*second)->outputs.at(stage.outpoint.index)});
    }

    // The other format has no anchor outputs for a child to spend.
    if (format == CommitmentFormat::Anchors) {
        auto child = onchain::build_anchor_child(pair.alice.state, pair.alice.keys, local_tx, 10'000,
                                                 [](bitcoin::Transaction tx, std::uint64_t) {
                                                     // An output of the wallet's own beside its input, so
                                                     // the child has somewhere to pay.
                                                     tx.outputs.push_back({1'000, bitcoin::p2wpkh_script(
                                                                                      channel::test::key_of(0x56))});
                                                     // The two zeros fill parameters that the helper
                                                     // ignores.
                                                     return add_made_up_fee_input(std::move(tx), 0, 0);
                                                 });
        ASSERT_TRUE(child) << child.error().message;
        // The output is looked up through the child's first input, so the test need not know which
        // of the commitment's outputs is our anchor.
        spends.push_back({"our anchor's child", *child, local_tx.outputs.at(child->inputs[0].prevout.index)});
    }

    // All spends go to the interpreter in one run, and each keeps its label to name the claim if
    // it fails.
    const auto verdicts = interpreter_verdicts(spends);
    ASSERT_EQ(verdicts.size(), spends.size());
    for (std::size_t i = 0; i < spends.size(); ++i) EXPECT_EQ(verdicts[i], "") << spends[i].what;
}

INSTANTIATE_TEST_SUITE_P(BothFormats, ClaimScripts,
                         ::testing::Values(CommitmentFormat::StaticRemoteKey, CommitmentFormat::Anchors),
                         [](const auto& info) {
                             // The names become part of the test names, so they must be unique and
                             // hold only letters, digits or underscores.
                             return info.param == CommitmentFormat::Anchors ? std::string("Anchors")
                                                                            : std::string("StaticRemoteKey");
                         });

TEST(ClaimScriptsOracle, RefusesABrokenSpend) {
    // The oracle itself: a P2WPKH spend signed by the wrong key does not pass.
    bitcoin::Transaction tx;
    // The spent coin does not exist on any chain; the interpreter judges only from the script and
    // value handed to it.
    bitcoin::TxIn in;
    in.prevout.txid.fill(0x21);
    tx.inputs.push_back(in);
    tx.outputs.push_back({1'000, bitcoin::p2wpkh_script(channel::test::key_of(0x31))});
    const auto wrong = crypto::PrivateKey::from_bytes(std::vector<std::uint8_t>(32, 0x32)).value();
    // Signing succeeds although the key is not the one the output pays to. The value of 2'000
    // matches the output below, so the wrong key is the only fault left to find.
    ASSERT_TRUE(bitcoin::sign_p2wpkh_input(tx, 0, wrong, 2'000));
    const bitcoin::TxOut prevout{2'000, bitcoin::p2wpkh_script(channel::test::key_of(0x31))};
    const auto verdicts = interpreter_verdicts({{"wrong key", tx, prevout}});
    ASSERT_EQ(verdicts.size(), 1u);
    // An interpreter that accepted everything would let the tests above pass without proving
    // anything, and this is where that would show.
    EXPECT_NE(verdicts[0], "");
}

}  // namespace
}  // namespace ln
