#!/usr/bin/env python3
"""Extracts the commitment and HTLC transaction vectors of BOLT 3 (Appendix C, static_remotekey, and
Appendix F, anchors) into bolt03-commitment-vectors.json, which the transaction tests read.

Usage: extract_bolt03_vectors.py path/to/03-transactions.md > bolt03-commitment-vectors.json

Only facts are copied: parameters, keys, expected signatures and transactions. Which HTLCs a case uses
is not written next to each case in the text; it is worked out here from the balances (the channel
value less both balances is what the HTLCs hold) and checked, so a change in the text cannot slip by.
"""
import json
import re
import sys


def section(text, start_heading, end_heading):
    start = text.index(start_heading)
    end = text.index(end_heading, start)
    return text[start:end]


def keyed_values(block):
    """`key: value` and `key = value` lines, INTERNAL comments included, in order."""
    pairs = []
    for line in block.splitlines():
        line = line.strip()
        if line.startswith("INTERNAL: "):
            line = line[len("INTERNAL: "):]
        m = re.match(r"^([a-zA-Z_][a-zA-Z0-9_ ]*(?:\(htlc #\d+\))?)\s*[:=]\s*(\S+)$", line)
        if m:
            pairs.append((m.group(1).strip(), m.group(2)))
        m = re.match(r"^# (base|actual) commitment transaction fee = (\d+)$", line)
        if m:
            pairs.append((m.group(1) + "_fee_sat", m.group(2)))
        m = re.match(r"^# local_(htlc_)?signature = (\S+)$", line)
        if m:
            pairs.append(("local_" + (m.group(1) or "") + "signature", m.group(2)))
    return pairs


def strip_compressed_suffix(key_hex):
    # Private keys are shown as 32 bytes plus the trailing 01 of the "compressed" convention.
    assert len(key_hex) == 66 and key_hex.endswith("01"), key_hex
    return key_hex[:64]


def parse_common(appendix_c):
    head = appendix_c[: appendix_c.index("name: ")]
    values = dict(keyed_values(head))
    htlcs = []
    i = 0
    while f"htlc {i} direction" in values:
        direction = values[f"htlc {i} direction"]
        assert direction in ("remote->local", "local->remote"), direction
        htlcs.append({
            "offered": direction == "local->remote",
            "amount_msat": int(values[f"htlc {i} amount_msat"]),
            "cltv_expiry": int(values[f"htlc {i} expiry"]),
            "payment_preimage": values[f"htlc {i} payment_preimage"],
        })
        i += 1
    common = {
        "funding_txid": values["funding_tx_id"],
        "funding_output_index": int(values["funding_output_index"]),
        "funding_amount_sat": int(values["funding_amount_satoshi"]),
        "commitment_number": int(values["commitment_number"]),
        "to_self_delay": int(values["local_delay"]),
        "local_payment_basepoint": values["local_payment_basepoint"],
        "remote_payment_basepoint": values["remote_payment_basepoint"],
        "local_funding_privkey": strip_compressed_suffix(values["local_funding_privkey"]),
        "local_funding_pubkey": values["local_funding_pubkey"],
        "remote_funding_privkey": strip_compressed_suffix(values["remote_funding_privkey"]),
        "remote_funding_pubkey": values["remote_funding_pubkey"],
        # The HTLC basepoints equal the payment basepoints here, so the HTLC keys are the
        # payment keys: local_privkey signs for local_htlcpubkey, remote_privkey for remote_htlcpubkey.
        "local_htlc_privkey": strip_compressed_suffix(values["local_privkey"]),
        "local_htlcpubkey": values["local_htlcpubkey"],
        "remote_htlc_privkey": strip_compressed_suffix(values["remote_privkey"]),
        "remote_htlcpubkey": values["remote_htlcpubkey"],
        "local_delayedpubkey": values["local_delayedpubkey"],
        "revocation_pubkey": values["local_revocation_pubkey"],
        # With static_remotekey (and anchors) the to_remote output pays the remote payment basepoint.
        "remote_payment_pubkey": values["remote_payment_basepoint"],
    }
    assert values["local_htlc_basepoint"] == values["local_payment_basepoint"]
    assert values["remote_htlc_basepoint"] == values["remote_payment_basepoint"]
    return common, htlcs, int(values["local_dust_limit_satoshi"])


