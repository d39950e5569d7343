/*
 * Keeps a P2WPKH wallet: it derives addresses, learns their transactions from a server, and
 * builds, signs and broadcasts spends. Coins, balances and payments are computed on demand from
 * txs_, with owned_ mapping a script back to its key and reserved_ holding coins promised to
 * transactions that may not be recorded yet. open restores the saved state and sync replaces the
 * transactions with the server's view. A spend goes from free_coins through coin selection to
 * build_signed, after which its change index is handed out. Where a change goes to the store, it
 * is written there before the matching member is updated.
 */
#include "wallet/onchain_wallet.hpp"

#include "bitcoin/address.hpp"
#include "bitcoin/sighash.hpp"
#include "bitcoin/transaction.hpp"
#include "crypto/random.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include <tuple>

namespace ln::wallet {
namespace {

using bip84::Chain;

constexpr std::uint32_t COINBASE_MATURITY = 100;
constexpr std::array<Chain, 2> CHAINS = {Chain::Receive, Chain::Change};

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Looking at the first input is enough, since a coinbase transaction has exactly one.
bool is_coinbase(const chain::EsploraTx& tx) {
    return !tx.inputs.empty() && tx.inputs.front().is_coinbase;
}

}  // namespace

Result<OnchainWallet> OnchainWallet::open(Network network, const bip32::ExtendedPrivateKey& master,
                                          store::NodeStore& store) {
    auto account = master.derive_path(bip84::account_path(network, 0));
    if (!account) return fail("could not derive the wallet's account key: " + account.error().message);
    // The address chains are derived from the account's public key, so making addresses needs no
    // private key. sign_coins later walks the same two steps, chain and then index, from the
    // private account key and arrives at the matching keys.
    auto receive = account->public_key().derive_child(static_cast<std::uint32_t>(Chain::Receive));
    auto change = account->public_key().derive_child(static_cast<std::uint32_t>(Chain::Change));
    if (!receive || !change) return fail("could not derive the wallet's address chains");
    OnchainWallet wallet(network, std::move(*account), {*receive, *change}, store);

    for (Chain chain : CHAINS) {
        auto next = store.next_index(chain);
        if (!next) return std::unexpected(next.error());
        wallet.next_index_[slot(chain)] = *next;
    }
    auto records = store.load_wallet_txs();
    if (!records) return std::unexpected(records.error());
    for (auto& record : *records) wallet.txs_.emplace(record.tx.txid, std::move(record));
    auto reserved = store.load_reserved_inputs();
    if (!reserved) return std::unexpected(reserved.error());
    // Reservations are reloaded so that a funding transaction prepared before a restart still
    // keeps its coins away from other payments.
    for (auto& input : *reserved)
        wallet.reserved_.emplace(Outpoint{input.txid, input.vout}, input.funding_txid);
    for (Chain chain : CHAINS) {
        // This must follow the loading of next_index_. It fills owned_ with the scripts up to the
        // gap limit past the next index, so outputs of the loaded transactions are recognised even
        // before the first sync.
        auto derived = wallet.derive_up_to(chain, wallet.next_index_[slot(chain)] + SyncOptions{}.gap_limit);
        if (!derived) return std::unexpected(derived.error());
    }
    return wallet;
}

OnchainWallet::OnchainWallet(Network network, bip32::ExtendedPrivateKey account,
                             std::array<bip32::ExtendedPublicKey, 2> chain_keys, store::NodeStore& store)
    : network_(network), account_(std::move(account)), chain_keys_(std::move(chain_keys)), store_(&store) {}

Result<void> OnchainWallet::derive_up_to(Chain chain, std::uint32_t count) {
    auto& scripts = scripts_[slot(chain)];
    // A script's position is its derivation index, so the list grows by one at a time without
    // gaps. A count already reached does nothing, which lets callers ask freely. Each script
    // enters owned_ together with the list; without that entry its coins would not be recognised
    // as ours.
    while (scripts.size() < count) {
        const auto index = static_cast<std::uint32_t>(scripts.size());
        auto child = chain_keys_[slot(chain)].derive_child(index);
        if (!child) return fail("could not derive wallet address " + std::to_string(index) + ": " + child.error().message);
        scripts.push_back(bitcoin::p2wpkh_script(child->key()));
        owned_.emplace(std::string(script_key(scripts.back())), KeyRef{chain, index});
    }
    return {};
}

Result<std::string> OnchainWallet::address_at(Chain chain, std::uint32_t index) {
    auto derived = derive_up_to(chain, index + 1);
    if (!derived) return std::unexpected(derived.error());
    return bitcoin::address_from_script(scripts_[slot(chain)][index], network_);
}

bool OnchainWallet::is_used(const bitcoin::Script& script) const {
    for (const auto& [txid, record] : txs_) {
        for (const auto& output : record.tx.outputs) {
            // A script counts as used if any known transaction pays it or spends from it. Looking
            // at the inputs too catches an address whose paying transaction is not in txs_ itself.
            // The cost grows with the whole history on each call.
            if (output.script_pubkey == script) return true;
        }
        for (const auto& input : record.tx.inputs) {
            if (input.prevout && input.prevout->script_pubkey == script) return true;
        }
    }
    return false;
}

Result<void> OnchainWallet::sync(chain::EsploraClient& client, const SyncOptions& options) {
    // The tip is read before the histories, so a block arriving during the scan can leave them
    // ahead of tip_height_. The maturity check in utxos allows for a height above the tip.
    auto tip = client.tip_height();
    if (!tip) return std::unexpected(tip.error());

    std::map<std::string, chain::EsploraTx> found;
    // -1 means that no used address was found, so last_used + 1 is the count of indexes up to the
    // last used one, and 0 when there is none.
    std::array<std::int64_t, 2> last_used = {-1, -1};
    std::array<std::uint32_t, 2> scanned = {0, 0};
    for (;;) {
        // Each round asks for every address up to the gap limit past the last used one (and
        // past everything handed out) that was not asked for yet, on both chains at once.
        std::vector<std::string> addresses;
        std::vector<KeyRef> keys;
        for (Chain chain : CHAINS) {
            const auto s = slot(chain);
            const auto used_end = static_cast<std::uint32_t>(last_used[s] + 1);
            // With a gap limit of 20 and nothing handed out, the first round asks for indexes 0 to
            // 19. If 5 turns out used, the target becomes 6 + 20 = 26 and the next round asks for
            // 20 to 25. The scan ends when neither chain adds an address.
            const std::uint32_t target = std::max(used_end, next_index_[s]) + options.gap_limit;
            for (std::uint32_t index = scanned[s]; index < target; ++index) {
                auto address = address_at(chain, index);
                if (!address) return std::unexpected(address.error());
                addresses.push_back(std::move(*address));
                keys.push_back({chain, index});
            }
            scanned[s] = std::max(scanned[s], target);
        }
        if (addresses.empty()) break;
        auto histories = client.address_histories(addresses, options.max_parallel);
        for (std::size_t i = 0; i < histories.size(); ++i) {
            // One failed history abandons the whole sync before anything is stored or replaced.
            // Carrying on would make that address's transactions look as if the server had dropped
            // them.
            if (!histories[i]) return std::unexpected(histories[i].error());
            if (histories[i]->empty()) continue;
            const auto s = slot(keys[i].chain);
            last_used[s] = std::max<std::int64_t>(last_used[s], keys[i].index);
            for (auto& tx : *histories[i]) {
                // A transaction touching several of our addresses comes back once for each.
                // try_emplace is given a copy, so tx is still whole for the next line, which
                // prefers the confirmed version when a block arrived between two replies.
                auto [it, inserted] = found.try_emplace(tx.txid, tx);
                if (!inserted && tx.status.confirmed && !it->second.status.confirmed) it->second = std::move(tx);
            }
        }
    }

    // The server's view replaces ours: transactions it no longer knows (evicted from the
    // mempool, or replaced) disappear; the time each was first seen is kept.
    std::map<std::string, store::WalletTxRecord> rebuilt;
    std::vector<store::WalletTxRecord> records;
    const auto now = unix_now();
    for (auto& [txid, tx] : found) {
        auto previous = txs_.find(txid);
        const auto first_seen = previous != txs_.end() ? previous->second.first_seen : now;
        rebuilt.emplace(txid, store::WalletTxRecord{std::move(tx), first_seen});
    }
    // The records are copied out, because rebuilt itself becomes txs_ once the store has accepted
    // them. A failed write returns with txs_ unchanged.
    for (const auto& [txid, record] : rebuilt) records.push_back(record);
    std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.first_seen < b.first_seen; });
    auto saved = store_->replace_wallet_txs(records);
    if (!saved) return std::unexpected(saved.error());
    for (Chain chain : CHAINS) {
        const auto s = slot(chain);
        // The index only moves up. Addresses found used on the server push it past them, as for a
        // restored wallet, while addresses handed out but not yet paid keep it where it is.
        const auto next = std::max(next_index_[s], static_cast<std::uint32_t>(last_used[s] + 1));
        auto raised = store_->raise_next_index(chain, next);
        if (!raised) return std::unexpected(raised.error());
        next_index_[s] = next;
    }
    txs_ = std::move(rebuilt);
    tip_height_ = *tip;
    return {};
}

