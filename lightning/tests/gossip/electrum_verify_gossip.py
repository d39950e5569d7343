#!/usr/bin/python3
# Electrum's own checks of the gossip messages given in hex (channel_announcement,
# node_announcement, channel_update): prints "VERDICT<i> ok" or "VERDICT<i> <why>" for each.
import sys

try:
    from electrum import lnmsg
    from electrum.channel_db import ChannelDB
    from electrum.lnverifier import verify_sig_for_channel_update
except ImportError as e:
    print("SKIP electrum is not installed: %s" % e)
    sys.exit(0)

updates_signers = {}
for i, text in enumerate(sys.argv[1:]):
    raw = bytes.fromhex(text)
    try:
        kind, payload = lnmsg.decode_msg(raw)
        payload["raw"] = raw
        if kind == "channel_announcement":
            ChannelDB.verify_channel_announcement(payload)
            updates_signers = {0: payload["node_id_1"], 1: payload["node_id_2"]}
        elif kind == "node_announcement":
            ChannelDB.verify_node_announcement(payload)
        elif kind == "channel_update":
            direction = payload["channel_flags"][0] & 1
            if not verify_sig_for_channel_update(payload, updates_signers[direction]):
                raise ValueError("bad signature")
        else:
            raise ValueError("unexpected " + kind)
        print("VERDICT%d ok" % i)
    except Exception as e:  # noqa: BLE001 - the verdict is the point
        print("VERDICT%d %s" % (i, str(e).replace(" ", "_") or type(e).__name__))
