/*
 * Pays invoices by offering HTLCs on the node's own channels, with one session per payment hash
 * while a payment is under way. send opens the session, and send_more covers the amount with one
 * route or several parts, each offered by send_part. Channel events come back through settled,
 * which updates the attempt and takes in what a failure teaches; step_kept then posts carry_on for
 * the next try, while step_refused puts the sessions back as they were. resume has to rebuild the
 * sessions before events for their HTLCs arrive. No lock is taken here, so calls must come one at
 * a time.
 */
#include "node/outbound_payments.hpp"

#include "encoding/hex.hpp"
#include "onion/sphinx.hpp"
#include "payment/outbound.hpp"

#include <algorithm>
#include <numeric>
#include <utility>

namespace ln::payment {
namespace {

using store::LightningPaymentRecord;
using store::PaymentDirectionCode;
using store::PaymentStatusCode;

// Channels without a short channel id yet (private ones before their alias is known) still need
// a number the route can name them by; it never leaves the node.
std::uint64_t first_hop_id(const ChannelDetails& channel) {
    if (channel.short_channel_id) return *channel.short_channel_id;
    // The top byte is 0xff and the first six bytes of the user channel id fill the low 48 bits,
    // lowest byte first: 01 02 00 00 00 00 gives 0xff00000000000201. send_part computes the number
    // again to find the channel a route starts with, so both places must use this function.
    std::uint64_t id = 0xff00'0000'0000'0000ull;
    for (std::size_t i = 0; i < 6; ++i) id |= static_cast<std::uint64_t>(channel.user_channel_id[i]) << (8 * i);
    return id;
}

// Turns a lesson that the payee itself refused into the failure the user sees. One failure code
// gets a fixed text, the others keep the lesson's message behind a prefix, and the refusal details
// are carried over unchanged.
PaymentFailure paid_reason(const Lesson& lesson) {
    PaymentFailure failure = lesson.failure;
    failure.kind = PaymentFailureKind::PayeeRefused;
    if (failure.refusal && failure.refusal->failure_code == wire::failure::IncorrectOrUnknownPaymentDetails::CODE)
        failure.message = "the payee rejected the payment: incorrect or unknown payment details";
    else
        failure.message = "the payee rejected the payment: " + lesson.failure.message;
    return failure;
}

}  // namespace

OutboundPayments::OutboundPayments(Network network, const crypto::PrivateKey& node_key, store::NodeStore& store,
                                   channel::ChannelManager& channels, GraphSource graph, Post post, Log log,
                                   Clock now_unix, RetryLimits limits)
    : network_(network),
      node_key_(node_key),
      node_id_(node_key.public_key().bytes()),
      store_(store),
      channels_(channels),
      graph_(std::move(graph)),
      post_(std::move(post)),
      log_(std::move(log)),
      now_(std::move(now_unix)),
      limits_(limits) {}

void OutboundPayments::log(const std::string& line) const {
    if (log_) log_("payments: " + line);
}

// Payments with an HTLC still in flight become sessions again, because settled matches events
// against sessions and nothing else. The returned records are those ended here as failed; records
// that are not pending outbound payments with attempts are passed over.
std::vector<LightningPaymentRecord> OutboundPayments::resume(const std::vector<LightningPaymentRecord>& records) {
    std::vector<LightningPaymentRecord> changed;
    for (const auto& record : records) {
        if (record.direction != PaymentDirectionCode::Outbound || record.status != PaymentStatusCode::Pending ||
            !holds_attempts(record.route))
            continue;
        auto attempts = decode_attempts(record.route);
        auto invoice = invoice::decode(record.bolt11);
        const bool on_its_way =
            attempts && std::any_of(attempts->begin(), attempts->end(),
                                    [](const Attempt& a) { return a.status == AttemptStatus::InFlight; });
        // With no attempt in flight, no channel event will come to move the payment on, and resume
        // starts no attempts of its own, so the payment ends here.
        if (!on_its_way || !invoice) {
            LightningPaymentRecord failed = record;
            failed.mark_failed(
                !attempts ? payment_failure(PaymentFailureKind::Internal,
                                            "the payment's stored attempts are damaged (" + attempts.error().message + ")")
                          : payment_failure(PaymentFailureKind::NodeStopped,
                                            "the node stopped before the payment completed; nothing was paid"));
            changed.push_back(std::move(failed));
            continue;
        }
        Session session;
        session.invoice = std::move(*invoice);
        session.record = record;
        session.attempts = std::move(*attempts);
        session.single_part = !session.invoice.features.offers(wire::Feature::BasicMpp);
        // The time limit keeps counting from the payment's creation, so a restart does not extend
        // it. A negative time is raised to zero first, since the cast would turn it into a start
        // far in the future.
        session.started_at = static_cast<std::uint64_t>(std::max<std::int64_t>(record.created_at, 0));
        sessions_.emplace(record.payment_hash, std::move(session));
    }
    if (!changed.empty()) {
        if (auto saved = store_.put_lightning_payments(changed); !saved) {
            log("could not store payments ended by the restart: " + saved.error().message);
            // An empty result keeps the caller from announcing failures that the store does not
            // hold.
            return {};
        }
    }
    return changed;
}

// Returning the hash means that at least one part was offered, not that the payee was paid; the
// outcome follows through settled. Refusals before the session is made leave nothing behind in
// memory or in the store.
std::expected<crypto::Bytes32, PaymentFailure> OutboundPayments::send(std::string_view text, std::optional<std::uint64_t> amount_msat,
                                               std::uint32_t block_height) {
    auto invoice = invoice::decode(text);
    const auto refuse = [](PaymentFailureKind kind, std::string message) {
        return std::unexpected(payment_failure(kind, std::move(message)));
    };
    if (!invoice) return refuse(PaymentFailureKind::InvalidInvoice, "invalid invoice: " + invoice.error().message);
    if (block_height == 0)
        return refuse(PaymentFailureKind::ChainTipUnknown, "the chain tip is not known yet; try again in a moment");
    if (sessions_.contains(invoice->payment_hash))
        return refuse(PaymentFailureKind::AlreadyBeingPaid, "the invoice is already being paid");
    // Sessions are dropped when a payment ends, so an earlier payment of the same invoice can only
    // be found in the store.
    auto earlier = store_.find_lightning_payment(invoice->payment_hash, PaymentDirectionCode::Outbound);
    if (!earlier) return refuse(PaymentFailureKind::Internal, earlier.error().message);

    SendContext context;
    context.network = network_;
    context.own_node_id = *crypto::PublicKey::parse(node_id_);
    context.now_unix = now_();
    context.block_height = block_height;
    if (*earlier) context.earlier = status_of((*earlier)->status);
    auto amount = payable_amount(*invoice, amount_msat, context);
    if (!amount) return std::unexpected(amount.error());

    Session session;
    session.invoice = *invoice;
    // A payee that does not offer basic MPP cannot put parts together, so one route has to carry
    // the whole amount.
    session.single_part = !invoice->features.offers(wire::Feature::BasicMpp);
    session.started_at = context.now_unix;
    LightningPaymentRecord& r = session.record;
    r.payment_hash = invoice->payment_hash;
    r.direction = PaymentDirectionCode::Outbound;
    r.status = PaymentStatusCode::Pending;
    r.amount_msat = *amount;
    r.description = invoice->description.value_or("");
    r.created_at = static_cast<std::int64_t>(context.now_unix);
    // The invoice text is kept whole because resume decodes it again to rebuild the session.
    r.bolt11 = std::string(text);

    auto [at, _] = sessions_.insert_or_assign(invoice->payment_hash, std::move(session));
    auto sent = send_more(at->second, block_height);
    if (at->second.attempts.empty()) {
        // Nothing left the node and nothing was stored: the caller hears why at once.
        sessions_.erase(at);
        return std::unexpected(sent ? payment_failure(PaymentFailureKind::Internal, "the payment could not be sent")
                                    : sent.error());
    }
    // send_more fails only when nothing is in flight, so the payment can be ended here.
    // fail_payment may erase the session, so the iterator must not be used after it.
    if (!sent) fail_payment(at->second, sent.error());
    return invoice->payment_hash;
}

// Zero means that no event is awaited for this session: it may then be failed or, once its outcome
// is known, erased.
std::uint64_t OutboundPayments::in_flight_msat(const Session& session) const {
    std::uint64_t sum = 0;
    for (const auto& a : session.attempts)
        if (a.status == AttemptStatus::InFlight) sum += a.delivered_msat();
    return sum;
}

// Parts in flight count as delivered along with the fulfilled ones, otherwise send_more would send
// their share a second time.
std::uint64_t OutboundPayments::delivered_msat(const Session& session) const {
    std::uint64_t sum = 0;
    for (const auto& a : session.attempts)
        if (a.status != AttemptStatus::Failed) sum += a.delivered_msat();
    return sum;
}

// The most a route for amount_msat may cost, with fees of attempts that have not failed already
// taken off. For a payment of 100000 msat with a limit of 1000, of which 40000 are covered at a
// fee of 200, a part of 15000 may cost 800 * 15000 / 60000 = 200 msat.
std::uint64_t OutboundPayments::fee_budget_msat(const Session& session, std::uint64_t amount_msat) const {
    std::uint64_t committed = 0;
    for (const auto& a : session.attempts)
        if (a.status != AttemptStatus::Failed) committed += a.fee_msat();
    const std::uint64_t limit = limits_.fee_limit.max_fee_msat(session.record.amount_msat);
    if (committed >= limit) return 0;
    const std::uint64_t delivered = delivered_msat(session);
    const std::uint64_t remaining = session.record.amount_msat > delivered ? session.record.amount_msat - delivered : 0;
    const std::uint64_t budget = limit - committed;
    // This also catches a remaining amount of zero, which would otherwise be the divisor below.
    if (amount_msat >= remaining) return budget;
    // A share, rounded down: the parts together never exceed the budget.
    const long double share = static_cast<long double>(budget) * amount_msat / remaining;
    // The product is formed in long double because budget times amount can pass 64 bits; the min
    // catches a share that rounding lifted above the budget.
    return std::min(budget, static_cast<std::uint64_t>(share));
}

routing::RouteRequest OutboundPayments::route_request(const Session& session, std::uint64_t amount_msat,
                                                      std::uint32_t block_height) const {
    routing::RouteRequest request;
    request.payer = node_id_;
    request.payee = session.invoice.payee.bytes();
    request.amount_msat = amount_msat;
    // The minimum is taken in 64 bits before the cast, so a huge value in an invoice cannot wrap
    // round to a small one: 144 stays 144 and 5000 becomes 2016, each plus the slack.
    request.final_cltv_expiry_delta =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(session.invoice.min_final_cltv_expiry, 2016)) +
        FINAL_CLTV_SLACK;
    request.current_height = block_height;
    request.now = now_();
    for (const auto& channel : channels_.list())
        if (channel.is_usable)
            request.first_hops.push_back(
                {channel.counterparty_node_id.bytes(), first_hop_id(channel), channel.outbound_capacity_msat, 0});
    for (const auto& hint : session.invoice.route_hints)
        for (auto& edge : routing::edges_of_route_hint(hint, request.payee)) request.extra_edges.push_back(edge);
    // What earlier attempts taught is handed to each search, so a retry does not pick a channel or
    // node already ruled out, and uses the policies that came back with failures.
    request.excluded_channels = session.excluded_channels;
    request.excluded_nodes = session.excluded_nodes;
    request.updated_edges = session.updated_policies;
    return request;
}

