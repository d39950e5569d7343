// An invoice request against our offer and an invoice against our request: a real exchange
// passes both ways, and each case of the tables (the form altered, then signed again by its
// rightful key, so only the check under test can refuse it) is refused with its field.
#include "offers/exchange_checks.hpp"
#include "offers/invoice_builder.hpp"
#include "offers/message_content.hpp"
#include "offers/request_builder.hpp"

#include "bitcoin/network.hpp"
#include "offers_test_support.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace ln::offers;
using namespace ln::offers::test;
namespace wire = ln::wire;

// Lies inside the offer's life, which ends at 10000, so an invoice made at this time answers an
// offer still open. The expiry rows of the invoice table count their seconds from here.
constexpr std::uint64_t CREATED_AT = 5000;

// The key is built on the first call and lives until the program ends, so the invoice table can
// keep its address.
const ln::crypto::PrivateKey& alice() {
    static const auto key = repeated_key(0x41);
    return key;
}
const ln::crypto::PrivateKey& bob() {
    static const auto key = repeated_key(0x42);
    return key;
}

// The numbers are the limits the request table steps just over: 1999 msat against 2 × 1000,
// quantity 6 against 5, time 10001 against 10000.
Offer coffee_offer() {
    wire::Offer tlv;
    tlv.offer_description = wire::Offer::OfferDescription{{'c', 'o', 'f', 'f', 'e', 'e'}};
    tlv.offer_amount = wire::Offer::OfferAmount{1000};
    tlv.offer_quantity_max = wire::Offer::OfferQuantityMax{5};
    tlv.offer_absolute_expiry = wire::Offer::OfferAbsoluteExpiry{10000};
    tlv.offer_issuer_id = wire::Offer::OfferIssuerId{alice().public_key()};
    return make_offer(tlv).value();
}

// The amount is exactly the price, 2 × 1000 msat, so taking off a single msat makes the request
// too low. Bob's key is not here; the caller hands it to request_invoice.
RequestTerms two_coffees() {
    RequestTerms terms;
    terms.metadata = Bytes(16, 0x01);
    terms.amount_msat = 2000;
    terms.quantity = 2;
    terms.payer_note = "thanks";
    terms.chain = bitcoin_chain();
    terms.now = 100;
    return terms;
}

// Paths and payinfo go in pairs, one payinfo for each path. The one hop's blinded key comes from
// 0x51, and the test of an offer without issuer id signs with that same key.
InvoiceTerms invoice_terms() {
    InvoiceTerms terms;
    terms.payment_hash = ln::crypto::Bytes32{7};
    terms.created_at = CREATED_AT;
    wire::BlindedPath path;
    path.first_node_id = alice().public_key();
    path.first_path_key = repeated_key(0x50).public_key();
    path.path.push_back(wire::BlindedPathHop{repeated_key(0x51).public_key(), Bytes(20, 0x33)});
    terms.paths = {path};
    terms.payinfo = {wire::BlindedPayinfo{1, 100, 144, 1, 1'000'000, {}}};
    terms.chain = bitcoin_chain();
    return terms;
}

// Members are initialised in the order they are declared, and each later one reads the earlier
// ones: the request needs the offer, the invoice needs both. Reordering them would read a member
// before it exists.
struct Exchange {
    Offer offer = coffee_offer();
    InvoiceRequest request = request_invoice(offer, two_coffees(), bob()).value();
    Invoice invoice = answer_invoice_request(offer, request, invoice_terms(), alice()).value();
};

TEST(OfferExchange, AnHonestExchangePasses) {
    const Exchange ex;
    EXPECT_TRUE(check_request_for_offer(ex.offer, ex.request, bitcoin_chain(), 100).has_value());
    EXPECT_TRUE(check_invoice_for_request(ex.request, ex.invoice, bitcoin_chain(), CREATED_AT, std::nullopt));
    // The invoice terms carry no amount, so the 2000 msat here come from the request.
    EXPECT_EQ(ex.invoice.tlv.invoice_amount->msat, 2000u);
    EXPECT_EQ(ex.invoice.tlv.invoice_node_id->node_id, alice().public_key());
    // Both the raw bytes and the text form must give back the same bytes, since the signature
    // covers them.
    EXPECT_EQ(parse_invoice(ex.invoice.bytes).value().bytes, ex.invoice.bytes);
    EXPECT_EQ(decode_invoice(encode_invoice(ex.invoice)).value().bytes, ex.invoice.bytes);
}

