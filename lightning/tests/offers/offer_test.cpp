// Offers: every vector (the valid ones read field by field and written back unchanged, the
// invalid ones refused), and whether an offer can be answered on a chain at a time.
#include "offers/offer.hpp"

#include "bitcoin/network.hpp"
#include "offers_test_support.hpp"
#include "wire/tlv.hpp"

#include <gtest/gtest.h>

namespace {

using namespace ln::offers;
using namespace ln::offers::test;

TEST(Offer, Vectors) {
    // Invalid vectors stop after the refusal. Valid ones go through the text, the raw records and
    // the typed form in turn.
    for (const auto& vector : load("bolt12-offers-test.json")) {
        SCOPED_TRACE(vector["description"].get<std::string>());
        const auto text = vector["bolt12"].get<std::string>();
        const auto offer = decode_offer(text);
        if (!vector["valid"].get<bool>()) {
            EXPECT_FALSE(offer.has_value());
            continue;
        }
        ASSERT_TRUE(offer.has_value()) << offer.error().message;
        // The predicate says yes to every type, so the records are compared as they stand in the
        // bytes, whether or not the typed form has a field for them.
        const auto records = ln::wire::read_tlv_stream(offer->bytes, [](std::uint64_t) { return true; }).value();
        // Checked before the loop, which indexes the vector's fields by the record's position.
        ASSERT_EQ(records.size(), vector["fields"].size());
        for (std::size_t i = 0; i < records.size(); ++i) {
            EXPECT_EQ(records[i].type, vector["fields"][i]["type"].get<std::uint64_t>());
            EXPECT_EQ(hex(records[i].value), vector["fields"][i]["hex"].get<std::string>());
        }
        EXPECT_EQ(encode_offer(*offer), text);
        // Building again from the typed form must give the same bytes, which shows that decoding
        // lost no field, not even an unknown one.
        const auto rebuilt = make_offer(offer->tlv);
        ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error().message;
        EXPECT_EQ(rebuilt->bytes, offer->bytes);
    }
}

TEST(Offer, TextOfAnotherFormIsNotAnOffer) {
    const auto offer = decode_offer("lno1pgx9getnwss8vetrw3hhyuckyypwa3eyt44h6txtxquqh7lz5djge4afgfjn7k4rgrkuag0jsd5xvxg");
    ASSERT_TRUE(offer.has_value());
    // Dropping four characters removes "lno1" and leaves the data as it was. The format has no
    // checksum, so the prefix is the only thing wrong.
    EXPECT_FALSE(decode_offer("lnr1" + encode_offer(*offer).substr(4)).has_value());
}

TEST(Offer, AnswerableOnItsChainsUntilItsExpiry) {
    ln::wire::Offer tlv;
    tlv.offer_description = ln::wire::Offer::OfferDescription{{'t'}};
    tlv.offer_issuer_id = ln::wire::Offer::OfferIssuerId{repeated_key(0x41).public_key()};
    tlv.offer_absolute_expiry = ln::wire::Offer::OfferAbsoluteExpiry{1000};
    const auto offer = make_offer(tlv).value();
    const auto bitcoin = bitcoin_chain();
    const auto testnet = ln::bitcoin::genesis_hash(ln::Network::Testnet);
    // The expiry second itself still counts: 1000 is answerable, 1001 is not.
    EXPECT_TRUE(check_offer_answerable(offer, bitcoin, 1000).has_value());
    EXPECT_FALSE(check_offer_answerable(offer, bitcoin, 1001).has_value());
    // An offer that names no chain is for Bitcoin alone. Time 0 keeps the expiry out of the
    // result.
    EXPECT_FALSE(check_offer_answerable(offer, testnet, 0).has_value());

    // A list of chains replaces that default instead of adding to it, so Bitcoin is now refused.
    tlv.offer_chains = ln::wire::Offer::OfferChains{{testnet}};
    const auto testnet_offer = make_offer(tlv).value();
    EXPECT_TRUE(check_offer_answerable(testnet_offer, testnet, 0).has_value());
    EXPECT_FALSE(check_offer_answerable(testnet_offer, bitcoin, 0).has_value());
}

}  // namespace