std::expected<routing::Route, routing::NoRoute> OutboundPayments::route_for(const Session& session,
                                                                            std::uint64_t amount_msat,
                                                                            std::uint32_t block_height) const {
    const auto request = route_request(session, amount_msat, block_height);
    auto graph = graph_ ? graph_() : nullptr;
    // Without a graph the search still gets our own channels and the invoice's route hints through
    // the request.
    static const gossip::NetworkGraph empty;
    routing::RouteLimits limits;
    limits.max_fee_msat = fee_budget_msat(session, amount_msat);
    auto route = routing::find_route(graph ? *graph : empty, request, scores_, limits);
    if (route || session.single_part) return route;
    // In parts, what all our channels can send together is what counts.
    std::uint64_t spendable = 0;
    for (const auto& hop : request.first_hops) spendable += hop.spendable_msat;
    // The search judges one channel at a time, but send_more splits only when the reason is not
    // AmountAboveSpendable. With channels of 60000 and 50000 msat, a request for 100000 becomes
    // NoPathWithCapacity, so parts are tried; a request for 120000 stays AmountAboveSpendable, now
    // with the sum of 110000.
    if (route.error().reason == routing::NoRouteReason::AmountAboveSpendable && spendable >= amount_msat)
        return std::unexpected(routing::NoRoute{routing::NoRouteReason::NoPathWithCapacity, 0});
    if (spendable < amount_msat) return std::unexpected(routing::NoRoute{routing::NoRouteReason::AmountAboveSpendable, spendable});
    return route;
}

