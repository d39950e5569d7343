"""Builds and peels BOLT 4 onions and error packets with Electrum's own code (electrum.lnonion), so
the node library's onion layer can be compared with an independent implementation.

Run with Debian's interpreter (/usr/bin/python3), which has python3-electrum. The first argument
picks the job; the others are hex. Prints one "name value" line per result; prints "SKIP reason"
and exits 0 if Electrum cannot be imported.

  peel ONION NODE_KEY ASSOCIATED_DATA        one layer: final flag, payload fields, next packet
  build SESSION_KEY ASSOCIATED_DATA PUBKEY:PAYLOAD...   payloads are TLV streams (no length)
  error NODE_KEY ONION FAILURE_MESSAGE       the failing hop's error packet
  decode_error PACKET SESSION_KEY PUBKEY...  who sent it and the failure message
"""
import sys

try:
    from electrum import lnonion
    from electrum.lnonion import OnionHopsDataSingle, OnionPacket, OnionRoutingFailure
except ImportError as error:  # pragma: no cover - depends on the machine
    print(f"SKIP {sys.executable} cannot import electrum: {error}")
    sys.exit(0)


def peel(onion, node_key, associated_data):
    packet = OnionPacket.from_bytes(bytes.fromhex(onion))
    processed = lnonion.process_onion_packet(packet, bytes.fromhex(associated_data), bytes.fromhex(node_key))
    print(f"final {int(processed.are_we_final)}")
    payload = processed.hop_data.payload
    fields = {
        "amt_to_forward": ("amt_to_forward", "amt_to_forward"),
        "outgoing_cltv_value": ("outgoing_cltv_value", "outgoing_cltv_value"),
        "short_channel_id": ("short_channel_id", "short_channel_id"),
        "payment_secret": ("payment_data", "payment_secret"),
        "total_msat": ("payment_data", "total_msat"),
        "payment_metadata": ("payment_metadata", "payment_metadata"),
    }
    for name, (record, field) in fields.items():
        if record in payload:
            value = payload[record][field]
            print(f"{name} {value.hex() if isinstance(value, bytes) else value}")
    if not processed.are_we_final:
        print(f"next {processed.next_packet.to_bytes().hex()}")


def build(session_key, associated_data, hops):
    pubkeys, hops_data = [], []
    for hop in hops:
        pubkey, payload = hop.split(":")
        pubkeys.append(bytes.fromhex(pubkey))
        data = OnionHopsDataSingle(is_tlv_payload=True)
        data._raw_bytes_payload = bytes.fromhex(payload)
        hops_data.append(data)
    packet = lnonion.new_onion_packet(pubkeys, bytes.fromhex(session_key), hops_data, bytes.fromhex(associated_data))
    print(f"onion {packet.to_bytes().hex()}")


def error(node_key, onion, failure_message):
    reason = OnionRoutingFailure.from_bytes(bytes.fromhex(failure_message))
    packet = OnionPacket.from_bytes(bytes.fromhex(onion))
    print(f"packet {lnonion.construct_onion_error(reason, packet, bytes.fromhex(node_key)).hex()}")


def decode_error(packet, session_key, pubkeys):
    try:
        failure, sender = lnonion.decode_onion_error(
            bytes.fromhex(packet), [bytes.fromhex(key) for key in pubkeys], bytes.fromhex(session_key))
    except lnonion.FailedToDecodeOnionError:
        print("sender none")
        return
    print(f"sender {sender}")
    print(f"failure {failure.to_bytes().hex()}")


def main():
    job, args = sys.argv[1], sys.argv[2:]
    if job == "peel":
        peel(*args)
    elif job == "build":
        build(args[0], args[1], args[2:])
    elif job == "error":
        error(*args)
    elif job == "decode_error":
        decode_error(args[0], args[1], args[2:])
    else:
        raise SystemExit(f"unknown job {job}")


if __name__ == "__main__":
    main()