std::vector<OnchainWallet::Utxo> OnchainWallet::utxos() const {
    std::set<std::pair<std::string, std::uint32_t>> spent;
    for (const auto& [txid, record] : txs_) {
        // Spends by unconfirmed transactions count as well, so a coin disappears as soon as a
        // transaction using it is known.
        for (const auto& input : record.tx.inputs) spent.emplace(input.txid, input.vout);
    }
    std::vector<Utxo> out;
    for (const auto& [txid, record] : txs_) {
        const auto& tx = record.tx;
        // An input without a known previous output counts as foreign. This makes a coinbase
        // transaction not our own even when it pays us.
        const bool own = std::all_of(tx.inputs.begin(), tx.inputs.end(), [this](const chain::TxInput& input) {
            return input.prevout && owned_.contains(script_key(input.prevout->script_pubkey));
        });
        bool mature = tx.status.confirmed;
        if (mature && is_coinbase(tx)) {
            const auto height = tx.status.block_height.value_or(0);
            // The block holding the coinbase counts as its first confirmation: mined at height
            // 100, it matures at tip 199, as 199 - 100 + 1 = 100. Checking that the tip is not
            // below the height first keeps the unsigned subtraction from wrapping, and with no tip
            // known the coin stays immature.
            mature = tip_height_ && *tip_height_ >= height && *tip_height_ - height + 1 >= COINBASE_MATURITY;
        }
        for (std::uint32_t vout = 0; vout < tx.outputs.size(); ++vout) {
            auto key = owned_.find(script_key(tx.outputs[vout].script_pubkey));
            if (key == owned_.end() || spent.contains({txid, vout})) continue;
            Utxo utxo{Coin{txid, vout, tx.outputs[vout].value, mature}, key->second, mature, false};
            // An unconfirmed coin may be spent when all inputs of its transaction were ours, as
            // with our own change, since no one else can then replace that transaction. An
            // immature coinbase is confirmed but not mature, so it fails both halves.
            utxo.spendable = mature || (!tx.status.confirmed && own);
            out.push_back(std::move(utxo));
        }
    }
    return out;
}