// Adds parts until those in flight or fulfilled cover the amount, working out the uncovered rest
// afresh on each pass. Success can also mean that only some parts are on their way: when one of
// them fails, carry_on comes back here. An error means nothing is in flight, which callers rely on
// before failing the payment.
std::expected<void, PaymentFailure> OutboundPayments::send_more(Session& session, std::uint32_t block_height) {
    std::optional<PaymentFailure> no_route;
    while (!session.payee_refused) {
        const std::uint64_t amount = session.record.amount_msat;
        const std::uint64_t covered = delivered_msat(session);
        if (covered >= amount) return {};
        if (out_of_tries(session)) break;
        const std::uint64_t remaining = amount - covered;
        auto route = route_for(session, remaining, block_height);
        // For these three reasons a smaller part would fare no better, so the halving is skipped.
        if (!route && !session.single_part && route.error().reason != routing::NoRouteReason::AmountAboveSpendable &&
            route.error().reason != routing::NoRouteReason::GraphNotSynced &&
            route.error().reason != routing::NoRouteReason::PayeeUnknown) {
            // No single route carries it all: the largest part some route carries, halving down.
            for (std::uint64_t part = remaining / 2; part >= limits_.min_part_msat && !route; part /= 2) {
                auto found = route_for(session, part, block_height);
                if (found) route = std::move(found);
            }
        }
        if (!route) {
            no_route = no_route_failure(route.error());
            break;
        }
        if (auto sent = send_part(session, *route); !sent) {
            // Our own channel refused the HTLC (a limit the route search cannot see): not that one again.
            session.last_failure = payment_failure(PaymentFailureKind::OwnChannelRefused, sent.error().message);
            session.excluded_channels.push_back(
                {route->hops[0].short_channel_id, routing::direction_between(node_id_, route->hops[0].node_id)});
            // A refused offer adds no attempt, so the limit on attempts does not count it; the
            // length of this list bounds the loop instead.
            if (session.excluded_channels.size() > 64) break;
        }
    }
    if (in_flight_msat(session) > 0) return {};
    return std::unexpected(exhausted_reason(session, no_route));
}

