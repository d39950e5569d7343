#!/usr/bin/env node
// The Electrum server's merkle branches lead back to the merkle root bcoin computes, for every
// position in trees of one to nine transactions (odd levels duplicate their last hash).
'use strict';

const assert = require('assert');
const crypto = require('crypto');
const hash256 = require('bcrypto/lib/hash256');
const merkle = require('bcrypto/lib/merkle');
const { merkle_branch } = require('./electrum');

// How Electrum checks a proof: fold the branch into the leaf, left or right by the position bits.
function root_from_branch(leaf, branch, pos) {
    let hash = leaf;
    branch.forEach((sibling_text, level) => {
        const sibling = Buffer.from(sibling_text, 'hex').reverse();
        const pair = (pos >> level) & 1 ? [sibling, hash] : [hash, sibling];
        hash = hash256.digest(Buffer.concat(pair));
    });
    return hash;
}

for (let count = 1; count <= 9; count++) {
    const leaves = Array.from({ length: count }, () => crypto.randomBytes(32));
    const [root] = merkle.createRoot(hash256, [...leaves]);  // it appends its inner nodes
    for (let pos = 0; pos < count; pos++) {
        const branch = merkle_branch(leaves.map((leaf) => leaf.toString('hex')), pos);
        assert.deepStrictEqual(root_from_branch(leaves[pos], branch, pos), root,
            `branch of position ${pos} among ${count}`);
    }
}
console.log('merkle branches of 1 to 9 transactions lead to the root');
