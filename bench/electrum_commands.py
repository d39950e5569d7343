#!/usr/bin/python3 -P
# What one command to Debian's Electrum daemon costs, through its command line (a Python process
# per command) and straight to its JSON-RPC port (what lightning/tests/electrum/electrum_daemon.hpp
# does). The daemon runs offline in a temporary folder; no chain is needed.
#   bench/electrum_commands.py [ROUNDS]
import base64
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

ELECTRUM = ['/usr/bin/python3', '-P', '/usr/lib/python3/dist-packages/electrum/electrum', '--regtest']


def free_port():
    with socket.socket() as probe:
        probe.bind(('127.0.0.1', 0))
        return probe.getsockname()[1]


def timed(action, rounds):
    times = []
    for _ in range(rounds):
        started = time.monotonic()
        action()
        times.append(time.monotonic() - started)
    return statistics.median(times) * 1000, min(times) * 1000


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    folder = tempfile.mkdtemp(prefix='electrum-bench-')
    port = free_port()
    password = os.urandom(16).hex()
    os.makedirs(os.path.join(folder, 'regtest'))
    with open(os.path.join(folder, 'regtest', 'config'), 'w') as f:
        json.dump({'config_version': 3, 'rpchost': '127.0.0.1', 'rpcport': port, 'rpcuser': 'bench',
                   'rpcpassword': password}, f)
    authorization = 'Basic ' + base64.b64encode(f'bench:{password}'.encode()).decode()

    def rpc(method, **params):
        body = json.dumps({'jsonrpc': '2.0', 'id': 1, 'method': method, 'params': params}).encode()
        request = urllib.request.Request(f'http://127.0.0.1:{port}/', data=body,
                                         headers={'Authorization': authorization})
        with urllib.request.urlopen(request, timeout=30) as reply:
            answer = json.loads(reply.read())
        if 'error' in answer:
            raise RuntimeError(f'{method}: {answer["error"]}')
        return answer['result']

    started = time.monotonic()
    daemon = subprocess.Popen(ELECTRUM + ['-D', folder, '--offline', 'daemon'], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    try:
        while True:
            try:
                rpc('ping')
                break
            except OSError:
                if daemon.poll() is not None or time.monotonic() - started > 60:
                    raise RuntimeError('the Electrum daemon did not start')
                time.sleep(0.05)
        print(f'daemon answering after        {(time.monotonic() - started) * 1000:8.0f} ms')
        step = time.monotonic()
        rpc('create', seed_type='segwit')
        rpc('load_wallet')
        print(f'wallet created and loaded in  {(time.monotonic() - step) * 1000:8.0f} ms')

        cli = ELECTRUM + ['-D', folder, 'getbalance']
        median, best = timed(lambda: subprocess.run(cli, capture_output=True, check=True), rounds)
        print(f'getbalance, command line      {median:8.1f} ms median, {best:.1f} ms best ({rounds} runs)')
        median, best = timed(lambda: rpc('getbalance'), rounds * 10)
        print(f'getbalance, JSON-RPC          {median:8.1f} ms median, {best:.1f} ms best ({rounds * 10} runs)')
        median, best = timed(lambda: rpc('list_channels'), rounds * 10)
        print(f'list_channels, JSON-RPC       {median:8.1f} ms median, {best:.1f} ms best ({rounds * 10} runs)')
        rpc('stop')
        daemon.wait(timeout=10)
    finally:
        if daemon.poll() is None:
            daemon.send_signal(signal.SIGKILL)
            daemon.wait()
        shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == '__main__':
    sys.exit(main())