// All attempts count against the limit, whether failed, fulfilled or in flight, so a payment split
// into many parts uses up its tries faster.
bool OutboundPayments::out_of_tries(const Session& session) const {
    return session.attempts.size() >= limits_.max_attempts || now_() > session.started_at + limits_.time_limit_secs;
}

PaymentFailure OutboundPayments::exhausted_reason(const Session& session,
                                                 const std::optional<PaymentFailure>& no_route) const {
    if (session.payee_refused) return session.last_failure;
    std::size_t sent = 0;
    // Counts the attempts that have ended. With none, the missing route is the whole story or, if
    // there was a route, the refusal by our own channel.
    for (const auto& a : session.attempts) sent += a.status != AttemptStatus::InFlight ? 1 : 0;
    if (sent == 0) return no_route.value_or(session.last_failure);
    const auto attempts = static_cast<std::uint32_t>(sent);
    // A missing route is named as the cause only while tries were left; running out of attempts is
    // reported as a timeout, just like running out of time.
    if (no_route && !out_of_tries(session)) return after_attempts(*no_route, attempts, session.last_failure);
    return after_attempts(payment_failure(PaymentFailureKind::TimedOut, "the payment timed out"), attempts,
                          session.last_failure);
}

// Offers one part on the channel that the route starts with. The session changes only after the
// channel manager has accepted the offer, so a refusal leaves its attempts and record as they
// were.
Result<void> OutboundPayments::send_part(Session& session, const routing::Route& route) {
    const auto& first = route.hops.front();
    std::optional<UserChannelId> channel;
    for (const auto& c : channels_.list())
        if (c.is_usable && first_hop_id(c) == first.short_channel_id && c.counterparty_node_id.bytes() == first.node_id)
            channel = c.user_channel_id;
    if (!channel) return fail("our channel for the route's first hop is gone");
    // The amount passed here is that of the whole payment, while the route carries the amount of
    // this part.
    auto hops = onion_hops(route, session.invoice, session.record.amount_msat);
    if (!hops) return std::unexpected(hops.error());

    const auto& hash = session.invoice.payment_hash;
    Attempt attempt;
    std::copy(channel->begin(), channel->end(), attempt.channel.begin());
    attempt.route = route;
    LightningPaymentRecord record;
    auto offered = channels_.offer_htlc(
        *channel, first.amount_msat, hash, first.cltv_expiry,
        [&](std::uint64_t htlc_id) -> Result<channel::ChannelManager::OfferedHtlc> {
            // The session key depends on the HTLC id, which is known only once the channel hands
            // it out, so the onion is built inside this callback. settled derives the same key
            // from the same four values to read an error, which is why the key need not be kept.
            const auto session_key = onion_session_key(node_key_, hash, attempt.channel, htlc_id);
            auto built = onion::build_onion(*hops, session_key, hash);
            if (!built) return std::unexpected(built.error());
            attempt.htlc_id = htlc_id;
            // Works on a copy that includes the new attempt, so the record handed over with the
            // onion already lists this HTLC while the session stays untouched.
            auto attempts = session.attempts;
            attempts.push_back(attempt);
            record = session.record;
            record.channel.assign(attempt.channel.begin(), attempt.channel.end());
            record.htlc_id = htlc_id;
            record.route = encode_attempts(attempts);
            channel::ChannelManager::OfferedHtlc offer;
            offer.onion.assign(built->packet.begin(), built->packet.end());
            offer.record = record;
            return offer;
        });
    if (!offered) return std::unexpected(offered.error());
    session.attempts.push_back(attempt);
    session.record = std::move(record);
    log("paying " + std::to_string(attempt.delivered_msat()) + " of " + std::to_string(session.record.amount_msat) +
        " msat for " + hex::encode(hash) + " over " + std::to_string(route.hops.size()) + " hops (fee " +
        std::to_string(route.fee_msat()) + " msat, HTLC " + std::to_string(*offered) + ")");
    return {};
}

