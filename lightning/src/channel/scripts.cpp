/*
 * Each function here assembles one witness script as raw bytes with a ScriptBuilder and hands the
 * bytes out through take(). The funding, to_local, to_remote and anchor scripts are single chains
 * of opcodes. htlc_script instead passes one builder through the three helpers, which append
 * fragments that are not valid scripts alone: revocation_branch leaves an OP_IF open that
 * htlc_script must close. An output commits to the hash of its script, so a changed opcode or push
 * yields an output that the counterparty's signatures do not match.
 */
#include "channel/scripts.hpp"

namespace ln::channel {
namespace {

using bitcoin::ScriptBuilder;
namespace op = bitcoin::op;

constexpr std::uint8_t OP_IFDUP = 0x73;

// The branch both HTLC scripts open with: the revocation key spends at once.
ScriptBuilder& revocation_branch(ScriptBuilder& b, const crypto::PublicKey& revocation,
                                 const crypto::PublicKey& counterparty_htlc) {
    // OP_DUP keeps the top witness item for the OP_ELSE part. There the counterparty's key goes
    // beneath it, and the size test leaves true for a 32-byte item, the length of a preimage. The
    // caller's next opcode must consume that flag.
    return b.op(op::OP_DUP)
        .op(op::OP_HASH160)
        .push(crypto::hash160(revocation.bytes()))
        .op(op::OP_EQUAL)
        .op(op::OP_IF)
        .op(op::OP_CHECKSIG)
        .op(op::OP_ELSE)
        .push(counterparty_htlc.bytes())
        .op(op::OP_SWAP)
        .op(op::OP_SIZE)
        .number(32)
        .op(op::OP_EQUAL);
}

ScriptBuilder& two_of_two_with_holder(ScriptBuilder& b, const crypto::PublicKey& holder_htlc) {
    // The counterparty's key already lies on the stack, and OP_SWAP lifts it above the 2, so the
    // key order is counterparty, then holder. OP_CHECKMULTISIG needs the signatures in that same
    // order.
    return b.number(2).op(op::OP_SWAP).push(holder_htlc.bytes()).number(2).op(op::OP_CHECKMULTISIG);
}

ScriptBuilder& preimage_check(ScriptBuilder& b, const crypto::Bytes32& payment_hash) {
    // OP_HASH160 is RIPEMD160 of SHA256 and the payment hash is already the SHA256 of the
    // preimage, so one more RIPEMD160 gives the value to compare with.
    return b.op(op::OP_HASH160).push(crypto::ripemd160(payment_hash)).op(op::OP_EQUALVERIFY);
}

}  // namespace

bitcoin::Script funding_script(const crypto::PublicKey& a, const crypto::PublicKey& b) {
    // Sorting makes the script independent of the argument order, so both peers get the same
    // funding output.
    const bool a_first = a.bytes() < b.bytes();
    const auto& first = a_first ? a : b;
    const auto& second = a_first ? b : a;
    return ScriptBuilder()
        .number(2)
        .push(first.bytes())
        .push(second.bytes())
        .number(2)
        .op(op::OP_CHECKMULTISIG)
        .take();
}

bitcoin::Script to_local_script(const crypto::PublicKey& revocation, std::uint16_t to_self_delay,
                                const crypto::PublicKey& holder_delayed) {
    // Each branch leaves just a key, and the OP_CHECKSIG after OP_ENDIF serves both.
    // OP_CHECKSEQUENCEVERIFY does not pop its operand, hence the OP_DROP.
    return ScriptBuilder()
        .op(op::OP_IF)
        .push(revocation.bytes())
        .op(op::OP_ELSE)
        .number(to_self_delay)
        .op(op::OP_CHECKSEQUENCEVERIFY)
        .op(op::OP_DROP)
        .push(holder_delayed.bytes())
        .op(op::OP_ENDIF)
        .op(op::OP_CHECKSIG)
        .take();
}

bitcoin::Script anchors_to_remote_script(const crypto::PublicKey& counterparty_payment) {
    // OP_CHECKSIGVERIFY leaves nothing behind, so the 1 that OP_CHECKSEQUENCEVERIFY keeps on the
    // stack is the script's true result and must not be dropped.
    return ScriptBuilder()
        .push(counterparty_payment.bytes())
        .op(op::OP_CHECKSIGVERIFY)
        .number(1)
        .op(op::OP_CHECKSEQUENCEVERIFY)
        .take();
}

bitcoin::Script anchor_script(const crypto::PublicKey& funding_key) {
    // A good signature leaves 1, OP_IFDUP copies it and OP_NOTIF eats the copy. An empty signature
    // leaves 0, which is not copied, and the 16 then remains as the true result.
    return ScriptBuilder()
        .push(funding_key.bytes())
        .op(op::OP_CHECKSIG)
        .op(OP_IFDUP)
        .op(op::OP_NOTIF)
        .number(16)
        .op(op::OP_CHECKSEQUENCEVERIFY)
        .op(op::OP_ENDIF)
        .take();
}

bitcoin::Script htlc_script(CommitmentFormat format, HtlcDirection direction,
                            const crypto::PublicKey& revocation, const crypto::PublicKey& holder_htlc,
                            const crypto::PublicKey& counterparty_htlc, const crypto::Bytes32& payment_hash,
                            std::uint32_t cltv_expiry) {
    // `cltv_expiry` enters the script of a received HTLC only; for an offered one the argument has
    // no effect.
    ScriptBuilder b;
    revocation_branch(b, revocation, counterparty_htlc);
    if (direction == HtlcDirection::Offered) {
        // Not a preimage: the holder times out through HTLC-timeout (which carries the CLTV);
        // a preimage: the counterparty claims.
        b.op(op::OP_NOTIF).op(op::OP_DROP);
        two_of_two_with_holder(b, holder_htlc);
        b.op(op::OP_ELSE);
        preimage_check(b, payment_hash).op(op::OP_CHECKSIG).op(op::OP_ENDIF);
    } else {
        // A preimage: the holder claims through HTLC-success; otherwise the counterparty after
        // the CLTV.
        b.op(op::OP_IF);
        preimage_check(b, payment_hash);
        two_of_two_with_holder(b, holder_htlc);
        b.op(op::OP_ELSE)
            .op(op::OP_DROP)
            .number(cltv_expiry)
            .op(op::OP_CHECKLOCKTIMEVERIFY)
            .op(op::OP_DROP)
            .op(op::OP_CHECKSIG)
            .op(op::OP_ENDIF);
    }
    // Placed after the inner OP_ENDIF, the delay applies to both inner branches, while a spend
    // with the revocation key skips it. The signature result stays beneath the dropped 1.
    if (format == CommitmentFormat::Anchors) b.number(1).op(op::OP_CHECKSEQUENCEVERIFY).op(op::OP_DROP);
    return b.op(op::OP_ENDIF).take();
}

}  // namespace ln::channel