WalletBalance OnchainWallet::balance() const {
    WalletBalance balance;
    for (const auto& utxo : utxos()) {
        (utxo.mature_confirmed ? balance.confirmed_sats : balance.unconfirmed_sats) += utxo.coin.value;
        // Each coin is counted once as confirmed or unconfirmed, and then at most once as reserved
        // or spendable. A coin in neither of the last two is waiting for confirmations. An
        // immature coinbase goes under unconfirmed, because the split above uses maturity.
        if (reserved_.contains({utxo.coin.txid, utxo.coin.vout})) {
            balance.reserved_sats += utxo.coin.value;
        } else if (utxo.spendable) {
            balance.spendable_sats += utxo.coin.value;
        }
    }
    return balance;
}

std::vector<Coin> OnchainWallet::free_coins() const {
    std::vector<Coin> coins;
    for (const auto& utxo : utxos()) {
        if (utxo.spendable && !reserved_.contains({utxo.coin.txid, utxo.coin.vout}))
            coins.push_back(utxo.coin);
    }
    return coins;
}

std::vector<WalletPayment> OnchainWallet::payments() const {
    std::vector<WalletPayment> out;
    for (const auto& [txid, record] : txs_) {
        const auto& tx = record.tx;
        std::uint64_t ours_in = 0, ours_out = 0;
        // A transaction listed without inputs must not pass as fully ours, which would attribute
        // its fee to us.
        bool all_inputs_ours = !tx.inputs.empty();
        for (const auto& input : tx.inputs) {
            const bool ours = input.prevout && owned_.contains(script_key(input.prevout->script_pubkey));
            if (ours) ours_in += input.prevout->value;
            all_inputs_ours = all_inputs_ours && ours;
        }
        for (const auto& output : tx.outputs) {
            if (owned_.contains(script_key(output.script_pubkey))) ours_out += output.value;
        }
        WalletPayment payment;
        payment.txid = txid;
        payment.confirmed = tx.status.confirmed;
        payment.block_height = tx.status.block_height;
        // A transaction first seen already in a block (a restored wallet) dates from its block.
        payment.first_seen = record.first_seen;
        if (tx.status.block_time)
            payment.first_seen = std::min(payment.first_seen, static_cast<std::int64_t>(*tx.status.block_time));
        if (ours_in == 0) {
            if (ours_out == 0) continue;  // nothing of ours (cannot come from a sync; kept safe)
            payment.inbound = true;
            payment.amount_sats = ours_out;
        } else if (ours_out > ours_in) {
            // Someone else's inputs beside ours (a joint transaction) left us more than we put in.
            payment.inbound = true;
            payment.amount_sats = ours_out - ours_in;
        } else {
            const std::uint64_t spent = ours_in - ours_out;
            // The fee is split off when we paid all of it, that is when each input is ours. With
            // 100000 in, 60000 back and a fee of 300, spent is 40000 and the amount 39700. Moving
            // 50000 to ourselves for a fee of 200 gives an amount of 0. The comparison with spent
            // keeps the subtraction below from wrapping.
            if (all_inputs_ours && tx.fee && *tx.fee <= spent) payment.fee_sats = tx.fee;
            payment.amount_sats = spent - payment.fee_sats.value_or(0);
        }
        out.push_back(std::move(payment));
    }
    // Oldest first; within one second, confirmed ones in block order before those still waiting.
    const auto order = [](const WalletPayment& p) {
        // An unconfirmed payment has no height and takes the largest value, which places it last
        // within its second. The txid settles the remaining ties, so the order is the same on each
        // call.
        return std::tuple(p.first_seen, p.block_height.value_or(UINT32_MAX), p.txid);
    };
    std::sort(out.begin(), out.end(), [&](const WalletPayment& a, const WalletPayment& b) { return order(a) < order(b); });
    return out;
}