// The field is the TLV type the refusal must name, or empty when no single field is to blame, as
// with an expired offer. The time serves both as the moment of checking and as the creation time
// of the invoice tried afterwards.
struct RequestCase {
    const char* name;
    std::function<void(wire::InvoiceRequest&)> alter;
    std::uint64_t now;
    std::optional<std::uint64_t> field;
};

TEST(OfferExchange, RequestsTheOfferRefuses) {
    const Exchange ex;
    // A request repeats the offer's fields, so a changed, added or dropped one no longer matches.
    // Type 77 belongs to the offer's range in BOLT 12 (1 to 79), which is why an unknown record
    // there counts as an offer field.
    const std::vector<RequestCase> cases = {
        {"offer field changed", [](auto& r) { r.offer_amount->amount = 1; }, 100, 8},
        {"offer field added", [](auto& r) { r.unknown.push_back({77, {1}}); }, 100, 77},
        {"offer field dropped", [](auto& r) { r.offer_quantity_max.reset(); }, 100, 20},
        {"offer expired", [](auto&) {}, 10001, std::nullopt},
        {"another chain",
         [](auto& r) { r.invreq_chain = wire::InvoiceRequest::InvreqChain{ln::bitcoin::genesis_hash(ln::Network::Testnet)}; },
         100, 80},
        {"no quantity", [](auto& r) { r.invreq_quantity.reset(); }, 100, 86},
        {"zero quantity", [](auto& r) { r.invreq_quantity->quantity = 0; }, 100, 86},
        {"quantity above the maximum", [](auto& r) { r.invreq_quantity->quantity = 6; }, 100, 86},
        {"amount below the price", [](auto& r) { r.invreq_amount->msat = 1999; }, 100, 82},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each row, so that one alteration does not carry over into the next.
        auto tlv = ex.request.tlv;
        c.alter(tlv);
        // Signing has to succeed on the altered form. If it were refused here, the row would say
        // nothing about check_request_for_offer.
        const auto request = sign_invoice_request(tlv, bob());
        ASSERT_TRUE(request.has_value()) << request.error().message;
        const auto checked = check_request_for_offer(ex.offer, *request, bitcoin_chain(), c.now);
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(checked.error().field, c.field) << checked.error().reason;
        auto terms = invoice_terms();
        // The issuer's side must refuse the same request by itself. Without this line the expired
        // row would be answered as of 5000, before the offer's end at 10000, and nothing in it
        // would be wrong.
        terms.created_at = c.now;
        EXPECT_FALSE(answer_invoice_request(ex.offer, *request, terms, alice()).has_value());
    }
}

TEST(OfferExchange, RequestsForAnOfferWithoutAmountMustNameOne) {
    wire::Offer tlv = coffee_offer().tlv;
    tlv.offer_amount.reset();
    const auto offer = make_offer(tlv).value();
    auto terms = two_coffees();
    terms.amount_msat.reset();
    EXPECT_FALSE(request_invoice(offer, terms, bob()).has_value());
    // With no price in the offer, even 1 msat for two items will do; only leaving the amount out
    // is refused.
    terms.amount_msat = 1;
    EXPECT_TRUE(request_invoice(offer, terms, bob()).has_value());
}

// Each row names its signer, because the row that changes the node id must be signed by the new
// node for its signature to hold.
struct InvoiceCase {
    const char* name;
    std::function<void(wire::Invoice&)> alter;
    const ln::crypto::PrivateKey* signer;
    std::uint64_t now;
    std::optional<std::uint64_t> field;
};