def htlcs_in_use(common, htlcs, to_local_msat, to_remote_msat, use_htlcs):
    """The indices of the test HTLCs a case commits: 0-4 normally, 1, 5 and 6 in the case whose
    balances leave room for exactly those (the two offered HTLCs with equal amount and hash)."""
    in_flight = common["funding_amount_sat"] * 1000 - to_local_msat - to_remote_msat
    if not use_htlcs:
        assert in_flight == 0
        return []
    for candidate in ([0, 1, 2, 3, 4], [1, 5, 6]):
        if sum(htlcs[i]["amount_msat"] for i in candidate) == in_flight:
            return candidate
    raise AssertionError(f"no HTLC set holds {in_flight} msat")


def parse_static_remotekey(appendix_c, common, htlcs, dust_limit):
    cases = []
    for block in appendix_c.split("    name: ")[1:]:
        name = block.splitlines()[0].strip()
        values = keyed_values(block)
        case = {"name": name, "dust_limit_sat": dust_limit, "htlc_txs": []}
        pending = {}
        for key, value in values:
            if key == "to_local_msat":
                case["to_local_msat"] = int(value)
            elif key == "to_remote_msat":
                case["to_remote_msat"] = int(value)
            elif key == "local_feerate_per_kw":
                case["feerate_per_kw"] = int(value)
            elif key == "remote_signature":
                case["remote_signature"] = value
            elif key == "local_signature":
                case["local_signature"] = value
            elif key == "output commit_tx":
                case["commit_tx"] = value
            elif key in ("base_fee_sat", "actual_fee_sat"):
                case[key] = int(value)
            elif key == "num_htlcs":
                case["num_htlc_outputs"] = int(value)
            elif key == "remote_htlc_signature":
                pending["remote_signature"] = value
            elif key == "local_htlc_signature":
                pending["local_signature"] = value
            elif key.startswith("htlc_success_tx") or key.startswith("htlc_timeout_tx"):
                index = int(re.search(r"#(\d+)", key).group(1))
                kind = "success" if key.startswith("htlc_success_tx") else "timeout"
                assert (kind == "timeout") == htlcs[index]["offered"], key
                case["htlc_txs"].append({"htlc": index, "kind": kind, "tx": value, **pending})
                pending = {}
        assert not pending and len(case["htlc_txs"]) == case["num_htlc_outputs"], name
        case["htlcs"] = htlcs_in_use(common, htlcs, case["to_local_msat"], case["to_remote_msat"],
                                     "no HTLCs" not in name)
        cases.append(case)
    return cases


def parse_anchors(appendix_f, common, htlcs):
    body = appendix_f[appendix_f.index("```yaml") + len("```yaml"): appendix_f.rindex("```")]
    cases = []
    for raw in json.loads(body):
        case = {
            "name": raw["Name"],
            "to_local_msat": raw["LocalBalance"],
            "to_remote_msat": raw["RemoteBalance"],
            "dust_limit_sat": raw["DustLimitSatoshis"],
            "feerate_per_kw": raw["FeePerKw"],
            "remote_signature": raw["RemoteSigHex"],
            "commit_tx": raw["ExpectedCommitmentTxHex"],
            # In output order; the text does not name the HTLC of each.
            "htlc_txs": [{"remote_signature": d["RemoteSigHex"], "tx": d["ResolutionTxHex"]}
                         for d in raw["HtlcDescs"]],
        }
        case["num_htlc_outputs"] = len(case["htlc_txs"])
        case["htlcs"] = htlcs_in_use(common, htlcs, case["to_local_msat"], case["to_remote_msat"],
                                     raw["UseTestHtlcs"])
        cases.append(case)
    return cases


def main():
    text = open(sys.argv[1], encoding="utf-8").read()
    appendix_c = section(text, "# Appendix C:", "# Appendix D:")
    appendix_f = section(text, "# Appendix F:", "# Appendix G:")
    common, htlcs, dust_limit = parse_common(appendix_c)
    out = {
        "source": "BOLT 3 Appendix C (static_remotekey) and Appendix F (anchors)",
        "common": common,
        "htlcs": htlcs,
        "static_remotekey": parse_static_remotekey(appendix_c, common, htlcs, dust_limit),
        "anchors": parse_anchors(appendix_f, common, htlcs),
    }
    json.dump(out, sys.stdout, indent=1)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
