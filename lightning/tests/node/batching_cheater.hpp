// A cheating peer for the penalty tests, made from an old copy of a node's store and the node's
// phrase: it holds the commitment that store still calls its latest (revoked since) with the
// other side's signatures, and spends that commitment's HTLC outputs the way an anchor channel
// lets a cheater: the presigned HTLC-success transactions (the other side signed each with
// SIGHASH_SINGLE|ANYONECANPAY) side by side in ONE transaction, with a coin of its own paying the
// fee and its change back to it. Only the library's pure builders and signers are used; the
// node's code is not involved.
#pragma once

#include "bitcoin/address.hpp"
#include "bitcoin/bip32.hpp"
#include "bitcoin/bip39.hpp"
#include "bitcoin/script.hpp"
#include "bitcoin/sighash.hpp"
#include "channel/channel_keys.hpp"
#include "channel/commitments.hpp"
#include "channel/htlc_tx.hpp"
#include "channel/keys.hpp"
#include "channel/state_codec.hpp"
#include "channel/tx_signatures.hpp"
#include "chain/http_client.hpp"
#include "encoding/hex.hpp"
#include "onchain/claim_tx.hpp"
#include "store/node_store.hpp"

#include "../chain/regtest_chain.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>

namespace ln::test {

//! A coin of the cheater's own (a P2WPKH output of `key`).
struct CheatersCoin {
    crypto::PrivateKey key;
    bitcoin::OutPoint outpoint;
    std::uint64_t value = 0;
};

class BatchingCheater {
public:
    //! The only channel of the store in `store_dir` (a copy), with the keys `mnemonic` gives it.
    BatchingCheater(const std::filesystem::path& store_dir, const std::string& mnemonic)
        : state_(load_state(store_dir)), keys_(load_keys(mnemonic, key_index_)) {}

    const channel::ChannelState& state() const { return state_; }

    //! The stored commitment, signed by both sides: what the cheater broadcasts.
    bitcoin::Transaction commitment() const { return onchain::signed_local_commitment(state_, keys_).value(); }

    //! One transaction taking every HTLC output of `commitment()` that `preimages` (by payment
    //! hash) opens: input i and output i are the presigned HTLC-success transaction's, then
    //! `coin` comes in and pays `fee_sat`; what is left goes back to the coin's key.
    bitcoin::Transaction batched_htlc_success(const std::map<crypto::Bytes32, crypto::Bytes32>& preimages,
                                              const CheatersCoin& coin, std::uint64_t fee_sat) const {
        const auto spec = channel::commitment_spec(state_, keys_, state_.local, channel::Party::Local).value();
        const auto built = channel::build_commitment_tx(spec).value();
        auto htlc_txs = channel::build_htlc_txs(spec, built).value();
        const auto htlc_key = channel::derive_privkey(keys_.htlc_basepoint_secret(), state_.local.point).value();

        struct Spent {
            channel::HtlcTx htlc_tx;
            crypto::CompactSignature theirs;
            crypto::Bytes32 preimage;
        };
        std::vector<Spent> spent;
        for (std::size_t i = 0; i < htlc_txs.size(); ++i) {
            auto found = preimages.find(htlc_txs[i].payment_hash);
            if (htlc_txs[i].direction != channel::HtlcDirection::Received || found == preimages.end()) continue;
            spent.push_back({htlc_txs[i], state_.local.htlc_signatures.at(i), found->second});
        }
        if (spent.empty()) throw std::runtime_error("no HTLC output of the commitment can be taken");

        bitcoin::Transaction batch;
        batch.version = spent[0].htlc_tx.tx.version;
        batch.lock_time = spent[0].htlc_tx.tx.lock_time;
        for (const auto& s : spent) {
            batch.inputs.push_back(s.htlc_tx.tx.inputs.at(0));
            batch.outputs.push_back(s.htlc_tx.tx.outputs.at(0));
        }
        bitcoin::TxIn own;
        own.prevout = coin.outpoint;
        own.sequence = bitcoin::SEQUENCE_FINAL;
        batch.inputs.push_back(own);
        batch.outputs.push_back({coin.value - fee_sat, bitcoin::p2wpkh_script(coin.key.public_key())});

        // The other side's signature still holds: it covers its own input and the output at the
        // same index, nothing else. Ours covers the whole batch.
        for (std::size_t i = 0; i < spent.size(); ++i) {
            const auto& script = spent[i].htlc_tx.input_witness_script;
            const auto digest =
                bitcoin::segwit_v0_sighash(batch, i, script, spent[i].htlc_tx.input_amount_sat).value();
            auto theirs = crypto::signature_to_der(spent[i].theirs);
            theirs.push_back(channel::htlc_sighash_type(state_.format, channel::Side::Counterparty));
            batch.inputs[i].witness = {{},
                                       std::move(theirs),
                                       bitcoin::sign_with_hash_type(htlc_key, digest, bitcoin::SIGHASH_ALL),
                                       {spent[i].preimage.begin(), spent[i].preimage.end()},
                                       {script.begin(), script.end()}};
        }
        bitcoin::sign_p2wpkh_input(batch, spent.size(), coin.key, coin.value).value();
        return batch;
    }

private:
    channel::ChannelState load_state(const std::filesystem::path& store_dir) {
        auto store = store::NodeStore::open(store_dir).value();
        const auto channels = store.load_channels().value();
        if (channels.size() != 1) throw std::runtime_error("the old store holds no single channel");
        key_index_ = channels[0].key_index;
        return channel::parse_state(channels[0].state).value();
    }
    static channel::ChannelKeys load_keys(const std::string& mnemonic, std::uint32_t index) {
        const auto seed = bip39::mnemonic_to_seed(mnemonic, "");
        const auto master = bip32::ExtendedPrivateKey::from_seed(seed).value();
        return channel::ChannelKeyRoot::from_master(master, Network::Regtest).value().channel(index).value();
    }

    std::uint32_t key_index_ = 0;
    channel::ChannelState state_;
    channel::ChannelKeys keys_;
};

//! Sends `tx` through the chain's Esplora; its txid.
inline std::string broadcast_raw(const std::string& esplora_url, const bitcoin::Transaction& tx) {
    chain::HttpClient http;
    auto response = http.perform(chain::HttpRequest::post(esplora_url + "/tx", hex::encode(tx.serialize())));
    if (!response || response->status != 200)
        throw std::runtime_error("the chain refused " + bitcoin::hash_to_hex(tx.txid()) + ": " +
                                 (response ? response->body : response.error().message));
    return bitcoin::hash_to_hex(tx.txid());
}

//! A coin of `value` sat for `key`, sent by the chain's harness and mined.
inline CheatersCoin fund_cheater(RegtestChain& chain, const crypto::PrivateKey& key, std::uint64_t value) {
    const auto script = bitcoin::p2wpkh_script(key.public_key());
    const std::string txid = chain.send(bitcoin::address_from_script(script, Network::Regtest).value(), value);
    chain.mine(1);
    const auto tx = nlohmann::json::parse(chain.get("/tx/" + txid));
    const auto& outputs = tx.at("vout");
    for (std::uint32_t i = 0; i < outputs.size(); ++i)
        if (outputs[i].at("scriptpubkey") == hex::encode(script))
            return {key, {bitcoin::hash_from_hex(txid).value(), i}, value};
    throw std::runtime_error("the harness did not pay the cheater");
}

}  // namespace ln::test