// Returns nothing when the event is not about an HTLC of ours, an empty list when it repeats the
// end of an attempt that is already over, and otherwise the payment's record as it now stands. The
// changes in memory are provisional until step_kept or step_refused is called.
std::optional<std::vector<LightningPaymentRecord>> OutboundPayments::settled(const channel::ChannelState& state,
                                                                             const channel::Event& event) {
    const auto* fulfilled = std::get_if<channel::HtlcFulfilled>(&event);
    const auto* failed = std::get_if<channel::HtlcFailed>(&event);
    if (!fulfilled && !failed) return std::nullopt;
    const std::uint64_t htlc_id = fulfilled ? fulfilled->id : failed->id;
    // An id comes again after the peer forgot an HTLC it never signed for (the channel failed
    // ours): the attempt in flight under it is the one meant, not the one that ended.
    const auto same_htlc = [&](const Attempt& a) {
        return a.htlc_id == htlc_id &&
               std::equal(a.channel.begin(), a.channel.end(), state.user_channel_id.begin());
    };
    bool ended = false;
    for (auto& [hash, session] : sessions_) {
        auto attempt = std::find_if(session.attempts.begin(), session.attempts.end(), [&](const Attempt& a) {
            return same_htlc(a) && a.status == AttemptStatus::InFlight;
        });
        if (attempt == session.attempts.end()) {
            ended = ended || std::any_of(session.attempts.begin(), session.attempts.end(), same_htlc);
            continue;
        }
        // try_emplace keeps the first copy, so when one step ends several parts of a payment,
        // step_refused goes back to the state before the first of them.
        before_step_.try_emplace(hash, session);
        LightningPaymentRecord& r = session.record;
        if (fulfilled) {
            attempt->status = AttemptStatus::Succeeded;
            // The payee released the preimage: the parts still on their way will be fulfilled
            // too, and each pays its route's fees.
            r.fee_msat = 0;
            // With a failed attempt at a fee of 300, a fulfilled one at 200 and one in flight at
            // 100, the recorded fee is 300. If the last part fails later, the branch below brings
            // it down to 200.
            for (const auto& a : session.attempts)
                if (a.status != AttemptStatus::Failed) r.fee_msat += a.fee_msat();
            if (r.status != PaymentStatusCode::Succeeded) log("paid " + hex::encode(hash));
            // Whatever was said before, the preimage proves the payment was made.
            r.status = PaymentStatusCode::Succeeded;
            r.preimage = fulfilled->preimage;
            r.clear_failure();
        } else {
            attempt->status = AttemptStatus::Failed;
            // A part failed after the payment succeeded (a hop gave up on it): its fees were not paid.
            if (r.status == PaymentStatusCode::Succeeded) r.fee_msat -= std::min(r.fee_msat, attempt->fee_msat());
            const auto& removal = failed->removal;
            Lesson lesson;
            if (removal.kind == channel::Removal::FailMalformed) {
                lesson = learn_from_malformed(removal.failure_code, attempt->route, node_id_);
            } else if (removal.reason.empty()) {
                // An empty reason holds no error packet to decrypt and names no hop at fault, so
                // the lesson carries only this message.
                lesson.failure = payment_failure(PaymentFailureKind::ClosedOnChain,
                                                 "our channel was closed on the chain before the payment completed");
            } else {
                std::vector<crypto::PublicKey> nodes;
                for (const auto& hop : attempt->route.hops)
                    if (auto key = crypto::PublicKey::parse(hop.node_id)) nodes.push_back(*key);
                auto secrets = onion::route_secrets(
                    nodes, onion_session_key(node_key_, hash, attempt->channel, attempt->htlc_id));
                if (secrets) {
                    lesson = learn_from_failure(onion::decrypt_error_packet(removal.reason, *secrets), attempt->route);
                } else {
                    lesson.failure = payment_failure(PaymentFailureKind::UnreadableError, "an error that could not be read");
                }
            }
            learn(session, lesson);
            log("attempt " + std::to_string(htlc_id) + " for " + hex::encode(hash) + " failed: " + lesson.failure.message);
            // The next attempt waits for the failure to be stored with its channel's state.
            if (r.status == PaymentStatusCode::Pending) carry_on_after_step_.push_back(hash);
        }
        r.route = encode_attempts(session.attempts);
        // The record is copied before the erase below, which destroys the session that r refers
        // to. Erasing inside the loop is sound only because the function returns at once.
        std::vector<LightningPaymentRecord> changed{r};
        // A pending payment with nothing in flight keeps its session, since carry_on needs it for
        // the next attempt.
        if (r.status != PaymentStatusCode::Pending && in_flight_msat(session) == 0) sessions_.erase(hash);
        return changed;
    }
    if (ended) return std::vector<LightningPaymentRecord>{};
    return std::nullopt;
}