Result<std::uint32_t> OnchainWallet::hand_out_unused(Chain chain) {
    const auto s = slot(chain);
    std::uint32_t index = next_index_[s];
    for (;;) {
        auto derived = derive_up_to(chain, index + 1);
        if (!derived) return std::unexpected(derived.error());
        // Indexes that already appear in a known transaction are skipped, for instance when
        // another copy of the same wallet used them. The loop ends because the known history is
        // finite.
        if (!is_used(scripts_[s][index])) break;
        ++index;
    }
    // Saved before the index leaves the wallet: a crash right after cannot give it again, and
    // every later sync scans up to it and a gap limit past it.
    auto raised = store_->raise_next_index(chain, index + 1);
    if (!raised) return fail("could not record the new address: " + raised.error().message);
    next_index_[s] = index + 1;
    return index;
}

Result<std::string> OnchainWallet::new_address() {
    auto index = hand_out_unused(Chain::Receive);
    if (!index) return std::unexpected(index.error());
    return address_at(Chain::Receive, *index);
}

Result<bitcoin::Script> OnchainWallet::new_change_script() {
    auto index = hand_out_unused(Chain::Change);
    if (!index) return std::unexpected(index.error());
    return scripts_[slot(Chain::Change)][*index];
}

double OnchainWallet::fee_rate(chain::EsploraClient& client) const {
    auto estimates = client.fee_estimates();
    // A failed request is not an error here: it becomes an empty table, for which choose_fee_rate
    // returns the fallback rate.
    return choose_fee_rate(estimates ? *estimates : chain::FeeEstimates{}, network_);
}

