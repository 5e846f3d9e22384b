// Addresses, the delivered-command and error records, and delivering or freeing them by kind.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <vector>

#include "qzr/foundation/deliveries.h"
#include "qzr/foundation/net_address.h"
#include "qzr/foundation/receiver.h"
#include "stamp_form.h"

namespace {

// Checks how addresses convert to and from text and socket form, that records own a copy of the
// data handed to them, and that a record's kind decides which receiver call it reaches and how it
// is freed. Delivering and freeing are separate steps: DeliverRecord only passes the pointer on,
// and FreeRecord must follow with the same kind. The receivers defined here count their calls and
// remember the last pointer, so a test can tell a record that was delivered from one that was
// dropped.
TEST(NetAddressTest, DefaultIsLoopbackAndTextIsDotted) {
    const struct {
        NetAddress addr;
        const char* pszText;
    } cases[] = {
        {NetAddress(), "127.0.0.1"},
        {NetAddress(10, 0, 200, 7), "10.0.200.7"},
        {NetAddress::Any(), "0.0.0.0"},
        {NetAddress::Broadcast(), "255.255.255.255"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AddressText(c.addr), c.pszText);
        std::ostringstream os;
        os << c.addr;
        EXPECT_EQ(os.str(), c.pszText);
    }
}

TEST(NetAddressTest, FromTextTakesTheDottedFormOnly) {
    const struct {
        const char* pszText;
        bool bValid;
        // Only compared for valid texts; the empty braces in the other rows are placeholders.
        NetAddress addr;
    } cases[] = {
        {"10.0.200.7", true, NetAddress(10, 0, 200, 7)},
        {"0.0.0.0", true, NetAddress::Any()},
        {"255.255.255.255", true, NetAddress::Broadcast()},
        {"", false, {}},
        {"1.2.3", false, {}},
        {"1.2.3.4.5", false, {}},
        {"1.2.3.256", false, {}},
        {"1.2.3.4 ", false, {}},
        {"-1.2.3.4", false, {}},
        {"localhost", false, {}},
        {"::1", false, {}},
    };
    for (const auto& c : cases) {
        // A value that none of the texts yields, so the comparison below shows that a refused text
        // leaves the caller's address unchanged.
        NetAddress addr(9, 9, 9, 9);
        EXPECT_EQ(NetAddress::FromText(c.pszText, &addr), c.bValid) << c.pszText;
        EXPECT_EQ(addr, c.bValid ? c.addr : NetAddress(9, 9, 9, 9)) << c.pszText;
    }
}

TEST(NetAddressTest, SocketAddressIsInNetworkOrderBothWays) {
    NetAddress addr(192, 168, 1, 20);
    sockaddr_in socketAddress = addr.ToSocketAddress(1515);
    EXPECT_EQ(socketAddress.sin_family, AF_INET);
    EXPECT_EQ(ntohs(socketAddress.sin_port), 1515);
    // 192, 168, 1 and 20 are C0, A8, 01 and 14 in hexadecimal, with the first part in the highest
    // byte once converted to host order.
    EXPECT_EQ(ntohl(socketAddress.sin_addr.s_addr), 0xC0A80114u);
    // The way back takes the address alone, so the port has no part in the comparison.
    EXPECT_EQ(NetAddress(socketAddress), addr);
    EXPECT_EQ(NetAddress::FromNetworkOrder(addr.NetworkOrder()), addr);
    EXPECT_NE(NetAddress(192, 168, 1, 21), addr);
}

TEST(RecordsTest, QzrDeliveryCopiesItsSourceOrLeavesRoomForIt) {
    const uint8_t source[] = {9, 8, 7, 6, 5};
    NetAddress from(127, 1, 2, 3);
    CQzrDelivery copied(32767, sizeof(source), from, source);
    EXPECT_EQ(copied.m_nCommand, 32767);
    EXPECT_EQ(copied.m_nSize, 5);
    EXPECT_EQ(copied.m_addr, from);
    ASSERT_NE(copied.m_pData, nullptr);
    // The record holds its own block, so the source may be changed or freed after construction.
    EXPECT_NE(copied.m_pData, source);
    EXPECT_EQ(std::memcmp(copied.m_pData, source, sizeof(source)), 0);

    // A size without a source allocates the block for the caller to fill.
    CQzrDelivery empty(1, 200000, from, nullptr);
    ASSERT_NE(empty.m_pData, nullptr);
    std::memset(empty.m_pData, 0x5A, 200000);  // the whole block is there to be filled
    EXPECT_EQ(empty.m_pData[199999], 0x5A);

    CQzrDelivery none(0, 0, from, source);
    EXPECT_EQ(none.m_nSize, 0);
    // A negative size counts as empty, so it cannot turn into a huge unsigned length when bytes
    // are copied.
    CQzrDelivery negative(0, -4, from, source);
    EXPECT_EQ(negative.m_nSize, 0);
}

TEST(RecordsTest, NetDeliveryCopiesItsSource) {
    std::vector<uint8_t> source(5 << 20);  // past the size at which blocks are page-aligned
    // 253 does not divide a page size, so a copy shifted by whole pages of 4096 bytes would show:
    // 4096 leaves a remainder of 48.
    for (size_t i = 0; i < source.size(); ++i)
        source[i] = static_cast<uint8_t>(i % 253);
    CNetDelivery record(static_cast<int64_t>(source.size()), NetAddress(), source.data());
    EXPECT_EQ(record.m_nSize, static_cast<int64_t>(source.size()));
    EXPECT_EQ(record.m_addr, NetAddress());
    EXPECT_EQ(std::memcmp(record.m_pData, source.data(), source.size()), 0);
}

TEST(RecordsTest, ErrorDeliveryCarriesItsValuesAndATimeStamp) {
    ErrorDelivery error(NETERR_UNDELIVERED, 5, 111, NetAddress(127, 0, 0, 9));
    EXPECT_EQ(error.m_nType, 4);
    EXPECT_EQ(error.m_nCommand, 5);
    EXPECT_EQ(error.m_nError, 111);
    EXPECT_EQ(error.m_addr, NetAddress(127, 0, 0, 9));
    // The length does not include the closing zero.
    EXPECT_EQ(std::strlen(error.m_szTime), 21u);
    EXPECT_TRUE(HasStampForm(error.m_szTime)) << error.m_szTime;
}

// Counts what reaches it and which record.
class CCountingReceiver : public CReceiver {
public:
    void OnReceive(CDelivery* pRecord) override {
        ++m_nReceived;
        // Kept for comparing only; the record still belongs to whoever delivered it and may be
        // freed afterwards.
        m_pLast = pRecord;
    }
    void OnError(ErrorDelivery* pError) override {
        ++m_nErrors;
        m_pLast = pError;
    }
    int m_nReceived = 0;
    int m_nErrors = 0;
    // An untyped pointer, so that both sorts of record fit. It holds the address of the type the
    // call received, which matters when a derived record is compared with it.
    void* m_pLast = nullptr;
};

// A delivered-command record that tells when its destructor ran.
class CWatchedDelivery : public CDelivery {
public:
    // The flag must outlive the record, as the destructor writes to it.
    explicit CWatchedDelivery(bool* pDestroyed) : m_pDestroyed(pDestroyed) {}
    ~CWatchedDelivery() override { *m_pDestroyed = true; }
    bool* m_pDestroyed;
};

TEST(RecordsTest, DeliverAndFreeGoByKind) {
    CCountingReceiver receiver;

    bool bDestroyed = false;
    // Held through the base type, as FreeRecord has no other knowledge of the real class.
    CDelivery* pCommand = new CWatchedDelivery(&bDestroyed);
    DeliverRecord(&receiver, pCommand, DELIVERY_COMMAND);
    EXPECT_EQ(receiver.m_nReceived, 1);
    EXPECT_EQ(receiver.m_pLast, pCommand);
    // The record is still whole after delivery; only this call destroys it.
    FreeRecord(pCommand, DELIVERY_COMMAND);
    EXPECT_TRUE(bDestroyed);  // through the virtual destructor

    auto* pError = new ErrorDelivery(NETERR_RECEIVE, 0, 104, NetAddress());
    DeliverRecord(&receiver, pError, DELIVERY_ERROR);
    EXPECT_EQ(receiver.m_nErrors, 1);
    EXPECT_EQ(receiver.m_pLast, pError);
    FreeRecord(pError, DELIVERY_ERROR);

    // Any other kind reaches nobody and is still freed as a plain record.
    receiver.m_pLast = nullptr;
    auto* pOther = new ErrorDelivery(NETERR_SEND, 3, 0, NetAddress());
    // Kind 2 is neither of the two used above, so no receiver call is made even though the pointer
    // is valid.
    DeliverRecord(&receiver, pOther, 2);
    FreeRecord(pOther, 2);
    // A null record is neither delivered nor counted, and freeing it does nothing.
    DeliverRecord(&receiver, nullptr, DELIVERY_COMMAND);
    FreeRecord(nullptr, DELIVERY_COMMAND);
    EXPECT_EQ(receiver.m_nReceived, 1);
    EXPECT_EQ(receiver.m_nErrors, 1);
    // Still the null set above, so neither the unknown kind nor the null record got through.
    EXPECT_EQ(receiver.m_pLast, nullptr);

    // The entry keeps the kind beside the pointer, because the pointer alone does not tell how to
    // deliver or free the record.
    PendingDelivery entry{new CQzrDelivery(1, 3, NetAddress(), nullptr), DELIVERY_COMMAND};
    DeliverRecord(&receiver, entry.pRecord, entry.nKind);
    EXPECT_EQ(receiver.m_nReceived, 2);
    FreeRecord(entry.pRecord, entry.nKind);
}

// A receiver that knows nothing of the sender's view gets a command error as a plain error and
// no notice; one that overrides them gets both with their tickets.
class CTicketReceiver : public CCountingReceiver {
public:
    void OnConfirmed(ConfirmedDelivery* pNotice) override { m_nConfirmed = pNotice->m_nTicket; }
    // Does not call the base class, so an error taken here leaves m_nErrors at zero, and the test
    // can tell the two routes apart.
    void OnCommandError(CommandErrorDelivery* pError) override {
        m_nErrorTicket = pError->m_nTicket;
    }
    // Zero stands for no call so far; the test uses the tickets 41 and 42.
    uint64_t m_nConfirmed = 0;
    uint64_t m_nErrorTicket = 0;
};

TEST(RecordsTest, SenderViewRecordsReachTheirCallsOrThePlainOnes) {
    NetAddress peer(127, 0, 0, 9);
    auto* pError = new CommandErrorDelivery(NETERR_UNDELIVERED, 41, 5, 111, peer);
    // Both records are delivered to two receivers in turn, which works because delivery does not
    // free them.
    auto* pNotice = new ConfirmedDelivery(42, 6, 70000, 2, peer, false);
    EXPECT_EQ(std::strlen(pNotice->m_szTime), 21u);
    EXPECT_TRUE(HasStampForm(pNotice->m_szTime)) << pNotice->m_szTime;

    CCountingReceiver plain;
    DeliverRecord(&plain, pError, DELIVERY_COMMAND_ERROR);
    DeliverRecord(&plain, pNotice, DELIVERY_CONFIRMED);
    // One error from two deliveries: the command error fell back to OnError, and the notice
    // reached no counting call.
    EXPECT_EQ(plain.m_nErrors, 1);
    // The receiver stored the address of the ErrorDelivery part. The cast makes the same
    // conversion before the comparison, as a derived object and its base need not share an
    // address.
    EXPECT_EQ(plain.m_pLast, static_cast<ErrorDelivery*>(pError));
    EXPECT_EQ(plain.m_nReceived, 0);

    CTicketReceiver tracking;
    DeliverRecord(&tracking, pError, DELIVERY_COMMAND_ERROR);
    DeliverRecord(&tracking, pNotice, DELIVERY_CONFIRMED);
    EXPECT_EQ(tracking.m_nErrorTicket, 41u);
    EXPECT_EQ(tracking.m_nConfirmed, 42u);
    EXPECT_EQ(tracking.m_nErrors, 0);
    // Freed as what they are (AddressSanitizer checks the sizes).
    FreeRecord(pError, DELIVERY_COMMAND_ERROR);
    // The kind selects the type that is deleted, so it must match the one the record was made as.
    FreeRecord(pNotice, DELIVERY_CONFIRMED);
}

}  // namespace
