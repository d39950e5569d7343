/*
 * Runs the wallet commands against a fake node that is already running, and compares the exact
 * events sent to the window. Each test pushes a command through run, checks the event text and its
 * order, then looks in the fake's log for what reached the node. Bad input has to be stopped
 * before the node is called, while a failure scripted in the fake has to come back as an error
 * event. The expected texts include the Russian messages word for word, so changing the wording
 * breaks these tests.
 */
#include "bitcoin/address.hpp"
#include "encoding/hex.hpp"
#include "storage/seed_vault.hpp"
#include "worker_fixture.hpp"

namespace korvalt::testing {
namespace {

constexpr std::string_view PHRASE =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";

class WalletOperations : public WorkerFixture {
protected:
    // Brings the node up once for each test. The seed must be sealed before Start, which opens it
    // with the same password. Checks here are EXPECT because googletest's ASSERT macros return
    // from the function and cannot be used in a constructor. The run call also drains the start-up
    // events, so each test begins with an empty event queue.
    WalletOperations() {
        settle();
        EXPECT_TRUE(SeedVault::seal(dir.path(), PHRASE, "pw"));
        run(NodeCommand::Start{ln::SecureString("pw")});
        EXPECT_EQ(worker->snapshot().status, NodeStatus::running());
        // Drops the calls made during start-up from the log.
        log->calls.clear();
    }

