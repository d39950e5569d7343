// The chain and the wallet as the channel manager sees them, over the node's Esplora client and
// on-chain wallet. Runs on the node's loop, like both of them.
#pragma once

#include "chain/esplora_client.hpp"
#include "channel/chain_access.hpp"
#include "wallet/onchain_wallet.hpp"

#include <functional>

namespace ln {

// Holds the client and the wallet by reference, so both must outlive it. Most calls forward to one
// of them and convert the result.
class NodeChainAccess : public channel::ChainAccess {
public:
    //! `wallet_changed` runs after money moved through a channel (a sync of the wallet).
    NodeChainAccess(chain::EsploraClient& esplora, wallet::OnchainWallet& wallet, std::function<void()> wallet_changed)
        : esplora_(esplora), wallet_(wallet), wallet_changed_(std::move(wallet_changed)) {}

    Result<channel::FundingTx> fund(const bitcoin::Script& script, std::uint64_t amount_sat) override;
    void release_funding(const bitcoin::Hash256& txid) override;
    std::vector<bitcoin::Hash256> reserved_fundings() override;
    // `is_funding` picks the route: the wallet for funding transactions, the Esplora client
    // directly for others. Only the direct route treats an already known transaction as success.
    Result<void> broadcast(const bitcoin::Transaction& tx, bool is_funding) override;
    Result<bitcoin::Script> new_close_script() override;
    Result<std::uint32_t> feerate_per_kw() override;
    Result<std::map<std::uint32_t, std::uint32_t>> fee_estimates() override;
    Result<std::uint32_t> tip_height() override;
    // Three kinds of answer: an error when the source fails, `wrong_output` set when the
    // transaction exists but does not pay as expected, otherwise a depth, default when the
    // transaction is unknown.
    Result<channel::TxDepth> output_depth(const bitcoin::Hash256& txid, std::uint32_t vout,
                                          const bitcoin::Script& script, std::uint64_t amount_sat) override;
    Result<channel::TxDepth> tx_depth(const bitcoin::Hash256& txid) override;
    // Empty while the output is unspent; a spend without a confirmed height has 0 confirmations.
    Result<std::optional<channel::OutputSpend>> spend_of(const bitcoin::OutPoint& outpoint) override;
    Result<bitcoin::Transaction> transaction(const bitcoin::Hash256& txid) override;
    // Sweeps pay to a wallet change script, just as closes do.
    Result<bitcoin::Script> new_sweep_script() override { return new_close_script(); }
    Result<bitcoin::Transaction> add_fee_inputs(bitcoin::Transaction tx, std::uint64_t foreign_input_sats,
                                                std::size_t foreign_witness_weight, std::uint32_t feerate_per_kw,
                                                std::uint64_t extra_fee_sats) override {
        return wallet_.add_fee_inputs(std::move(tx), foreign_input_sats, foreign_witness_weight, feerate_per_kw,
                                      extra_fee_sats);
    }
    // Calls the callback unchecked, so the constructor must be given a non-empty one; calling an
    // empty std::function throws.
    void wallet_changed() override { wallet_changed_(); }

private:
    // With `vout` a confirmed transaction also gets its short channel id, at the cost of one more
    // request.
    Result<channel::TxDepth> depth_of(const chain::EsploraTx& tx, std::optional<std::uint32_t> vout);

    chain::EsploraClient& esplora_;
    wallet::OnchainWallet& wallet_;
    std::function<void()> wallet_changed_;
};

}  // namespace ln
