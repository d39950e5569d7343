#!/usr/bin/python3
"""Checks our BOLT 11 invoices against Electrum's reader and writer (Debian's python3-electrum).

    electrum_interop.py decode FILE   FILE: JSON list of invoice texts; prints a JSON list of the
                                      fields Electrum reads from each (or {"error": ...}).
    electrum_interop.py encode FILE   FILE: JSON {"key": hex, "invoices": [fields...]}; prints a
                                      JSON list of invoice texts that Electrum writes and signs.

Fields use the names of lightning/tests/data/bolt11-vectors.json. Must run under the Debian
interpreter (/usr/bin/python3), where the electrum package lives.
"""
import json
import sys
from decimal import Decimal

from electrum import constants, segwit_addr
from electrum.bitcoin import b58_address_to_hash160, hash160_to_b58_address
from electrum.lnaddr import LnAddr, lndecode, lnencode

NETS = {
    "mainnet": constants.BitcoinMainnet,
    "testnet": constants.BitcoinTestnet,
    "signet": constants.BitcoinSignet,
    "regtest": constants.BitcoinRegtest,
}
# Longest currency codes first, as "bcrt" and "tbs" begin like "bc" and "tb".
PREFIXES = [("lnbcrt", "regtest"), ("lntbs", "signet"), ("lnbc", "mainnet"), ("lntb", "testnet")]


def network_of(text):
    lower = text.lower()
    for prefix, name in PREFIXES:
        if lower.startswith(prefix):
            return name
    raise ValueError("unknown prefix")


def fallback_fields(address, net):
    version, program = segwit_addr.decode_segwit_address(net.SEGWIT_HRP, address)
    if version is not None:
        return {"version": version, "program": bytes(program).hex()}
    addrtype, h160 = b58_address_to_hash160(address)
    return {"version": 17 if addrtype == net.ADDRTYPE_P2PKH else 18, "program": h160.hex()}


def fallback_address(fallback, net):
    program = bytes.fromhex(fallback["program"])
    if fallback["version"] == 17:
        return hash160_to_b58_address(program, net.ADDRTYPE_P2PKH)
    if fallback["version"] == 18:
        return hash160_to_b58_address(program, net.ADDRTYPE_P2SH)
    return segwit_addr.encode_segwit_address(net.SEGWIT_HRP, fallback["version"], program)


def feature_bits(value):
    return [bit for bit in range(value.bit_length()) if value >> bit & 1]


def read(text):
    name = network_of(text)
    net = NETS[name]
    addr = lndecode(text, net=net)
    tags = {}
    for key, value in addr.tags:
        tags.setdefault(key, value)
    h = tags.get("h")
    return {
        "network": name,
        "amount_msat": addr.get_amount_msat(),
        "timestamp": addr.date,
        "payment_hash": addr.paymenthash.hex(),
        "payment_secret": addr.payment_secret.hex() if addr.payment_secret else None,
        "description": tags.get("d"),
        "description_hash": h.hex() if h is not None else None,
        "expiry": addr.get_expiry(),
        "min_final_cltv_expiry": addr.get_min_final_cltv_expiry(),
        "features": feature_bits(tags.get("9", 0)),
        "fallbacks": [fallback_fields(v, net) for k, v in addr.tags if k == "f"],
        "route_hints": [
            [
                {
                    "node_id": hop[0].hex(),
                    "short_channel_id": int.from_bytes(hop[1], "big"),
                    "fee_base_msat": hop[2],
                    "fee_proportional_millionths": hop[3],
                    "cltv_expiry_delta": hop[4],
                }
                for hop in route
            ]
            for k, route in addr.tags
            if k == "r"
        ],
        "payee": addr.pubkey.serialize().hex(),
    }


def write(fields, key):
    net = NETS[fields["network"]]
    tags = []
    if fields.get("description") is not None:
        tags.append(("d", fields["description"]))
    if fields.get("hashed_description") is not None:
        tags.append(("h", fields["hashed_description"]))
    if fields.get("expiry") is not None:
        tags.append(("x", fields["expiry"]))
    if fields.get("min_final_cltv_expiry") is not None:
        tags.append(("c", fields["min_final_cltv_expiry"]))
    for fallback in fields.get("fallbacks", []):
        tags.append(("f", fallback_address(fallback, net)))
    for route in fields.get("route_hints", []):
        hops = []
        for hop in route:
            hops.append((bytes.fromhex(hop["node_id"]), hop["short_channel_id"].to_bytes(8, "big"),
                         hop["fee_base_msat"], hop["fee_proportional_millionths"], hop["cltv_expiry_delta"]))
        tags.append(("r", hops))
    if fields.get("features"):
        tags.append(("9", sum(1 << bit for bit in fields["features"])))
    if fields.get("payee_in_field"):
        tags.append(("n", bytes.fromhex(fields["payee"])))
    amount = fields.get("amount_msat")
    addr = LnAddr(
        paymenthash=bytes.fromhex(fields["payment_hash"]),
        payment_secret=bytes.fromhex(fields["payment_secret"]),
        amount=None if amount is None else Decimal(amount) / Decimal(10**11),
        net=net,
        tags=tags,
        date=fields["timestamp"],
    )
    return lnencode(addr, bytes.fromhex(key))


def main():
    mode, path = sys.argv[1], sys.argv[2]
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    if mode == "decode":
        out = []
        for text in data:
            try:
                out.append(read(text))
            except Exception as e:  # Electrum raises many kinds; report each as data
                out.append({"error": f"{type(e).__name__}: {e}"})
    elif mode == "encode":
        out = [write(fields, data["key"]) for fields in data["invoices"]]
    else:
        raise SystemExit(f"unknown mode {mode}")
    json.dump(out, sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main()
