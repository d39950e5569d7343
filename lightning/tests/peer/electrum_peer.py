#!/usr/bin/python3
"""An independent Lightning peer for interoperability tests, built on Electrum's BOLT 8
transport (Debian's python3-electrum; run it with /usr/bin/python3).

  electrum_peer.py connect HOST PORT NODE_ID   dial our listener
  electrum_peer.py listen                      print "LISTENING <port> <node id>", serve one peer

Either way, after the handshake it exchanges init, sends a ping and answers the other side's
ping, prints "CONNECTED <remote node id> <our node id>", waits a moment so the other side can
look at its peer list, and prints one JSON line with what it saw. Exit status 0 means every
step passed.
"""

import asyncio
import json
import os
import sys

from electrum import ecc
from electrum.lnmsg import decode_msg, encode_msg
from electrum.lntransport import LNResponderTransport, LNTransport
from electrum.lnutil import LNPeerAddr

REGTEST_CHAIN = bytes.fromhex("0f9188f13cb7b2c71f2a335e3a4fc328bf5beb436012afca590b1a11466e2206")[::-1]
# option_data_loss_protect, var_onion_optin, option_static_remotekey and payment_secret, required.
FEATURES = (1 << 0) | (1 << 8) | (1 << 12) | (1 << 14)
PING_SIZE = 12


def say(line):
    print(line, flush=True)


async def exchange(transport, our_id):
    flen = (FEATURES.bit_length() + 7) // 8
    transport.send_bytes(encode_msg("init", gflen=0, flen=flen, features=FEATURES.to_bytes(flen, "big"),
                                    init_tlvs={"networks": {"chains": REGTEST_CHAIN}}))
    seen = {"init": None, "pong": False, "answered_ping": False, "remote": transport.remote_pubkey().hex()}
    messages = transport.read_messages()
    async for raw in messages:
        name, payload = decode_msg(raw)
        if seen["init"] is None:
            if name != "init":
                raise RuntimeError("first message was " + name)
            features = int.from_bytes(payload["features"], "big") | int.from_bytes(payload["globalfeatures"], "big")
            chains = payload.get("init_tlvs", {}).get("networks", {}).get("chains")
            seen["init"] = {"features": features, "networks_ok": chains == REGTEST_CHAIN}
            transport.send_bytes(encode_msg("ping", num_pong_bytes=PING_SIZE, byteslen=0, ignored=b""))
            say(f"CONNECTED {seen['remote']} {our_id}")
        elif name == "ping":
            n = payload["num_pong_bytes"]
            transport.send_bytes(encode_msg("pong", byteslen=n, ignored=bytes(n)))
            seen["answered_ping"] = True
        elif name == "pong":
            seen["pong"] = len(payload["ignored"]) == PING_SIZE
        if seen["init"] and seen["pong"] and seen["answered_ping"]:
            break
    await asyncio.sleep(0.5)  # the other side checks its peer list meanwhile
    return seen


async def run(argv):
    privkey = os.urandom(32)
    our_id = ecc.ECPrivkey(privkey).get_public_key_bytes().hex()
    if argv[0] == "connect":
        host, port, node_id = argv[1], int(argv[2]), bytes.fromhex(argv[3])
        transport = LNTransport(privkey, LNPeerAddr(host, port, node_id), proxy=None)
        await transport.handshake()
        result = await exchange(transport, our_id)
        transport.close()
        return result
    done = asyncio.get_running_loop().create_future()

    async def serve(reader, writer):
        transport = LNResponderTransport(privkey, reader, writer)
        try:
            await transport.handshake()
            done.set_result(await exchange(transport, our_id))
        except Exception as e:  # reported by the caller, which fails the test
            if not done.done():
                done.set_exception(e)
        finally:
            transport.close()

    server = await asyncio.start_server(serve, "127.0.0.1", 0)
    say(f"LISTENING {server.sockets[0].getsockname()[1]} {our_id}")
    try:
        return await done
    finally:
        server.close()


def main():
    try:
        seen = asyncio.run(asyncio.wait_for(run(sys.argv[1:]), timeout=30))
    except Exception as e:
        say(json.dumps({"ok": False, "error": f"{type(e).__name__}: {e}"}))
        return 1
    ok = bool(seen["init"] and seen["init"]["networks_ok"] and seen["pong"] and seen["answered_ping"])
    say(json.dumps({"ok": ok, "remote": seen["remote"], "features": seen["init"]["features"]}))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
