#!/usr/bin/env node
// Checks that transactions spend their inputs as the script rules say, with bcoin's script
// interpreter and the standard verification flags: a test oracle for the spending transactions our
// node builds. Reads a JSON array of {"tx": hex, "index": n, "script_pubkey": hex, "value": sats}
// from the file named by the first argument and prints one JSON array of {"ok": bool, "error": text}.
'use strict';

const fs = require('fs');
const path = require('path');
const bcoin = require(path.join(__dirname, 'node_modules', 'bcoin'));

function check(item) {
  try {
    const tx = bcoin.TX.fromRaw(Buffer.from(item.tx, 'hex'));
    const coin = new bcoin.Output({
      value: item.value,
      script: bcoin.Script.fromRaw(Buffer.from(item.script_pubkey, 'hex'))
    });
    tx.checkInput(item.index, coin, bcoin.Script.flags.STANDARD_VERIFY_FLAGS);
    return {ok: true};
  } catch (e) {
    return {ok: false, error: String(e.message || e)};
  }
}

const items = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
process.stdout.write(JSON.stringify(items.map(check)) + '\n');
