"""Builds a static_remotekey commitment transaction and its HTLC transactions with Electrum's
own code (electrum.lnutil), so that the node library's builders can be compared with an
independent implementation.

Run with Debian's interpreter (/usr/bin/python3), which has python3-electrum. Arguments are
`name=value` pairs (keys in hex, HTLCs as `htlc=offered|received,amount_msat,hash_hex,cltv`).
Prints "commitment_txid <hex>" and one "htlc_txid.<output index> <hex>" line per HTLC
transaction; prints "SKIP reason" and exits 0 if Electrum cannot be imported.
"""
import sys

try:
    from electrum import lnutil
    from electrum.lnutil import HTLCOwner, ScriptHtlc, UpdateAddHtlc
except ImportError as error:  # pragma: no cover - depends on the machine
    print(f"SKIP {sys.executable} cannot import electrum: {error}")
    sys.exit(0)


def main(argv):
    args = {}
    htlcs = []
    for item in argv:
        name, value = item.split("=", 1)
        if name == "htlc":
            direction, amount, payment_hash, cltv = value.split(",")
            htlcs.append((direction == "offered", int(amount), bytes.fromhex(payment_hash), int(cltv)))
        else:
            args[name] = value
    key = lambda name: bytes.fromhex(args[name])
    feerate = int(args["feerate_per_kw"])
    dust_limit = int(args["dust_limit_sat"])

    scripts = []
    for offered, amount_msat, payment_hash, cltv in htlcs:
        threshold = (lnutil.offered_htlc_trim_threshold_sat if offered else lnutil.received_htlc_trim_threshold_sat)(
            dust_limit_sat=dust_limit, feerate=feerate)
        if amount_msat // 1000 < threshold:
            continue
        if offered:
            script = lnutil.make_offered_htlc(key("revocation"), key("counterparty_htlc"), key("holder_htlc"),
                                              payment_hash)
        else:
            script = lnutil.make_received_htlc(key("revocation"), key("counterparty_htlc"), key("holder_htlc"),
                                               payment_hash, cltv)
        update = UpdateAddHtlc(amount_msat=amount_msat, payment_hash=payment_hash, cltv_expiry=cltv, timestamp=0)
        scripts.append((offered, ScriptHtlc(script, update)))

    fees = lnutil.calc_fees_for_commitment_tx(num_htlcs=len(scripts), feerate=feerate,
                                              is_local_initiator=args["funder"] == "holder")
    tx = lnutil.make_commitment(
        ctn=int(args["commitment_number"]),
        local_funding_pubkey=key("holder_funding"),
        remote_funding_pubkey=key("counterparty_funding"),
        remote_payment_pubkey=key("counterparty_payment"),
        funder_payment_basepoint=key("opener_payment_basepoint"),
        fundee_payment_basepoint=key("accepter_payment_basepoint"),
        revocation_pubkey=key("revocation"),
        delayed_pubkey=key("holder_delayed"),
        to_self_delay=int(args["to_self_delay"]),
        funding_txid=args["funding_txid"],
        funding_pos=int(args["funding_index"]),
        funding_sat=int(args["funding_sat"]),
        local_amount=int(args["to_holder_msat"]),
        remote_amount=int(args["to_counterparty_msat"]),
        dust_limit_sat=dust_limit,
        fees_per_participant=fees,
        htlcs=[s for _, s in scripts])
    txid = tx.txid()
    print("commitment_txid", txid)

    outputs = [o.scriptpubkey for o in tx.outputs()]
    for offered, s in scripts:
        p2wsh = bytes.fromhex(lnutil.bitcoin.address_to_script(
            lnutil.bitcoin.redeem_script_to_address("p2wsh", s.redeem_script.hex())))
        index = outputs.index(p2wsh)  # the cross-check uses distinct HTLCs
        _, output = lnutil.make_htlc_tx_output(
            amount_msat=s.htlc.amount_msat, local_feerate=feerate, revocationpubkey=key("revocation"),
            local_delayedpubkey=key("holder_delayed"), success=not offered, to_self_delay=int(args["to_self_delay"]))
        inputs = lnutil.make_htlc_tx_inputs(txid, index, s.htlc.amount_msat, s.redeem_script.hex())
        htlc_tx = lnutil.make_htlc_tx(cltv_expiry=s.htlc.cltv_expiry if offered else 0, inputs=inputs, output=output)
        print(f"htlc_txid.{index}", htlc_tx.txid())


if __name__ == "__main__":
    main(sys.argv[1:])