Result<std::string> OnchainWallet::send(chain::EsploraClient& client, std::string_view address,
                                        std::optional<std::uint64_t> amount_sats, std::uint64_t keep_sats) {
    auto destination = bitcoin::parse_address(address, network_);
    if (!destination) return std::unexpected(destination.error());

    const double rate = fee_rate(client);
    const auto coins = free_coins();
    // Both selectors take their coins by value, so the full list remains for the keep_sats check
    // further down.
    auto selection = amount_sats ? select_coins(coins, *amount_sats, destination->script_pubkey, rate)
                                 : select_all(coins, destination->script_pubkey, rate);
    if (!selection) {
        const auto reserved = balance().reserved_sats;
        if (reserved == 0) return std::unexpected(selection.error());
        return fail(selection.error().message + "; " + std::to_string(reserved) +
                    " sat more are held for channels being opened");
    }
    std::uint64_t total = 0;
    for (const auto& coin : selection->coins) total += coin.value;
    const std::uint64_t amount = amount_sats ? *amount_sats : total - selection->fee;
    if (keep_sats > 0) {
        std::uint64_t free_total = 0;
        for (const auto& coin : coins) free_total += coin.value;
        // What stays is the coins not selected plus the change. With 100000 free, 60000 selected,
        // 9000 in change and a fee of 1000, the payment is 50000 and 49000 stays. If 50000 must be
        // kept, the payment is refused and the message offers 100000 - 50000 - 1000 = 49000.
        const std::uint64_t left = free_total - total + selection->change.value_or(0);
        if (left < keep_sats) {
            // Testing before subtracting gives 0, not a wrapped number, when the wallet holds less
            // than the kept sum and the fee.
            const std::uint64_t can_send = free_total > keep_sats + selection->fee ? free_total - keep_sats - selection->fee : 0;
            return fail("insufficient funds: " + std::to_string(keep_sats) +
                        " sat stay in the wallet to pay for closing anchor channels on the chain; at most " +
                        std::to_string(can_send) + " sat can be sent now");
        }
    }

    auto signed_tx = build_signed(client, *selection, destination->script_pubkey, amount);
    if (!signed_tx) return std::unexpected(signed_tx.error());
    auto broadcast = client.broadcast(signed_tx->tx.serialize());
    // A refused transaction returns before its change index is handed out or its record kept, so
    // the coins stay free and the next attempt uses the same change address.
    if (!broadcast) return fail("the transaction was not accepted: " + broadcast.error().message);
    // Known at once, so balances and the next payment see it before the next sync.
    auto handed_out = hand_out_change(*signed_tx);
    if (!handed_out) return std::unexpected(handed_out.error());
    auto kept = keep_own_tx(signed_tx->record);
    if (!kept) return std::unexpected(kept.error());
    return signed_tx->record.txid;
}

Result<FundingTx> OnchainWallet::prepare_funding(chain::EsploraClient& client,
                                                 const bitcoin::Script& output_script,
                                                 std::uint64_t amount_sats) {
    const std::string channel = "a channel of " + std::to_string(amount_sats) + " sat";
    const std::uint64_t dust = dust_limit(output_script);
    // select_coins makes the same check, but its message speaks of an address; this one names the
    // channel.
    if (amount_sats < dust) {
        return fail(channel + " is below the dust limit of " + std::to_string(dust) +
                    " sat for its funding output");
    }
    const double rate = fee_rate(client);
    const auto coins = free_coins();
    auto selection = select_coins(coins, amount_sats, output_script, rate);
    if (!selection) {
        std::uint64_t spendable = 0;
        for (const auto& coin : coins) spendable += coin.value;
        const WalletBalance held = balance();
        std::string message = "insufficient funds for " + channel + ": the wallet can spend " +
                              std::to_string(spendable) + " sat and the fee would be about " +
                              std::to_string(fee_spending_all(coins.size(), output_script, rate)) + " sat";
        if (held.reserved_sats > 0) {
            message +=
                "; " + std::to_string(held.reserved_sats) + " sat more are held for channels being opened";
        }
        // The rest of the balance is neither spendable nor reserved, such as unconfirmed payments
        // from others and immature coinbase outputs. It is reported apart so that the user can
        // tell waiting from missing money.
        const std::uint64_t waiting = held.total_sats() - spendable - held.reserved_sats;
        if (waiting > 0) message += "; " + std::to_string(waiting) + " sat more wait for confirmation";
        return fail(message);
    }

    auto signed_tx = build_signed(client, *selection, output_script, amount_sats);
    if (!signed_tx) return std::unexpected(signed_tx.error());
    // The change index and the reservation are stored before the transaction leaves the wallet:
    // it may be broadcast after a restart, and by then nothing else may have used either.
    auto handed_out = hand_out_change(*signed_tx);
    if (!handed_out) return std::unexpected(handed_out.error());
    std::vector<store::ReservedInput> reservation;
    for (const auto& coin : selection->coins)
        reservation.push_back({coin.txid, coin.vout, signed_tx->record.txid});
    auto reserved = store_->reserve_inputs(reservation);
    if (!reserved)
        return fail("could not reserve the funding transaction's coins: " + reserved.error().message);
    for (const auto& input : reservation)
        reserved_.emplace(Outpoint{input.txid, input.vout}, input.funding_txid);

    // The transaction is not added to txs_ here, so its coins still look unspent there. reserved_
    // is what keeps them out of free_coins until broadcast_funding records the transaction, or
    // release_funding gives them up.
    return FundingTx{std::move(signed_tx->tx), signed_tx->record.txid, signed_tx->destination_index,
                     selection->fee};
}