    const std::string peer_hex = ln::hex::encode(fake_key(2).bytes());
    //! A P2WPKH address on regtest, made by the library's own address writer.
    const std::string regtest_address = [] {
        // Witness version 0, then a push of 0x14 = 20 bytes. Resizing to 22 fills in those 20
        // bytes with 0x11, giving a full P2WPKH script.
        std::vector<std::uint8_t> script = {0x00, 0x14};
        script.resize(22, 0x11);
        return *ln::bitcoin::address_from_script(script, ln::Network::Regtest);
    }();
};

// The "donation of any amount" invoice of the BOLT 11 examples.
constexpr std::string_view INVOICE =
    "lnbc1pvjluezsp5zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zygspp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsyqcyq5"
    "rqwzqfqypqdpl2pkx2ctnv5sxxmmwwd5kgetjypeh2ursdae8g6twvus8g6rfwvs8qun0dfjkxaq9qrsgq357wnc5r2ueh7ck6q93dj32dlqnls087"
    "fxdwk8qakdyafkq3yap9us6v52vjjsrvywa6rt52cm9r9zqt8r2t7mlcwspyetp5h2tztugp9lfyql";

// Also states that the error is the only event: a refused command sends no snapshot.
std::vector<std::string> error(std::string text) { return {"Error(" + text + ")"}; }

TEST_F(WalletOperations, OpenChannel) {
    auto open = [&](std::string key, std::string address, std::uint64_t push, bool announce = false) {
        return run(NodeCommand::OpenChannel{.node_id = key, .address = address, .amount_sats = 100000,
                                            .push_sats = push, .announce = announce});
    };
    // Blanks around the key are accepted, as text pasted from elsewhere often has them. The
    // snapshot comes before the message, so the window already has fresh data when it shows the
    // news.
    EXPECT_EQ(open(" " + peer_hex + "\n", "127.0.0.1:9735", 0),
              (std::vector<std::string>{"Snapshot(Running)", "Info(Открытие канала инициировано)"}));
    EXPECT_EQ(open(peer_hex, "[::1]:9735", 1, true).back(), "Info(Открытие канала инициировано)");
    ASSERT_EQ(log->opens.size(), 2u);
    EXPECT_EQ(log->opens[0].peer, fake_key(2));
    EXPECT_EQ(log->opens[0].address.port, 9735);
    EXPECT_EQ(log->opens[0].amount_sats, 100000u);
    // A push of 0 is passed on as "no push" and not as an amount of zero.
    EXPECT_EQ(log->opens[0].push_msat, std::nullopt);
    EXPECT_FALSE(log->opens[0].announce);
    // One satoshi is 1000 msat.
    EXPECT_EQ(log->opens[1].push_msat, 1000u);
    EXPECT_TRUE(log->opens[1].announce);

    const std::string key_error = "Ошибка открытия канала: Неверный pubkey: malformed public key";
    // Sixty-four hex digits are 32 bytes, one short of a compressed public key, so valid hex alone
    // is not enough.
    EXPECT_EQ(open(std::string(64, 'a'), "127.0.0.1:9735", 0), error(key_error));
    EXPECT_EQ(open("zz", "no port", 0), error(key_error));  // the key is checked first
    const auto no_port = open(peer_hex, "127.0.0.1", 0);
    ASSERT_EQ(no_port.size(), 1u);
    EXPECT_TRUE(no_port[0].starts_with("Error(Ошибка открытия канала: Неверный адрес пира: ")) << no_port[0];
    // The push is multiplied by 1000 to get msat, and this value would not fit in 64 bits. It has
    // to be refused, since a wrapped product would push some unrelated amount.
    EXPECT_EQ(open(peer_hex, "127.0.0.1:9735", UINT64_MAX),
              error("Ошибка открытия канала: push amount is too large"));

    script->open = ln::fail("peer refused the channel");
    EXPECT_EQ(open(peer_hex, "127.0.0.1:9735", 0), error("Ошибка открытия канала: peer refused the channel"));
    // Two successes and the one the node refused. The four bad inputs did not reach the node.
    EXPECT_EQ(log->opens.size(), 3u);
}

TEST_F(WalletOperations, CloseChannel) {
    auto close = [&](std::string id, std::string key, bool force = false) {
        return run(NodeCommand::CloseChannel{.channel_id = id, .counterparty_node_id = key, .force = force});
    };
    // "000" is a valid id meaning zero, so short text is accepted and padded. Below, 2a is 42.
    EXPECT_EQ(close("000", peer_hex), (std::vector<std::string>{"Snapshot(Running)", "Info(Закрытие канала инициировано)"}));
    EXPECT_EQ(close("0000000000000000000000000000002a", peer_hex, true).back(), "Info(Закрытие канала инициировано)");
    ASSERT_EQ(log->closes.size(), 2u);
    EXPECT_EQ(log->closes[0].first, (UserChannelId{0, 0}));
    EXPECT_FALSE(log->closes[0].second);
    EXPECT_EQ(log->closes[1].first, (UserChannelId{0, 42}));
    EXPECT_TRUE(log->closes[1].second);

    EXPECT_EQ(close("ggg", peer_hex),
              error("Ошибка закрытия канала: Неверный ID канала: invalid digit found in string"));
    // With both arguments bad, the id error is the one reported, because the id is read before the
    // key.
    EXPECT_EQ(close("ggg", "bad key"),
              error("Ошибка закрытия канала: Неверный ID канала: invalid digit found in string"));
    EXPECT_EQ(close("1", "bad key"), error("Ошибка закрытия канала: Неверный pubkey: malformed public key"));
    script->close = ln::fail("no such channel");
    EXPECT_EQ(close("1", peer_hex), error("Ошибка закрытия канала: no such channel"));
}

TEST_F(WalletOperations, PayInvoiceSendsThePaymentIdBeforeTheSnapshot) {
    // The order differs from opening and closing a channel: here the result event comes first and
    // the snapshot follows. Blanks around the invoice are trimmed, and the log below shows that
    // the node gets the clean text.
    EXPECT_EQ(run(NodeCommand::PayInvoice{.amount_msat = 5000, .invoice = "  " + std::string(INVOICE) + " \n"}),
              (std::vector<std::string>{"PaymentSent(ab" + std::string(62, '0') + ")", "Snapshot(Running)"}));
    ASSERT_EQ(log->pays.size(), 1u);
    EXPECT_EQ(log->pays[0].first, INVOICE);
    EXPECT_EQ(log->pays[0].second, 5000u);

    std::string broken(INVOICE);
    // Changes the last character to one that is sure to differ. The bech32 checksum detects any
    // single changed character, so the invoice fails to parse.
    broken.back() = broken.back() == 'q' ? 'p' : 'q';
    const auto refused = run(NodeCommand::PayInvoice{.invoice = broken});
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_TRUE(refused[0].starts_with("Error(Платёж не удался: Неверный инвойс: ")) << refused[0];
    // The node's refusal goes to the window as its kind, for the window to word.
    script->pay = std::unexpected(ln::PaymentFailure{.kind = ln::PaymentFailureKind::AlreadyPaid,
                                                     .message = "the invoice is already paid"});
    // The 5 is the numeric value of AlreadyPaid as printed by describe, so reordering that enum
    // changes this text.
    EXPECT_EQ(run(NodeCommand::PayInvoice{.invoice = std::string(INVOICE)}),
              std::vector<std::string>{"PaymentRefused(5: the invoice is already paid)"});
    // The first payment and the one the node refused. The broken invoice was stopped earlier.
    EXPECT_EQ(log->pays.size(), 2u);
}

TEST_F(WalletOperations, CreateInvoiceChecksTheDescriptionLength) {
    // BOLT 11 gives a field at most 1023 groups of 5 bits, which is 5115 bits or 639 whole bytes.
    // So 639 is accepted and 640 is refused.
    const std::string just_fits(639, 'x');
    EXPECT_EQ(run(NodeCommand::CreateInvoice{.description = just_fits, .expiry_secs = 600}),
              std::vector<std::string>{"InvoiceCreated(lnbcrt1fakeinvoice)"});
    EXPECT_EQ(log->invoice_descriptions, std::vector<std::string>{just_fits});

    EXPECT_EQ(run(NodeCommand::CreateInvoice{.description = std::string(640, 'x')}),
              error("Ошибка создания инвойса: Описание слишком длинное"));
    // 320 two-byte letters are 640 bytes.
    std::string cyrillic;
    for (int i = 0; i < 320; ++i) cyrillic += "ж";
    EXPECT_EQ(run(NodeCommand::CreateInvoice{.description = cyrillic}),
              error("Ошибка создания инвойса: Описание слишком длинное"));
    // Still the one description from the first call, so neither long text reached the node.
    EXPECT_EQ(log->invoice_descriptions.size(), 1u);

    script->invoice = ln::fail("amount too large");
    EXPECT_EQ(run(NodeCommand::CreateInvoice{.description = " memo "}),
              error("Ошибка создания инвойса: amount too large"));
    EXPECT_EQ(log->invoice_descriptions.back(), " memo ");  // used as typed, not trimmed
}

TEST_F(WalletOperations, SendOnchain) {
    script->txid = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    EXPECT_EQ(run(NodeCommand::SendOnchain{.address = regtest_address, .amount_sats = 1500}),
              (std::vector<std::string>{"Snapshot(Running)", "Info(Транзакция отправлена: 0123456789abcdef0123…)"}));
    EXPECT_EQ(run(NodeCommand::SendOnchain{.address = regtest_address, .amount_sats = 1500, .send_all = true}).back(),
              "Info(Транзакция отправлена: 0123456789abcdef0123…)");
    // Both sends are logged, so the second entry can show how send_all was passed on.
    ASSERT_EQ(log->sends.size(), 2u);
    EXPECT_EQ(log->sends[0].second, 1500u);
    // With send_all set, the amount of 1500 is ignored and the node is given no amount at all.
    EXPECT_EQ(log->sends[1].second, std::nullopt);

    // Unlike the peer key and the invoice, an address is not trimmed, so blanks around it make it
    // invalid.
    const auto spaced = run(NodeCommand::SendOnchain{.address = " " + regtest_address + " ", .amount_sats = 1});
    ASSERT_EQ(spaced.size(), 1u);
    EXPECT_TRUE(spaced[0].starts_with("Error(Ошибка отправки: Неверный адрес: ")) << spaced[0];

    script->txid = ln::fail("insufficient funds");
    EXPECT_EQ(run(NodeCommand::SendOnchain{.address = regtest_address, .amount_sats = 1}),
              error("Ошибка отправки: insufficient funds"));
    // Two successes and the send that the node failed. The address with blanks is not among them.
    EXPECT_EQ(log->sends.size(), 3u);
}

TEST_F(WalletOperations, NewAddressGoesToTheWindowAndIntoTheSnapshot) {
    EXPECT_EQ(run(NodeCommand::NewAddress{}), std::vector<std::string>{"AddressGenerated(bcrt1qfakeaddress)"});
    // The snapshot holds the address although no Snapshot event was sent for it.
    EXPECT_EQ(worker->snapshot().onchain_address, "bcrt1qfakeaddress");

    script->address = ln::fail("wallet is locked");
    EXPECT_EQ(run(NodeCommand::NewAddress{}), error("Ошибка генерации адреса: wallet is locked"));
    // A failed request leaves the previous address in place, so the window does not lose one it is
    // already showing.
    EXPECT_EQ(worker->snapshot().onchain_address, "bcrt1qfakeaddress");
}

}  // namespace
}  // namespace korvalt::testing