// Exclusions and policies apply to this payment alone, while a lack of liquidity goes into
// scores_, which the route searches of all payments share.
void OutboundPayments::learn(Session& session, const Lesson& lesson) {
    session.last_failure = lesson.failure;
    if (lesson.payee_refused) {
        session.payee_refused = true;
        session.last_failure = paid_reason(lesson);
    }
    if (lesson.short_of_liquidity)
        scores_.record_failure(lesson.short_of_liquidity->short_channel_id, lesson.short_of_liquidity->direction,
                               lesson.failed_amount_msat, now_());
    if (lesson.exclude_channel) session.excluded_channels.push_back(*lesson.exclude_channel);
    if (lesson.exclude_node) session.excluded_nodes.push_back(*lesson.exclude_node);
    if (lesson.updated_policy) {
        const auto& edge = *lesson.updated_policy;
        const routing::ChannelDirection key{edge.short_channel_id, routing::direction_between(edge.from, edge.to)};
        auto& updated = session.updated_policies;
        // A policy is matched by channel and direction, as the two directions of a channel have
        // policies of their own.
        const bool again = std::any_of(updated.begin(), updated.end(), [&](const routing::ExtraEdge& e) {
            return e.short_channel_id == key.short_channel_id && routing::direction_between(e.from, e.to) == key.direction;
        });
        // A channel that fails again under the policy it sent is not tried a third time.
        if (again) {
            session.excluded_channels.push_back(key);
        } else {
            updated.push_back(edge);
        }
    }
}