Result<std::string> OnchainWallet::broadcast_funding(chain::EsploraClient& client,
                                                     const bitcoin::Transaction& tx) {
    // This runs before the broadcast, so a transaction spending anything but known outputs of this
    // wallet is rejected without reaching the server.
    auto record = record_of(tx);
    if (!record) return std::unexpected(record.error());
    auto broadcast = client.broadcast(tx.serialize());
    if (!broadcast) {
        // Servers word "already have it" in many ways; asking for the transaction is certain.
        // A server that cannot show it did not take it, and its first answer says why.
        if (!client.tx_raw(record->txid)) {
            return fail("the funding transaction was not accepted: " + broadcast.error().message);
        }
    }
    // A sync may already have stored the server's copy, with its confirmation status and
    // first-seen time. Keeping our own over it would lose both.
    if (!txs_.contains(record->txid)) {
        auto kept = keep_own_tx(*record);
        if (!kept) return std::unexpected(kept.error());
    }
    // Released after the record is kept: from then on txs_ shows the coins as spent. The other way
    // round, a failure to keep the record would leave them free for another payment.
    auto released = release_funding(record->txid);
    if (!released) return std::unexpected(released.error());
    return record->txid;
}

Result<void> OnchainWallet::release_funding(std::string_view funding_txid) {
    auto released = store_->release_reserved_inputs(funding_txid);
    if (!released)
        return fail("could not release the funding transaction's coins: " + released.error().message);
    // One funding transaction can hold several coins, so all entries carrying its txid go, not
    // just the first.
    std::erase_if(reserved_, [&](const auto& entry) { return entry.second == funding_txid; });
    return {};
}

std::vector<std::string> OnchainWallet::reserved_funding_txids() const {
    // The set drops repeats, since each reserved coin carries the txid of its funding transaction.
    std::set<std::string> ids;
    for (const auto& [outpoint, funding_txid] : reserved_) ids.insert(funding_txid);
    return {ids.begin(), ids.end()};
}

namespace {
// One P2WPKH input with its witness (a 73-byte signature at most).
constexpr std::uint64_t FEE_INPUT_WEIGHT = 4 * (32 + 4 + 1 + 4) + (1 + 1 + 73 + 1 + 33);
}  // namespace

