// The node's on-chain wallet: BIP 84 (native segwit, P2WPKH) receive and change chains under
// one account, synchronised from an Esplora server, with its indices and transactions kept in
// the node store. It hands out addresses, reports balances, builds, signs and broadcasts
// payments, and signs channel funding transactions whose coins stay reserved until they are
// broadcast. Not thread-safe: the node's event loop is its only caller.
#pragma once

#include "bitcoin/bip32.hpp"
#include "bitcoin/bip84.hpp"
#include "bitcoin/script.hpp"
#include "bitcoin/transaction.hpp"
#include "chain/esplora_client.hpp"
#include "lightning/network.hpp"
#include "lightning/result.hpp"
#include "store/node_store.hpp"
#include "wallet/coin_selection.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ln::wallet {

struct WalletBalance {
    //! Unspent outputs of confirmed transactions (coinbase outputs once mature).
    std::uint64_t confirmed_sats = 0;
    //! Unspent outputs of transactions still in the mempool, and immature coinbase outputs.
    std::uint64_t unconfirmed_sats = 0;
    //! What a payment may spend now: the confirmed outputs and the change of our own
    //! unconfirmed payments (never someone else's unconfirmed coins).
    std::uint64_t spendable_sats = 0;
    //! Outputs promised to channel funding transactions that are signed but not yet broadcast:
    //! counted in the confirmed or unconfirmed figure, never in the spendable one.
    std::uint64_t reserved_sats = 0;

    std::uint64_t total_sats() const { return confirmed_sats + unconfirmed_sats; }
};

//! One transaction of the wallet seen as a payment: money that came in, or money that went out
//! to others (a transfer between our own addresses goes out with amount 0 and its fee).
struct WalletPayment {
    std::string txid;
    bool inbound = false;
    //! Received (inbound), or paid to others without the fee (outbound).
    std::uint64_t amount_sats = 0;
    //! Outbound payments whose inputs are all ours: the fee we paid.
    std::optional<std::uint64_t> fee_sats;
    bool confirmed = false;
    std::optional<std::uint32_t> block_height;
    //! Unix time at which the wallet first saw the transaction, or of its block when earlier.
    std::int64_t first_seen = 0;
};

//! A signed channel funding transaction that has not left the wallet yet.
struct FundingTx {
    bitcoin::Transaction tx;
    std::string txid;
    //! The position of the channel's output among the transaction's outputs.
    std::uint32_t output_index = 0;
    std::uint64_t fee_sats = 0;
};

struct SyncOptions {
    //! Unused addresses scanned past the last used one on each chain (BIP 44's gap limit).
    std::uint32_t gap_limit = 20;
    //! HTTP requests in flight at once.
    std::size_t max_parallel = 8;
};

class OnchainWallet {
public:
    //! The wallet of account 0 under `master` (m/84'/coin'/0'), restoring its indices and cached
    //! transactions from `store`, which must outlive the wallet.
    static Result<OnchainWallet> open(Network network, const bip32::ExtendedPrivateKey& master,
                                      store::NodeStore& store);

    //! Reads the history of every address up to the gap limit past the last used one (and past
    //! every address handed out) on both chains, rebuilds the transaction set and saves it.
    //! Fails with the first request's error; the previous state then stays.
    Result<void> sync(chain::EsploraClient& client, const SyncOptions& options = {});

    WalletBalance balance() const;
    //! Every transaction that touches the wallet, as a payment, oldest first.
    std::vector<WalletPayment> payments() const;

    //! The next receive address that was never handed out nor used; persisted before it is
    //! returned, so no address is ever given twice, even across restarts.
    Result<std::string> new_address();

    //! Pays `amount_sats` to `address` or, without an amount, everything spendable. The fee rate
    //! is the server's estimate for 6 blocks (fallback when it has none); inputs signal
    //! replace-by-fee; change goes to a fresh change address. Returns the txid. Errors: the
    //! address parser's ("invalid address: …", "address is for a different network: …"), dust,
    //! insufficient funds, and the server's rejection of the broadcast.
    //! `keep_sats` must stay spendable afterwards (the reserve for closing anchor channels):
    //! "insufficient funds: … at most N sat can be sent now" otherwise.
    Result<std::string> send(chain::EsploraClient& client, std::string_view address,
                             std::optional<std::uint64_t> amount_sats, std::uint64_t keep_sats = 0);

    //! Builds and signs a transaction paying `amount_sats` to `output_script` (a channel's
    //! funding script), at the fee rate `send` uses, from confirmed coins and our own change,
    //! with change to a fresh change address. Nothing is broadcast: the chosen coins are
    //! reserved (in the store, so across restarts too) and no other payment or funding uses
    //! them until `broadcast_funding` or `release_funding` is called with this transaction.
    //! Errors: dust, "insufficient funds for a channel of N sat: …" with what the wallet can
    //! spend and the fee, the server's (for the chain tip) and the store's.
    Result<FundingTx> prepare_funding(chain::EsploraClient& client, const bitcoin::Script& output_script,
                                      std::uint64_t amount_sats);