// The list is emptied before anything is posted, so a payment noted later waits for its own step.
// Tasks carry the hash rather than a reference, because the session may be gone by the time they
// run.
void OutboundPayments::step_kept() {
    before_step_.clear();
    for (const auto& payment : std::exchange(carry_on_after_step_, {})) post_([this, payment] { carry_on(payment); });
}

// Assigning also brings back sessions that settled erased within the step. Retries are dropped, as
// the failures they answer no longer count.
void OutboundPayments::step_refused() {
    for (auto& [hash, session] : before_step_) sessions_.insert_or_assign(hash, std::move(session));
    before_step_.clear();
    carry_on_after_step_.clear();
}

// A payment may have ended, or have succeeded through another part, since this was posted; then
// there is nothing to do. If two parts failed in one step it runs twice, and the second run sends
// only what the first left uncovered.
void OutboundPayments::carry_on(const crypto::Bytes32& payment_hash) {
    auto found = sessions_.find(payment_hash);
    if (found == sessions_.end()) return;
    auto& session = found->second;
    if (session.record.status != PaymentStatusCode::Pending) return;
    // The failure is stored; nothing of the next attempt is yet.
    channels_.reach("before-retry");
    if (auto sent = send_more(session, channels_.block_height()); !sent) fail_payment(session, sent.error());
}

// Must be called with nothing in flight, as the session that would match later events goes away.
// The caller's reference to the session is dead after a successful write.
void OutboundPayments::fail_payment(Session& session, const PaymentFailure& failure) {
    LightningPaymentRecord r = session.record;
    r.mark_failed(failure);
    // The store comes first: if the write fails, the session stays pending and stored_ hears
    // nothing, so nobody is told of a failure that a restart would not find.
    if (auto saved = store_.put_lightning_payments({r}); !saved) {
        log("could not store the failure of " + hex::encode(r.payment_hash) + ": " + saved.error().message);
        return;
    }
    log("payment " + hex::encode(r.payment_hash) + " failed: " + failure.message);
    if (stored_) stored_({r});
    sessions_.erase(r.payment_hash);
}

}  // namespace ln::payment
