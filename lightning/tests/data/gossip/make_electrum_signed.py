#!/usr/bin/python3
# Writes electrum-signed.json: a channel_announcement, both channel_updates and a
# node_announcement encoded and signed by Electrum (lnmsg, ecc), from fixed keys, so that our
# checks are tried on gossip another implementation produced. Run with Debian's python3-electrum.
import json
from electrum import ecc, lnmsg
from electrum.crypto import sha256d

REGTEST = bytes.fromhex("06226e46111a0b59caaf126043eb5bbf28c34f3a5e332a1fc7b2b73cf188910f")  # chain_hash order


def key(n):
    return ecc.ECPrivkey(bytes([n]) * 32)


def sig(priv, raw, offset):
    return priv.sign(sha256d(raw[offset:]), lambda r, s: r.to_bytes(32, "big") + s.to_bytes(32, "big"))


nodes = sorted([key(0x11), key(0x22)], key=lambda k: k.get_public_key_bytes())
funding = [key(0x33), key(0x44)]
scid = (431 << 40) | (1 << 16) | 0
zero = bytes(64)
fields = dict(len=0, features=b"", chain_hash=REGTEST, short_channel_id=scid.to_bytes(8, "big"),
              node_id_1=nodes[0].get_public_key_bytes(), node_id_2=nodes[1].get_public_key_bytes(),
              bitcoin_key_1=funding[0].get_public_key_bytes(), bitcoin_key_2=funding[1].get_public_key_bytes())
raw = lnmsg.encode_msg("channel_announcement", node_signature_1=zero, node_signature_2=zero,
                       bitcoin_signature_1=zero, bitcoin_signature_2=zero, **fields)
signatures = [(sig(k, raw, 2 + 256)) for k in (nodes[0], nodes[1], funding[0], funding[1])]
announcement = lnmsg.encode_msg("channel_announcement", node_signature_1=signatures[0],
                                node_signature_2=signatures[1], bitcoin_signature_1=signatures[2],
                                bitcoin_signature_2=signatures[3], **fields)

updates = []
for direction in (0, 1):
    body = dict(chain_hash=REGTEST, short_channel_id=scid.to_bytes(8, "big"), timestamp=1_700_000_000 + direction,
                message_flags=b"\x01", channel_flags=bytes([direction]), cltv_expiry_delta=40,
                htlc_minimum_msat=1000, fee_base_msat=1000, fee_proportional_millionths=100,
                htlc_maximum_msat=990_000_000)
    unsigned = lnmsg.encode_msg("channel_update", signature=zero, **body)
    updates.append(lnmsg.encode_msg("channel_update", signature=(sig(nodes[direction], unsigned, 66)), **body).hex())

node_body = dict(flen=0, features=b"", addrlen=0, timestamp=1_700_000_100, node_id=nodes[0].get_public_key_bytes(),
                 rgb_color=b"\x01\x02\x03", alias=b"electrum-fixture".ljust(32, b"\0"), addresses=b"")
unsigned = lnmsg.encode_msg("node_announcement", signature=zero, **node_body)
node = lnmsg.encode_msg("node_announcement", signature=(sig(nodes[0], unsigned, 66)), **node_body)

print(json.dumps({"chain_hash": REGTEST.hex(), "channel_announcement": announcement.hex(),
                  "channel_update_0": updates[0], "channel_update_1": updates[1],
                  "node_announcement": node.hex()}, indent=2))
