// Bitcoin address text: writing the address of an output script for a network, and reading any
// valid address (Base58Check P2PKH/P2SH, bech32 segwit v0, bech32m v1 and later) back into the
// output script it pays, with plain English errors for everything else.
#pragma once

#include "bitcoin/script.hpp"
#include "lightning/network.hpp"
#include "lightning/result.hpp"

#include <string>
#include <string_view>

namespace ln::bitcoin {

struct Address {
    ScriptType type = ScriptType::NonStandard;
    Script script_pubkey;
    //! Which networks use this address format. Test networks share formats: a "tb1…" address
    //! is valid on testnet and signet, an "m…"/"n…"/"2…" address on testnet, signet and regtest.
    bool mainnet = false, testnet = false, signet = false, regtest = false;

    bool is_for(Network network) const;
    //! Names the networks of the format for messages, e.g. "mainnet" or "testnet or signet".
    std::string networks_text() const;
};

//! The address text of an output script on `network`: lower-case bech32 for witness v0,
//! bech32m for v1+, Base58Check for P2PKH and P2SH. Fails with "script has no address form"
//! for any other script (bare multisig, OP_RETURN, …).
Result<std::string> address_from_script(crypto::ByteView script_pubkey, Network network);

//! Parses address text of any network, exactly as given (surrounding spaces are an error).
//! Bech32 text may be all lower or all upper case. Every error starts "invalid address: " and
//! names the fault: empty text, unknown prefix, bad checksum, wrong checksum variant for the
//! witness version, bad witness version or program length, padding, unknown version byte,
//! wrong length.
Result<Address> parse_address(std::string_view text);

//! parse_address, then checks the network. A valid address of another network gives "address
//! is for a different network: it is a NAME address but the wallet is on NAME".
Result<Address> parse_address(std::string_view text, Network expected);

}  // namespace ln::bitcoin
