/*
 * Turns a ChannelState, or a plain list of HTLCs, into a versioned byte string and back. Fields
 * carry no names or tags, so their order is the format: each write function has a read function
 * that must take the same fields in the same order and width. serialize_state writes the current
 * version, while parse_state also takes older ones and skips the fields they lack. Reader notes
 * the first problem instead of returning it, so the parsers run straight through and test for an
 * error before they hand out a result. Bytes left over at the end count as an error too.
 */
#include "channel/state_codec.hpp"

#include "encoding/byte_reader.hpp"
#include "encoding/byte_writer.hpp"

namespace ln::channel {
namespace {

// Integers are written big-endian. Data of variable length gets a length prefix; arrays and keys
// get none, because their size is fixed by the type.
class Writer {
public:
    void u8(std::uint8_t v) { w_.write_u8(v); }
    void u16(std::uint16_t v) { w_.write_u16_be(v); }
    void u32(std::uint32_t v) { w_.write_u32_be(v); }
    void u64(std::uint64_t v) { w_.write_u64_be(v); }
    void flag(bool v) { u8(v ? 1 : 0); }
    void bytes(std::span<const std::uint8_t> b) {
        // The 32-bit length lets Reader::bytes find the end of the field.
        u32(static_cast<std::uint32_t>(b.size()));
        w_.write_bytes(b);
    }
    template <std::size_t N>
    void array(const std::array<std::uint8_t, N>& a) {
        // No length is stored, so the reader has to ask for the same N; a different N would shift
        // the fields that follow.
        w_.write_bytes(a);
    }
    void key(const crypto::PublicKey& k) { w_.write_bytes(k.bytes()); }
    template <class T, class F>
    void optional(const std::optional<T>& v, F write) {
        // One flag byte, then the value only when there is one. An empty optional therefore takes
        // a single byte.
        flag(v.has_value());
        if (v) write(*v);
    }
    std::vector<std::uint8_t> take() { return w_.take(); }

private:
    ByteWriter w_;
};

// Reads with a sticky error: after the first failure every read gives a default value, and
// error() says what went wrong first.
class Reader {
public:
    explicit Reader(crypto::ByteView b) : r_(b) {}
    std::uint8_t u8() { return take(r_.read_u8()); }
    std::uint16_t u16() { return take(r_.read_u16_be()); }
    std::uint32_t u32() { return take(r_.read_u32_be()); }
    std::uint64_t u64() { return take(r_.read_u64_be()); }
    bool flag() {
        const auto v = u8();
        // Accepting only 0 and 1 catches many misaligned reads early and gives each flag a single
        // encoding. Other values read as false, with the error noted.
        if (v > 1) note("a flag byte is not 0 or 1");
        return v == 1;
    }
    std::vector<std::uint8_t> bytes() {
        const auto n = u32();
        auto b = take(r_.read_bytes(n));
        // Copied into a vector of its own, so the field does not depend on the input buffer.
        return {b.begin(), b.end()};
    }
    template <std::size_t N>
    std::array<std::uint8_t, N> array() {
        return take(r_.template read_array<N>());
    }
    crypto::PublicKey key() {
        auto raw = array<33>();
        // After a failed read `raw` may be just zeros, so it is not parsed as a key.
        if (error_) return {};
        auto k = crypto::PublicKey::parse(raw);
        if (!k) {
            note("invalid public key");
            return {};
        }
        return *k;
    }
    template <class T, class F>
    std::optional<T> optional(F read) {
        // `read` runs only for a flag of 1. An invalid flag gives an empty optional and leaves its
        // error behind.
        if (!flag()) return std::nullopt;
        return read();
    }
    void note(const std::string& problem) {
        // Only the first problem is kept, since later ones are often mere consequences of it.
        if (!error_) error_ = problem;
    }
    bool at_end() const { return r_.empty(); }
    const std::optional<std::string>& error() const { return error_; }

private:
    template <class T>
    T take(Result<T> r) {
        // The value is moved out when the read worked. Otherwise the caller gets a default T and
        // carries on, which is why T must be default-constructible.
        if (r) return std::move(*r);
        note("truncated");
        return T{};
    }
    ByteReader r_;
    std::optional<std::string> error_;
};

// Takes 36 bytes, four 64-bit and two 16-bit numbers; serialize_state writes one such block for
// each side, ours first.
void write_params(Writer& w, const SideParams& p) {
    w.u64(p.dust_limit_sat);
    w.u64(p.max_htlc_value_in_flight_msat);
    w.u64(p.channel_reserve_sat);
    w.u64(p.htlc_minimum_msat);
    w.u16(p.to_self_delay);
    w.u16(p.max_accepted_htlcs);
}
SideParams read_params(Reader& r) {
    SideParams p;
    p.dust_limit_sat = r.u64();
    p.max_htlc_value_in_flight_msat = r.u64();
    p.channel_reserve_sat = r.u64();
    p.htlc_minimum_msat = r.u64();
    p.to_self_delay = r.u16();
    p.max_accepted_htlcs = r.u16();
    return p;
}

// Takes 53 bytes: 1 + 8 + 8 + 32 + 4. This layout is shared by commitments, updates and the
// separate HTLC list, so a change here alters both the state format and the list format, and both
// version numbers must be raised.
void write_htlc(Writer& w, const Htlc& h) {
    w.u8(static_cast<std::uint8_t>(h.offerer));
    w.u64(h.id);
    w.u64(h.amount_msat);
    w.array(h.payment_hash);
    w.u32(h.cltv_expiry);
}
Party read_party(Reader& r) {
    const auto party = r.u8();
    // The cast below yields a value outside Party for a bad byte, but the noted error makes
    // parse_state and parse_htlcs fail, so it does not reach their callers.
    if (party > 1) r.note("unknown side");
    return static_cast<Party>(party);
}
Htlc read_htlc(Reader& r) {
    Htlc h;
    h.offerer = read_party(r);
    h.id = r.u64();
    h.amount_msat = r.u64();
    h.payment_hash = r.array<32>();
    h.cltv_expiry = r.u32();
    return h;
}

// A count read from the bytes, refused when more items than bytes are left could hold.
std::uint32_t read_count(Reader& r, std::size_t total_bytes) {
    const auto count = r.u32();
    // The bound is the size of the whole input, as an item takes at least one byte. A count that
    // passes but is still too large ends at the first truncated item, because the loops test
    // r.error(): in a 1000-byte input at most 18 HTLCs of 53 bytes can be read, whatever the count
    // says.
    if (count > total_bytes) r.note("a count is out of range");
    return count;
}

void write_commitment(Writer& w, const Commitment& c) {
    w.u64(c.number);
    w.u32(c.feerate_per_kw);
    w.u64(c.local_msat);
    w.u64(c.remote_msat);
    w.key(c.point);
    w.array(c.signature);
    w.u32(static_cast<std::uint32_t>(c.htlcs.size()));
    for (const auto& h : c.htlcs) write_htlc(w, h);
    // The signatures have a count of their own, since an HTLC too small for an output of its own
    // has no signature and the two lists can differ in length.
    w.u32(static_cast<std::uint32_t>(c.htlc_signatures.size()));
    for (const auto& sig : c.htlc_signatures) w.array(sig);
}
Commitment read_commitment(Reader& r, std::uint8_t version, std::size_t total) {
    Commitment c;
    c.number = r.u64();
    c.feerate_per_kw = r.u32();
    c.local_msat = r.u64();
    c.remote_msat = r.u64();
    c.point = r.key();
    c.signature = r.array<64>();
    // In version 1 a commitment ends with its signature. Reading on would take the bytes of the
    // next field for an HTLC count, so both lists stay empty.
    if (version < 2) return c;
    const auto htlcs = read_count(r, total);
    for (std::uint32_t i = 0; i < htlcs && !r.error(); ++i) c.htlcs.push_back(read_htlc(r));
    const auto signatures = read_count(r, total);
    for (std::uint32_t i = 0; i < signatures && !r.error(); ++i) c.htlc_signatures.push_back(r.array<64>());
    return c;
}

// These numbers are stored, so existing ones must keep their meaning. Starting at 1 leaves 0, the
// default after a failed read, to fall into the unknown case of read_update.
enum class UpdateTag : std::uint8_t { Fee = 1, Add = 2, Remove = 3 };

void write_update(Writer& w, const Update& u) {
    w.u8(static_cast<std::uint8_t>(u.proposer));
    w.flag(u.in_local);
    w.flag(u.in_remote);
    w.flag(u.remote_acked);
    // The tag tells read_update which body follows. A new alternative of the body needs a branch
    // here and a case there; without the branch no tag would be written, and the next update's
    // bytes would be read in its place.
    if (const auto* fee = std::get_if<FeeUpdate>(&u.body)) {
        w.u8(static_cast<std::uint8_t>(UpdateTag::Fee));
        w.u32(fee->feerate_per_kw);
    } else if (const auto* add = std::get_if<AddHtlc>(&u.body)) {
        w.u8(static_cast<std::uint8_t>(UpdateTag::Add));
        write_htlc(w, add->htlc);
        w.bytes(add->onion);
    } else if (const auto* remove = std::get_if<RemoveHtlc>(&u.body)) {
        w.u8(static_cast<std::uint8_t>(UpdateTag::Remove));
        w.u64(remove->id);
        // The fields after the kind are written whatever the kind is, so a removal has one layout
        // and the reader needs no further branching.
        w.u8(static_cast<std::uint8_t>(remove->kind));
        w.array(remove->preimage);
        w.bytes(remove->reason);
        w.array(remove->onion_sha256);
        w.u16(remove->failure_code);
    }
}
Update read_update(Reader& r) {
    Update u;
    u.proposer = read_party(r);
    u.in_local = r.flag();
    u.in_remote = r.flag();
    u.remote_acked = r.flag();
    // An unknown tag says nothing about the length of its body, so reading cannot continue after
    // it; the noted error stops the loop in parse_state.
    switch (static_cast<UpdateTag>(r.u8())) {
        case UpdateTag::Fee: u.body = FeeUpdate{r.u32()}; break;
        case UpdateTag::Add: {
            AddHtlc add;
            add.htlc = read_htlc(r);
            add.onion = r.bytes();
            u.body = std::move(add);
            break;
        }
        case UpdateTag::Remove: {
            RemoveHtlc remove;
            remove.id = r.u64();
            const auto kind = r.u8();
            // Refused before the cast, so that an accepted state holds only removal kinds 0 to 2.
            if (kind > 2) r.note("unknown kind of HTLC removal");
            remove.kind = static_cast<Removal>(kind);
            remove.preimage = r.array<32>();
            remove.reason = r.bytes();
            remove.onion_sha256 = r.array<32>();
            remove.failure_code = r.u16();
            u.body = std::move(remove);
            break;
        }
        default: r.note("unknown update kind");
    }
    return u;
}

void write_claim(Writer& w, const Claim& c) {
    w.u8(static_cast<std::uint8_t>(c.kind));
    w.array(c.outpoint.txid);
    w.u32(c.outpoint.index);
    w.u64(c.amount_sat);
    w.bytes(c.witness_script);
    w.key(c.per_commitment_point);
    w.u64(c.commitment_number);
    w.u16(c.csv);
    w.u32(c.cltv);
    // ClaimHtlc records who offered the HTLC as a flag seen from our side, not as a Party, so it
    // has its own field list here instead of using write_htlc.
    w.optional(c.htlc, [&](const ClaimHtlc& h) {
        w.flag(h.offered_by_us);
        w.u64(h.id);
        w.u64(h.amount_msat);
        w.array(h.payment_hash);
        w.u32(h.cltv_expiry);
    });
    w.u8(static_cast<std::uint8_t>(c.status));
    w.bytes(c.sweep_tx);
    w.optional(c.spent_by, [&](const bitcoin::Hash256& txid) { w.array(txid); });
    w.u32(c.spend_confirmations);
    w.flag(c.htlc_settled);
    // From here to the end of the claim the fields exist since version 5, and read_claim skips
    // them for older states.
    w.u64(c.paid_fee_sat);
    w.u32(c.paid_feerate_per_kw);
    w.u32(c.paid_at_height);
    w.u32(static_cast<std::uint32_t>(c.replaced_txids.size()));
    for (const auto& txid : c.replaced_txids) w.array(txid);
}
Claim read_claim(Reader& r, std::uint8_t version, std::size_t total) {
    Claim c;
    const auto kind = r.u8();
    // The enum does not start at 0 for certain, so both ends are tested; this relies on
    // LocalDelayed staying the first kind and RevokedSecondStage the last. A kind added outside
    // that range would be written but refused on reading.
    if (kind < static_cast<std::uint8_t>(ClaimKind::LocalDelayed) ||
        kind > static_cast<std::uint8_t>(ClaimKind::RevokedSecondStage))
        r.note("unknown claim kind");
    c.kind = static_cast<ClaimKind>(kind);
    c.outpoint.txid = r.array<32>();
    c.outpoint.index = r.u32();
    c.amount_sat = r.u64();
    c.witness_script = r.bytes();
    c.per_commitment_point = r.key();
    c.commitment_number = r.u64();
    c.csv = r.u16();
    c.cltv = r.u32();
    c.htlc = r.optional<ClaimHtlc>([&] {
        ClaimHtlc h;
        h.offered_by_us = r.flag();
        h.id = r.u64();
        h.amount_msat = r.u64();
        h.payment_hash = r.array<32>();
        h.cltv_expiry = r.u32();
        return h;
    });
    const auto status = r.u8();
    // The same rule holds for the status: Waiting must stay the lowest value and Dust the highest.
    if (status < static_cast<std::uint8_t>(ClaimStatus::Waiting) || status > static_cast<std::uint8_t>(ClaimStatus::Dust))
        r.note("unknown claim status");
    c.status = static_cast<ClaimStatus>(status);
    c.sweep_tx = r.bytes();
    c.spent_by = r.optional<bitcoin::Hash256>([&] { return r.array<32>(); });
    c.spend_confirmations = r.u32();
    c.htlc_settled = r.flag();
    // The test belongs inside the claim because claims follow one another in a list: in a version
    // 4 state the next claim starts right here, and the payment fields keep their defaults.
    if (version >= 5) {
        c.paid_fee_sat = r.u64();
        c.paid_feerate_per_kw = r.u32();
        c.paid_at_height = r.u32();
        const auto replaced = read_count(r, total);
        for (std::uint32_t i = 0; i < replaced && !r.error(); ++i) c.replaced_txids.push_back(r.array<32>());
    }
    return c;
}

void write_onchain(Writer& w, const OnchainClose& o) {
    w.u8(static_cast<std::uint8_t>(o.kind));
    w.bytes(o.spending_tx);
    w.array(o.spending_txid);
    w.flag(o.seen_on_chain);
    w.u32(o.confirmations);
    w.optional(o.commitment_number, [&](std::uint64_t v) { w.u64(v); });
    w.u32(static_cast<std::uint32_t>(o.claims.size()));
    // Claims differ in length, as scripts, transactions and replaced txids vary, so each can only
    // be found by reading the ones before it.
    for (const auto& c : o.claims) write_claim(w, c);
    w.bytes(o.anchor_child);
    w.u64(o.anchor_child_fee_sat);
    w.u32(o.anchor_child_feerate_per_kw);
    w.u32(o.anchor_child_height);
    w.u32(static_cast<std::uint32_t>(o.failed_without_output.size()));
    for (const auto id : o.failed_without_output) w.u64(id);
}
OnchainClose read_onchain(Reader& r, std::uint8_t version, std::size_t total) {
    OnchainClose o;
    const auto kind = r.u8();
    if (kind < static_cast<std::uint8_t>(CloseKind::LocalCommitment) ||
        kind > static_cast<std::uint8_t>(CloseKind::Unknown))
        r.note("unknown kind of on-chain close");
    o.kind = static_cast<CloseKind>(kind);
    o.spending_tx = r.bytes();
    o.spending_txid = r.array<32>();
    o.seen_on_chain = r.flag();
    o.confirmations = r.u32();
    o.commitment_number = r.optional<std::uint64_t>([&] { return r.u64(); });
    const auto count = read_count(r, total);
    // The version is passed down because the claims have version 5 fields of their own.
    for (std::uint32_t i = 0; i < count && !r.error(); ++i) o.claims.push_back(read_claim(r, version, total));
    o.anchor_child = r.bytes();
    // Before version 5 the record ends with the anchor child's bytes; its fee, feerate and height
    // and the list of failed HTLCs then keep their defaults.
    if (version >= 5) {
        o.anchor_child_fee_sat = r.u64();
        o.anchor_child_feerate_per_kw = r.u32();
        o.anchor_child_height = r.u32();
        const auto failed = read_count(r, total);
        for (std::uint32_t i = 0; i < failed && !r.error(); ++i) o.failed_without_output.push_back(r.u64());
    }
    return o;
}

}  // namespace

// A state read from an older version is written back in the current one. `peer_connected` and
// `reestablished` are not written: they describe a connection, and a loaded state has to go
// through on_connected and channel_reestablish again. A new field needs a higher
// STATE_FORMAT_VERSION and a version test at the same place in parse_state.
SecureBytes serialize_state(const ChannelState& s) {
    Writer w;
    w.u8(STATE_FORMAT_VERSION);
    w.u8(static_cast<std::uint8_t>(s.phase));
    w.array(s.channel_id);
    w.array(s.user_channel_id);
    w.key(s.peer);
    w.array(s.chain_hash);
    w.u32(s.key_index);
    w.flag(s.is_funder);
    w.flag(s.announce);
    w.u8(static_cast<std::uint8_t>(s.format));
    w.flag(s.scid_alias);
    w.u64(s.funding_sat);
    w.u64(s.push_msat);
    w.array(s.funding_outpoint.txid);
    w.u32(s.funding_outpoint.index);
    w.bytes(s.funding_tx);
    w.u32(s.minimum_depth);
    w.u32(s.funding_confirmations);
    w.optional(s.short_channel_id, [&](std::uint64_t v) { w.u64(v); });
    w.u32(s.created_height);
    write_params(w, s.local_params);
    write_params(w, s.remote_params);
    // parse_state reads these five keys one by one in this order. Swapping two would go unnoticed
    // there, since each still parses as a valid key.
    for (const auto& k : {s.remote_basepoints.funding_pubkey, s.remote_basepoints.revocation_basepoint,
                          s.remote_basepoints.payment_basepoint, s.remote_basepoints.delayed_payment_basepoint,
                          s.remote_basepoints.htlc_basepoint})
        w.key(k);
    w.u64(s.local_alias);
    w.optional(s.remote_alias, [&](std::uint64_t v) { w.u64(v); });
    w.flag(s.ready_sent);
    w.flag(s.ready_received);
    write_commitment(w, s.local);
    write_commitment(w, s.remote);
    w.optional(s.remote_unrevoked, [&](const Commitment& c) { write_commitment(w, c); });
    w.optional(s.remote_next_point, [&](const crypto::PublicKey& k) { w.key(k); });
    // The chain is stored as a length-prefixed block with a version byte of its own, and its size
    // grows with the number of filled buckets.
    const auto secrets = s.remote_secrets.serialize();
    w.bytes(secrets);
    w.u32(static_cast<std::uint32_t>(s.updates.size()));
    for (const auto& u : s.updates) write_update(w, u);
    w.u64(s.next_htlc_id);
    w.u64(s.next_remote_htlc_id);
    w.flag(s.revoke_after_commit);
    w.optional(s.shutdown.local_script, [&](const std::vector<std::uint8_t>& v) { w.bytes(v); });
    w.optional(s.shutdown.remote_script, [&](const std::vector<std::uint8_t>& v) { w.bytes(v); });
    w.flag(s.shutdown.close_requested);
    w.flag(s.shutdown.local_sent);
    w.optional(s.shutdown.last_sent_fee_sat, [&](std::uint64_t v) { w.u64(v); });
    w.optional(s.shutdown.last_received_fee_sat, [&](std::uint64_t v) { w.u64(v); });
    w.bytes(s.shutdown.closing_tx);
    // The text is stored as counted bytes without a terminator, and parse_state assigns it back by
    // length.
    w.bytes(std::span(reinterpret_cast<const std::uint8_t*>(s.failure.data()), s.failure.size()));
    w.optional(s.onchain, [&](const OnchainClose& o) { write_onchain(w, o); });
    for (const auto* pair : {&s.local_announcement, &s.remote_announcement})
        w.optional(*pair, [&](const AnnouncementSignaturePair& p) {
            w.array(p.node);
            w.array(p.bitcoin);
        });
    // The buffer is an ordinary vector and now contains the peer's revealed secrets, so it is
    // copied into wiping memory first and then overwritten. OPENSSL_cleanse is used because a
    // plain memset on a buffer about to be freed may be optimized away.
    auto plain = w.take();
    SecureBytes out(plain.begin(), plain.end());
    OPENSSL_cleanse(plain.data(), plain.size());
    return out;
}

Result<ChannelState> parse_state(crypto::ByteView bytes) {
    Reader r(bytes);
    // Empty input reads as version 0 and is refused here. This check returns at once instead of
    // noting a problem, because without a known version the layout of the rest is unknown.
    const auto version = r.u8();
    if (version < 1 || version > STATE_FORMAT_VERSION)
        return fail("unknown channel state format " + std::to_string(version));
    ChannelState s;
    const auto phase = r.u8();
    // Depends on OpenSent being the first phase and OnChain the last, so a phase added outside
    // these two needs this test widened.
    if (phase < static_cast<std::uint8_t>(Phase::OpenSent) || phase > static_cast<std::uint8_t>(Phase::OnChain))
        r.note("unknown channel phase");
    s.phase = static_cast<Phase>(phase);
    s.channel_id = r.array<32>();
    s.user_channel_id = r.array<16>();
    s.peer = r.key();
    s.chain_hash = r.array<32>();
    s.key_index = r.u32();
    s.is_funder = r.flag();
    s.announce = r.flag();
    const auto format = r.u8();
    if (format > 1) r.note("unknown commitment format");
    s.format = static_cast<CommitmentFormat>(format);
    s.scid_alias = r.flag();
    s.funding_sat = r.u64();
    s.push_msat = r.u64();
    s.funding_outpoint.txid = r.array<32>();
    s.funding_outpoint.index = r.u32();
    s.funding_tx = r.bytes();
    s.minimum_depth = r.u32();
    s.funding_confirmations = r.u32();
    s.short_channel_id = r.optional<std::uint64_t>([&] { return r.u64(); });
    s.created_height = r.u32();
    s.local_params = read_params(r);
    s.remote_params = read_params(r);
    s.remote_basepoints.funding_pubkey = r.key();
    s.remote_basepoints.revocation_basepoint = r.key();
    s.remote_basepoints.payment_basepoint = r.key();
    s.remote_basepoints.delayed_payment_basepoint = r.key();
    s.remote_basepoints.htlc_basepoint = r.key();
    s.local_alias = r.u64();
    s.remote_alias = r.optional<std::uint64_t>([&] { return r.u64(); });
    s.ready_sent = r.flag();
    s.ready_received = r.flag();
    // The input size is handed along as the upper bound for the list counts inside the commitment.
    s.local = read_commitment(r, version, bytes.size());
    s.remote = read_commitment(r, version, bytes.size());
    s.remote_unrevoked = r.optional<Commitment>([&] { return read_commitment(r, version, bytes.size()); });
    s.remote_next_point = r.optional<crypto::PublicKey>([&] { return r.key(); });
    {
        auto secrets = r.bytes();
        // Shachain::parse recomputes which secrets derive which, so a state with an inconsistent
        // chain is refused as a whole. After an earlier error the block may be cut short, and
        // parsing it would add nothing.
        if (!r.error()) {
            auto chain = Shachain::parse(secrets);
            if (!chain) r.note(chain.error().message);
            else s.remote_secrets = std::move(*chain);
        }
        // Runs on both paths, so the vector's copy of the secrets is wiped even when they were
        // refused.
        OPENSSL_cleanse(secrets.data(), secrets.size());
    }
    const auto count = read_count(r, bytes.size());
    for (std::uint32_t i = 0; i < count && !r.error(); ++i) s.updates.push_back(read_update(r));
    // Version 1 has no HTLC id counters, and they keep their initial values.
    if (version >= 2) {
        s.next_htlc_id = r.u64();
        s.next_remote_htlc_id = r.u64();
    }
    s.revoke_after_commit = r.flag();
    s.shutdown.local_script = r.optional<std::vector<std::uint8_t>>([&] { return r.bytes(); });
    s.shutdown.remote_script = r.optional<std::vector<std::uint8_t>>([&] { return r.bytes(); });
    s.shutdown.close_requested = r.flag();
    s.shutdown.local_sent = r.flag();
    s.shutdown.last_sent_fee_sat = r.optional<std::uint64_t>([&] { return r.u64(); });
    s.shutdown.last_received_fee_sat = r.optional<std::uint64_t>([&] { return r.u64(); });
    s.shutdown.closing_tx = r.bytes();
    auto failure = r.bytes();
    s.failure.assign(failure.begin(), failure.end());
    // Version 3 added the on-chain record. The version goes along because the record gained fields
    // again in version 5.
    if (version >= 3) s.onchain = r.optional<OnchainClose>([&] { return read_onchain(r, version, bytes.size()); });
    if (version >= 4) {
        // The loop order, local then remote, must match the one in serialize_state: both pairs
        // have the same shape, so an exchange would not be noticed.
        for (auto* pair : {&s.local_announcement, &s.remote_announcement})
            *pair = r.optional<AnnouncementSignaturePair>([&] {
                AnnouncementSignaturePair p;
                p.node = r.array<64>();
                p.bitcoin = r.array<64>();
                return p;
            });
    }
    // The input must be used up exactly. Leftover bytes suggest a layout other than the one just
    // read, even if each field looked valid.
    if (!r.error() && !r.at_end()) r.note("trailing bytes");
    // The one place where noted problems surface: a partly filled state is dropped here and not
    // returned.
    if (r.error()) return fail("invalid channel state: " + *r.error());
    return s;
}

namespace {
// Counted apart from STATE_FORMAT_VERSION, because the HTLC list is a format of its own.
constexpr std::uint8_t HTLC_LIST_VERSION = 1;
}

std::vector<std::uint8_t> serialize_htlcs(const std::vector<Htlc>& htlcs) {
    Writer w;
    w.u8(HTLC_LIST_VERSION);
    // The count comes before the HTLCs, so an empty list takes 5 bytes and a list of two 5 + 2 *
    // 53 = 111.
    w.u32(static_cast<std::uint32_t>(htlcs.size()));
    for (const auto& h : htlcs) write_htlc(w, h);
    return w.take();
}

Result<std::vector<Htlc>> parse_htlcs(crypto::ByteView bytes) {
    Reader r(bytes);
    // Empty input reads as 0, which is not the list version, and fails here as well.
    if (r.u8() != HTLC_LIST_VERSION) return fail("unknown HTLC list format");
    std::vector<Htlc> htlcs;
    const auto count = read_count(r, bytes.size());
    for (std::uint32_t i = 0; i < count && !r.error(); ++i) htlcs.push_back(read_htlc(r));
    // As in parse_state, a list followed by further bytes is refused, so a count that is too low
    // does not silently lose HTLCs.
    if (!r.error() && !r.at_end()) r.note("trailing bytes");
    if (r.error()) return fail("invalid HTLC list: " + *r.error());
    return htlcs;
}

}  // namespace ln::channel