Result<bitcoin::Transaction> OnchainWallet::add_fee_inputs(bitcoin::Transaction tx, std::uint64_t foreign_input_sats,
                                                           std::size_t foreign_witness_weight,
                                                           std::uint32_t feerate_per_kw,
                                                           std::uint64_t extra_fee_sats) {
    // Completes a transaction whose outputs, and possibly foreign inputs, are already in place by
    // adding wallet coins until the fee is covered. tx is a private copy, so an error leaves the
    // caller's transaction as it was. The foreign inputs are known only by their total value and
    // the weight their witnesses will have.
    std::uint64_t outputs = 0;
    for (const auto& output : tx.outputs) outputs += output.value;
    const auto change_slot = slot(Chain::Change);
    // The change index is looked at but not taken. It is handed out near the end, and only if a
    // change output is really added.
    const std::uint32_t change_index = next_index_[change_slot];
    auto derived = derive_up_to(Chain::Change, change_index + 1);
    if (!derived) return std::unexpected(derived.error());
    const bitcoin::Script change_script = scripts_[change_slot][change_index];
    const std::uint64_t change_weight = 4 * (8 + 1 + change_script.size());

    auto coins = free_coins();
    std::stable_sort(coins.begin(), coins.end(), [](const Coin& a, const Coin& b) {
        if (a.confirmed != b.confirmed) return a.confirmed;
        return a.value > b.value;
    });
    // The transaction as it stands (without witnesses), the foreign witnesses and the segwit marker.
    std::uint64_t weight = 4 * tx.serialize(false).size() + foreign_witness_weight + 2;
    std::uint64_t inputs = foreign_input_sats;
    std::vector<Coin> chosen;
    // The rate is per 1000 weight units and the division rounds up: 1000 units at 253 cost 253,
    // while 1001 units come to 253.253 and cost 254. extra_fee_sats is added on top whatever the
    // weight.
    const auto fee_at = [&](std::uint64_t w) { return (w * feerate_per_kw + 999) / 1000 + extra_fee_sats; };
    // Each coin raises the inputs and also the fee, as its own 273 units must be paid for, so the
    // target is worked out again every time. The test comes after the push: at least one wallet
    // coin is added when there is any, even if the foreign inputs would do.
    for (const auto& coin : coins) {
        chosen.push_back(coin);
        inputs += coin.value;
        weight += FEE_INPUT_WEIGHT;
        if (inputs >= outputs + fee_at(weight)) break;
    }
    if (chosen.empty() || inputs < outputs + fee_at(weight)) {
        std::uint64_t spendable = 0;
        for (const auto& coin : coins) spendable += coin.value;
        return fail("insufficient funds to pay the fee of a channel's closing transactions: about " +
                    std::to_string(fee_at(weight)) + " sat needed, the wallet can spend " + std::to_string(spendable) +
                    " sat");
    }
    const std::uint64_t with_change = fee_at(weight + change_weight);
    // Change has to clear its own cost as well as the dust limit. With 1000 above the outputs and
    // a fee of 600 including change, 400 comes back, as 294 is cleared. With a fee of 800 just 200
    // would remain, so no output is added and the full 1000 goes to the fee.
    const bool keep_change = inputs >= outputs + with_change + dust_limit(change_script);
    for (const auto& coin : chosen) {
        auto txid = bitcoin::hash_from_hex(coin.txid);
        if (!txid) return std::unexpected(txid.error());
        // Appended at the end, as is the change output below, so existing inputs and outputs keep
        // their positions.
        tx.inputs.push_back(bitcoin::TxIn{{*txid, coin.vout}, {}, bitcoin::SEQUENCE_RBF, {}});
    }
    if (keep_change) tx.outputs.push_back({inputs - outputs - with_change, change_script});
    // Signing waits until all inputs and outputs are in place, because adding one later would
    // invalidate signatures that commit to them. Our coins are the last chosen.size() inputs,
    // which gives the first index. A failure here returns before any coin is reserved or index
    // raised.
    if (auto signed_inputs = sign_coins(tx, tx.inputs.size() - chosen.size(), chosen); !signed_inputs)
        return std::unexpected(signed_inputs.error());
    // Until the next sync sees them spent, no other payment may take these coins.
    const std::string txid = bitcoin::hash_to_hex(tx.txid());
    // Unlike in prepare_funding, these reservations are not written to the store.
    for (const auto& coin : chosen) reserved_.emplace(Outpoint{coin.txid, coin.vout}, txid);
    if (keep_change) {
        auto raised = store_->raise_next_index(Chain::Change, change_index + 1);
        if (!raised) return std::unexpected(raised.error());
        next_index_[change_slot] = std::max(next_index_[change_slot], change_index + 1);
    }
    return tx;
}

Result<void> OnchainWallet::sign_coins(bitcoin::Transaction& tx, std::size_t first_input,
                                       const std::vector<Coin>& coins) const {
    for (std::size_t i = 0; i < coins.size(); ++i) {
        const auto& coin = coins[i];
        // Each coin must come from this wallet's utxos: at throws for an unknown transaction or
        // output, and the result of find is used unchecked. coins[i] has to match input
        // first_input + i.
        const auto& prev = txs_.at(coin.txid).tx.outputs.at(coin.vout);
        const KeyRef key = owned_.find(script_key(prev.script_pubkey))->second;
        auto child = account_.derive_child(static_cast<std::uint32_t>(key.chain));
        if (child) child = child->derive_child(key.index);
        if (!child) return fail("could not derive a signing key: " + child.error().message);
        // The value is passed along because a segwit signature commits to the amount being spent;
        // a wrong one gives a signature the network rejects.
        auto signed_input = bitcoin::sign_p2wpkh_input(tx, first_input + i, child->key(), coin.value);
        if (!signed_input) return std::unexpected(signed_input.error());
    }
    return {};
}