    //! Broadcasts a funding transaction made by `prepare_funding`, records it as the wallet's
    //! own payment (its change spendable at once) and drops its reservation. Sending one the
    //! server already holds (in its mempool or in a block) succeeds, so it can be repeated at
    //! every start. Errors: inputs this wallet does not know, the server's rejection.
    Result<std::string> broadcast_funding(chain::EsploraClient& client, const bitcoin::Transaction& tx);

    //! Gives the coins reserved for the funding transaction `funding_txid` back to the wallet
    //! (an opening that failed). Unknown ids are ignored.
    Result<void> release_funding(std::string_view funding_txid);

    //! The funding transactions holding reservations, each once (for reconciling at start).
    std::vector<std::string> reserved_funding_txids() const;

    //! Pays for a transaction whose other inputs are signed by others (a zero-fee HTLC transaction
    //! of an anchor channel, an anchor's child): adds coins of the wallet and a change output so
    //! that the whole pays `feerate_per_kw` on its final weight plus `extra_fee_sats` (a parent's
    //! shortfall), and signs the added inputs (SIGHASH_ALL: the caller signs its own inputs after
    //! this, and a signature over them changes nothing we signed). `foreign_input_sats` is what the
    //! existing inputs bring, `foreign_witness_weight` what their witnesses will weigh. The change
    //! index is stored before the transaction is returned. Errors: not enough spendable coins.
    Result<bitcoin::Transaction> add_fee_inputs(bitcoin::Transaction tx, std::uint64_t foreign_input_sats,
                                                std::size_t foreign_witness_weight, std::uint32_t feerate_per_kw,
                                                std::uint64_t extra_fee_sats);
    //! A script of the change chain never handed out nor used, for an output paid to us by a
    //! channel close. Persisted before it is returned, like new_address, so every sync scans it.
    Result<bitcoin::Script> new_change_script();

    //! The chain tip height seen at the last successful sync or send.
    std::optional<std::uint32_t> tip_height() const { return tip_height_; }

private:
    struct KeyRef {
        bip84::Chain chain;
        std::uint32_t index;
    };
    struct Utxo {
        Coin coin;
        KeyRef key;
        bool mature_confirmed = false;
        bool spendable = false;
    };

    OnchainWallet(Network network, bip32::ExtendedPrivateKey account,
                  std::array<bip32::ExtendedPublicKey, 2> chain_keys, store::NodeStore& store);

    static std::size_t slot(bip84::Chain chain) { return static_cast<std::size_t>(chain); }
    static std::string_view script_key(const bitcoin::Script& script) {
        return {reinterpret_cast<const char*>(script.data()), script.size()};
    }
    Result<void> derive_up_to(bip84::Chain chain, std::uint32_t count);
    Result<std::string> address_at(bip84::Chain chain, std::uint32_t index);
    bool is_used(const bitcoin::Script& script) const;
    std::vector<Utxo> utxos() const;
    //! A signed transaction not yet sent, with the change index it hands out.
    struct SignedTx {
        bitcoin::Transaction tx;
        chain::EsploraTx record;
        std::uint32_t destination_index = 0;
        std::optional<std::uint32_t> change_index;
    };
    using Outpoint = std::pair<std::string, std::uint32_t>;

    double fee_rate(chain::EsploraClient& client) const;
    //! What a payment or funding may spend now: spendable coins that are not reserved.
    std::vector<Coin> free_coins() const;
    Result<std::uint32_t> hand_out_unused(bip84::Chain chain);
    Result<SignedTx> build_signed(chain::EsploraClient& client, const Selection& selection,
                                  const bitcoin::Script& destination, std::uint64_t amount);
    Result<void> hand_out_change(const SignedTx& signed_tx);
    //! Signs inputs first_input, first_input + 1, … of `tx`, which spend `coins` (ours), in order.
    Result<void> sign_coins(bitcoin::Transaction& tx, std::size_t first_input, const std::vector<Coin>& coins) const;
    //! Our transaction as the server will describe it, from the outputs it spends (all ours).
    Result<chain::EsploraTx> record_of(const bitcoin::Transaction& tx) const;
    Result<void> keep_own_tx(const chain::EsploraTx& record);

    Network network_;
    bip32::ExtendedPrivateKey account_;
    std::array<bip32::ExtendedPublicKey, 2> chain_keys_;
    store::NodeStore* store_;
    std::array<std::vector<bitcoin::Script>, 2> scripts_;
    //! Our scripts (as byte strings) and the keys that spend them.
    std::map<std::string, KeyRef, std::less<>> owned_;
    std::array<std::uint32_t, 2> next_index_{};
    std::map<std::string, store::WalletTxRecord> txs_;
    std::optional<std::uint32_t> tip_height_;
    //! Reserved outputs → the funding transaction they are promised to.
    std::map<Outpoint, std::string> reserved_;
};

}  // namespace ln::wallet
