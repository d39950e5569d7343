"""Derives a channel's keys and their BOLT 3 per-commitment keys with Electrum's own code, so
that the node library's channel keys can be compared with an independent implementation.

Run with Debian's interpreter (/usr/bin/python3), which has python3-electrum. Arguments: a BIP 32
seed, the coin type, a channel index, a per-commitment secret index and a peer's per-commitment
point, all as hex or decimal. Prints one "name value" line per result; prints "SKIP reason" and
exits 0 if Electrum cannot be imported.
"""
import argparse
import sys

try:
    from electrum import bip32, ecc
    from electrum import lnutil
except ImportError as error:  # pragma: no cover - depends on the machine
    print(f"SKIP {sys.executable} cannot import electrum: {error}")
    sys.exit(0)

FAMILIES = ("funding", "revocation", "payment", "delayed_payment", "htlc", "commitment_seed")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seed", required=True)
    parser.add_argument("--coin", type=int, required=True)
    parser.add_argument("--channel", type=int, required=True)
    parser.add_argument("--secret-index", type=int, required=True)
    parser.add_argument("--peer-point", required=True)
    args = parser.parse_args()

    root = bip32.BIP32Node.from_rootseed(bytes.fromhex(args.seed), xtype="standard")
    secrets = {}
    for family, name in enumerate(FAMILIES):
        node = root.subkey_at_private_derivation(f"m/9735h/{args.coin}h/1h/{family}h/{args.channel}h")
        secrets[name] = node.eckey.get_secret_bytes()
        if name != "commitment_seed":
            print(f"{name}.basepoint", node.eckey.get_public_key_hex(compressed=True))

    commitment_secret = lnutil.get_per_commitment_secret_from_seed(secrets["commitment_seed"], args.secret_index)
    our_point = ecc.ECPrivkey(commitment_secret).get_public_key_bytes(compressed=True)
    print("per_commitment_secret", commitment_secret.hex())
    print("per_commitment_point", our_point.hex())

    peer_point = bytes.fromhex(args.peer_point)
    payment_basepoint = ecc.ECPrivkey(secrets["payment"]).get_public_key_bytes(compressed=True)
    print("localpubkey", lnutil.derive_pubkey(payment_basepoint, peer_point).hex())
    local_privkey = lnutil.derive_privkey(int.from_bytes(secrets["payment"], "big"), peer_point)
    print("localprivkey", local_privkey.to_bytes(32, "big").hex())
    revocation_basepoint = ecc.ECPrivkey(secrets["revocation"]).get_public_key_bytes(compressed=True)
    print("revocationpubkey", lnutil.derive_blinded_pubkey(revocation_basepoint, our_point).hex())
    print("revocationprivkey", lnutil.derive_blinded_privkey(secrets["revocation"], commitment_secret).hex())


if __name__ == "__main__":
    main()
