"""Derives keys and addresses, and reads a transaction, with Electrum's own code, so that the
node library's results can be compared with an independent implementation.

Run with Debian's interpreter (/usr/bin/python3), which has python3-electrum. Prints one
"name value" line per result; prints "SKIP reason" and exits 0 if Electrum cannot be imported.
"""
import argparse
import sys

try:
    from electrum import bip32, bitcoin, constants, ecc, keystore, transaction
    from electrum.crypto import sha256d
except ImportError as error:  # pragma: no cover - depends on the machine
    print(f"SKIP {sys.executable} cannot import electrum: {error}")
    sys.exit(0)

NETWORKS = {
    "mainnet": (constants.BitcoinMainnet, 0),
    "testnet": (constants.BitcoinTestnet, 1),
    "signet": (constants.BitcoinSignet, 1),
    "regtest": (constants.BitcoinRegtest, 1),
}


def derive(phrase, passphrase):
    seed = keystore.bip39_to_seed(phrase, passphrase)
    print("seed", seed.hex())
    standard_root = bip32.BIP32Node.from_rootseed(seed, xtype="standard")
    segwit_root = bip32.BIP32Node.from_rootseed(seed, xtype="p2wpkh")
    for name, (net, coin) in NETWORKS.items():
        constants.net = net  # WIF encoding reads the global network
        print(f"{name}.root_xprv", standard_root.to_xprv(net=net))
        print(f"{name}.root_xpub", standard_root.to_xpub(net=net))
        account = segwit_root.subkey_at_private_derivation(f"m/84h/{coin}h/0h")
        print(f"{name}.account_zprv", account.to_xprv(net=net))
        print(f"{name}.account_zpub", account.to_xpub(net=net))
        account_public = account.convert_to_public()
        for chain, count in ((0, 5), (1, 3)):
            for index in range(count):
                node = account.subkey_at_private_derivation(f"m/{chain}/{index}")
                public = account_public.subkey_at_public_derivation(f"m/{chain}/{index}")
                assert public.eckey.get_public_key_bytes() == node.eckey.get_public_key_bytes()
                pubkey = node.eckey.get_public_key_hex(compressed=True)
                print(f"{name}.{chain}/{index}.p2wpkh", bitcoin.pubkey_to_address("p2wpkh", pubkey, net=net))
                print(f"{name}.{chain}/{index}.p2pkh", bitcoin.pubkey_to_address("p2pkh", pubkey, net=net))
                print(f"{name}.{chain}/{index}.wif",
                      bitcoin.serialize_privkey(node.eckey.get_secret_bytes(), True, "p2pkh", internal_use=True))


def read_transaction(tx_hex, amounts, network):
    net = NETWORKS[network][0]
    constants.net = net  # output addresses are written for the global network
    tx = transaction.Transaction(tx_hex)
    print("tx.txid", tx.txid())
    print("tx.wtxid", tx.wtxid())
    for i, out in enumerate(tx.outputs()):
        print(f"tx.output.{i}", out.value, out.address)
    # Check each P2WPKH input's signature against Electrum's own BIP 143 preimage.
    partial = transaction.PartialTransaction.from_tx(tx)
    for i, (txin, amount) in enumerate(zip(tx.inputs(), amounts)):
        signature, pubkey = txin.witness_elements()
        pin = partial.inputs()[i]
        pin._trusted_value_sats = amount
        pin.script_type = "p2wpkh"
        pin.pubkeys = [pubkey]
        pin.num_sig = 1
        digest = sha256d(bytes.fromhex(partial.serialize_preimage(i)))
        compact = ecc.sig_string_from_der_sig(signature[:-1])
        valid = ecc.ECPubkey(pubkey).verify_message_hash(compact, digest)
        print(f"tx.input.{i}.signature", "valid" if valid else "invalid")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--phrase")
    parser.add_argument("--passphrase", default="")
    parser.add_argument("--tx")
    parser.add_argument("--amounts", default="")
    parser.add_argument("--network", default="regtest")
    args = parser.parse_args()
    if args.phrase:
        derive(args.phrase, args.passphrase)
    if args.tx:
        read_transaction(args.tx, [int(a) for a in args.amounts.split(",") if a], args.network)


if __name__ == "__main__":
    main()