TEST(OfferExchange, InvoicesTheRequestRefuses) {
    const Exchange ex;
    // Declared before the table, which keeps its address and captures it by reference.
    const auto carol = repeated_key(0x43);
    // Type 2000000001 is in the experimental range that an invoice copies from the request, so an
    // extra record there is a mismatch. With no expiry of its own an invoice lasts 7200 seconds,
    // making 7201 the first second too late; with an expiry of 60 it is 61.
    const std::vector<InvoiceCase> cases = {
        {"request field changed", [](auto& i) { i.invreq_metadata->blob[0] ^= 1; }, &alice(), CREATED_AT, 0},
        {"request field dropped", [](auto& i) { i.invreq_payer_note.reset(); }, &alice(), CREATED_AT, 89},
        {"experimental request field added", [](auto& i) { i.unknown.push_back({2000000001, {1}}); }, &alice(),
         CREATED_AT, 2000000001},
        {"another amount", [](auto& i) { i.invoice_amount->msat = 2001; }, &alice(), CREATED_AT, 170},
        {"signed by another node",
         [&](auto& i) { i.invoice_node_id->node_id = carol.public_key(); }, &carol, CREATED_AT, 176},
        {"past the default two hours", [](auto&) {}, &alice(), CREATED_AT + 7201, 164},
        {"past its own expiry",
         [](auto& i) { i.invoice_relative_expiry = wire::Invoice::InvoiceRelativeExpiry{60}; }, &alice(),
         CREATED_AT + 61, 164},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto tlv = ex.invoice.tlv;
        c.alter(tlv);
        const auto invoice = sign_invoice(tlv, *c.signer);
        ASSERT_TRUE(invoice.has_value()) << invoice.error().message;
        const auto checked = check_invoice_for_request(ex.request, *invoice, bitcoin_chain(), c.now, std::nullopt);
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(checked.error().field, c.field) << checked.error().reason;
    }
    // The same invoice is still good just before each limit.
    EXPECT_TRUE(check_invoice_for_request(ex.request, ex.invoice, bitcoin_chain(), CREATED_AT + 7200, std::nullopt));
}

TEST(OfferExchange, InvoiceForAnOfferWithoutIssuerIdMustComeFromThePathWeUsed) {
    wire::Offer tlv = coffee_offer().tlv;
    tlv.offer_issuer_id.reset();
    // The offer now reaches its issuer only through a path, whose last hop has the blinded key of
    // 0x51. That key stands in for the issuer id, and the payer passes it as the last argument
    // when checking.
    tlv.offer_paths = wire::Offer::OfferPaths{invoice_terms().paths};
    const auto offer = make_offer(tlv).value();
    const auto request = request_invoice(offer, two_coffees(), bob()).value();
    const auto blinded_key = repeated_key(0x51);
    const auto invoice = answer_invoice_request(offer, request, invoice_terms(), blinded_key).value();
    EXPECT_TRUE(check_invoice_for_request(request, invoice, bitcoin_chain(), CREATED_AT, blinded_key.public_key()));
    EXPECT_FALSE(check_invoice_for_request(request, invoice, bitcoin_chain(), CREATED_AT, alice().public_key()));
    // With neither an issuer id nor a path key to compare against, the signer cannot be tied to
    // the offer, so the invoice is refused.
    EXPECT_FALSE(check_invoice_for_request(request, invoice, bitcoin_chain(), CREATED_AT, std::nullopt));
}

TEST(OfferExchange, IssuerRefusesTermsItCannotSign) {
    const Exchange ex;
    auto terms = invoice_terms();
    // One path is left without its payinfo, and the builder refuses the uneven pair. Next, Bob's
    // key is refused because the offer names Alice as issuer.
    terms.payinfo.clear();
    EXPECT_FALSE(answer_invoice_request(ex.offer, ex.request, terms, alice()).has_value());
    EXPECT_FALSE(answer_invoice_request(ex.offer, ex.request, invoice_terms(), bob()).has_value());
}

TEST(OfferExchange, FormsTravelAsOnionMessageContent) {
    const Exchange ex;
    const auto error = parse_invoice_error(make_invoice_error("out of coffee", 86)).value();
    for (const OffersMessage& message : {OffersMessage(ex.request), OffersMessage(ex.invoice), OffersMessage(error)}) {
        const auto read = read_offers_message(offers_message_content(message));
        ASSERT_TRUE(read.has_value()) << read.error().message;
        // The index tells which kind of message came back, so a request read as an invoice would
        // fail here even though both parse.
        EXPECT_EQ(read->index(), message.index());
    }
    EXPECT_EQ(std::get<InvoiceRequest>(read_offers_message(offers_message_content(ex.request)).value()).bytes,
              ex.request.bytes);
    auto both = offers_message_content(ex.request);
    // A message carries exactly one form: two together are refused, and so is none at all.
    both.invoice = offers_message_content(ex.invoice).invoice;
    EXPECT_FALSE(read_offers_message(both).has_value());
    EXPECT_FALSE(read_offers_message(wire::OnionmsgTlv{}).has_value());
    auto broken = offers_message_content(ex.invoice);
    // The last byte belongs to the signature, the highest type in this invoice, so the stream
    // still reads well but no longer verifies.
    broken.invoice->inv.back() ^= 1;
    EXPECT_FALSE(read_offers_message(broken).has_value());
}

}  // namespace
