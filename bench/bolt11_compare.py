#!/usr/bin/python3
"""BOLT 11 decoding: ours against Electrum's lndecode and against the floor of one secp256k1
public-key recovery, on the same invoices (BOLT 11's valid examples that Electrum reads).

    /usr/bin/python3 bench/bolt11_compare.py [BUILD_DIR]

Runs BUILD_DIR/bench/bench_bolt11 (default build/) and times Electrum in this process. Times are
CPU times, medians of five runs, so other work on the machine disturbs them little.
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from electrum import constants
from electrum.lnaddr import lndecode

ROOT = Path(__file__).resolve().parent.parent
NETS = [("lnbcrt", constants.BitcoinRegtest), ("lntbs", constants.BitcoinSignet),
        ("lnbc", constants.BitcoinMainnet), ("lntb", constants.BitcoinTestnet)]


def net_of(text):
    return next(net for prefix, net in NETS if text.lower().startswith(prefix))


def common_invoices():
    vectors = json.loads((ROOT / "lightning/tests/data/bolt11-vectors.json").read_text(encoding="utf-8"))
    out = []
    for vector in vectors["valid"]:
        try:
            lndecode(vector["invoice"], net=net_of(vector["invoice"]))
            out.append(vector["invoice"])
        except Exception as e:  # Electrum refuses a few newer features; leave those out for both
            print(f"left out (Electrum: {type(e).__name__} {e}): {vector['name']}")
    return out


def electrum_us_per_decode(invoices, rounds=40, runs=5):
    pairs = [(text, net_of(text)) for text in invoices]
    results = []
    for _ in range(runs):
        start = time.process_time()
        for _ in range(rounds):
            for text, net in pairs:
                lndecode(text, net=net)
        results.append((time.process_time() - start) * 1e6 / (rounds * len(pairs)))
    return statistics.median(results)


def ours(build_dir, invoices):
    with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as f:
        f.write("\n".join(invoices) + "\n")
        path = f.name
    try:
        out = subprocess.run(
            [str(build_dir / "bench/bench_bolt11"), "--benchmark_format=json", "--benchmark_repetitions=5",
             "--benchmark_report_aggregates_only=true"],
            env={**os.environ, "BOLT11_BENCH_INVOICES": path}, check=True, capture_output=True, text=True).stdout
    finally:
        os.unlink(path)
    medians = {b["run_name"]: b for b in json.loads(out)["benchmarks"] if b.get("aggregate_name") == "median"}
    to_us = {"ns": 1e-3, "us": 1.0, "ms": 1e3}
    decode = medians["bolt11_decode"]
    recover = medians["secp256k1_recover"]
    per_decode = decode["cpu_time"] * to_us[decode["time_unit"]] / len(invoices)
    return per_decode, recover["cpu_time"] * to_us[recover["time_unit"]]


def main():
    build_dir = Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "build"
    invoices = common_invoices()
    our_us, floor_us = ours(build_dir, invoices)
    electrum_us = electrum_us_per_decode(invoices)
    print(f"invoices: {len(invoices)}")
    print(f"ours:     {our_us:8.1f} us per decode")
    print(f"floor:    {floor_us:8.1f} us per secp256k1 public-key recovery")
    print(f"electrum: {electrum_us:8.1f} us per decode")
    print(f"ours / floor    = {our_us / floor_us:.2f}  (goal: at most 1.2)")
    print(f"electrum / ours = {electrum_us / our_us:.1f}")


if __name__ == "__main__":
    main()