Result<OnchainWallet::SignedTx> OnchainWallet::build_signed(chain::EsploraClient& client,
                                                            const Selection& selection,
                                                            const bitcoin::Script& destination,
                                                            std::uint64_t amount) {
    // A fresh tip is needed for the lock time, so a server that cannot give one stops the payment
    // here. Neither the store nor next_index_ is touched in this method: callers follow up with
    // hand_out_change once they commit to the transaction.
    auto tip = client.tip_height();
    if (!tip) return std::unexpected(tip.error());
    tip_height_ = *tip;

    SignedTx out;
    const auto change_slot = slot(Chain::Change);
    bitcoin::Script change_script;
    if (selection.change) {
        out.change_index = next_index_[change_slot];
        auto derived = derive_up_to(Chain::Change, *out.change_index + 1);
        if (!derived) return std::unexpected(derived.error());
        change_script = scripts_[change_slot][*out.change_index];
    }

    bitcoin::Transaction& tx = out.tx;
    tx.version = 2;
    tx.lock_time = *tip;  // no earlier than the next block: discourages fee sniping
    for (const auto& coin : selection.coins) {
        auto txid = bitcoin::hash_from_hex(coin.txid);
        if (!txid) return std::unexpected(txid.error());
        bitcoin::TxIn input;
        input.prevout = {*txid, coin.vout};
        // A lock time has effect only if some input's sequence is below the maximum, and
        // signalling replaceability requires that too.
        input.sequence = bitcoin::SEQUENCE_RBF;
        tx.inputs.push_back(std::move(input));
    }
    tx.outputs.push_back({amount, destination});
    if (selection.change) {
        // The change takes a random position, so it cannot be told from the payment by place.
        const auto at = crypto::secure_uniform_at_most(1);
        tx.outputs.insert(tx.outputs.begin() + static_cast<std::ptrdiff_t>(at), {*selection.change, change_script});
        // Inserting the change at 0 pushes the destination to 1; inserting it at 1 leaves the
        // destination at 0. Callers need the right index, as it goes into FundingTx.
        out.destination_index = at == 0 ? 1 : 0;
    }

    if (auto signed_inputs = sign_coins(tx, 0, selection.coins); !signed_inputs)
        return std::unexpected(signed_inputs.error());
    // Taken after signing, so that the recorded weight includes the witnesses.
    auto record = record_of(tx);
    if (!record) return std::unexpected(record.error());
    out.record = std::move(*record);
    return out;
}

Result<void> OnchainWallet::hand_out_change(const SignedTx& signed_tx) {
    // Without a change output no address was used, so there is nothing to record.
    if (!signed_tx.change_index) return {};
    const std::uint32_t next = *signed_tx.change_index + 1;
    auto raised = store_->raise_next_index(Chain::Change, next);
    if (!raised) return std::unexpected(raised.error());
    auto& stored = next_index_[slot(Chain::Change)];
    // max keeps the index from moving back if it has already passed this transaction's change.
    stored = std::max(stored, next);
    return {};
}

Result<chain::EsploraTx> OnchainWallet::record_of(const bitcoin::Transaction& tx) const {
    chain::EsploraTx record;
    record.txid = bitcoin::hash_to_hex(tx.txid());
    record.version = static_cast<std::int32_t>(tx.version);
    record.locktime = tx.lock_time;
    record.weight = tx.weight();
    std::uint64_t in = 0, out = 0;
    for (const auto& input : tx.inputs) {
        const std::string prev_txid = bitcoin::hash_to_hex(input.prevout.txid);
        auto prev_tx = txs_.find(prev_txid);
        const auto index = input.prevout.index;
        // Values and scripts of the spent outputs come from txs_, as the transaction itself does
        // not carry them. Checking the index first keeps the lookup in bounds, and the ownership
        // test refuses outputs that our transactions paid to others.
        if (prev_tx == txs_.end() || index >= prev_tx->second.tx.outputs.size() ||
            !owned_.contains(script_key(prev_tx->second.tx.outputs[index].script_pubkey))) {
            return fail("the transaction spends " + prev_txid + ":" + std::to_string(index) +
                        ", which is not an output of this wallet");
        }
        const auto& prev = prev_tx->second.tx.outputs[index];
        in += prev.value;
        record.inputs.push_back({prev_txid, index, false, input.sequence, prev});
    }
    for (const auto& output : tx.outputs) {
        record.outputs.push_back({output.script_pubkey, output.value});
        out += output.value;
    }
    // Refusing outputs above inputs also keeps the unsigned fee below from wrapping.
    if (tx.inputs.empty() || tx.outputs.empty() || out > in)
        return fail("the transaction is not a valid spend");
    record.fee = in - out;
    return record;
}

Result<void> OnchainWallet::keep_own_tx(const chain::EsploraTx& record) {
    // The first-seen time is set to now, even if the txid was already known, since
    // insert_or_assign replaces the old entry.
    store::WalletTxRecord stored{record, unix_now()};
    auto saved = store_->put_wallet_tx(stored);
    if (!saved) return std::unexpected(saved.error());
    txs_.insert_or_assign(record.txid, std::move(stored));
    return {};
}

}  // namespace ln::wallet
