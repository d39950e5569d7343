// The node's on-chain wallet: BIP 84 (native segwit, P2WPKH) receive and change chains under
// one account, synchronised from an Esplora server, with its indices and transactions kept in
// the node store. It hands out addresses, reports balances and builds, signs and broadcasts
// payments. Not thread-safe: the node's event loop is its only caller.
#pragma once

#include "bitcoin/bip32.hpp"
#include "bitcoin/bip84.hpp"
#include "bitcoin/script.hpp"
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
    Result<std::string> send(chain::EsploraClient& client, std::string_view address,
                             std::optional<std::uint64_t> amount_sats);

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
    Result<std::string> sign_and_broadcast(chain::EsploraClient& client, const Selection& selection,
                                           const bitcoin::Script& destination, std::uint64_t amount);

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
};

}  // namespace ln::wallet
