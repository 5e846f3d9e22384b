// The outcome of every command in bounded time, end to end: a hand-played peer takes the first
// packets of a transfer, confirms a few and goes silent, with the rest of the transfer and a
// command behind it still waiting for the window. Both are reported undelivered about 255
// time-outs after the last confirmation, not one window's give-up after another.

#include <chrono>
#include <iostream>
#include <set>

#include "loopback_support.h"
#include "tools/raw_udp.h"

namespace {

constexpr uint32_t TIMEOUT = 5;  // ms, the floor: loopback's round trips are far shorter
constexpr uint32_t CONFIRMED = 3;

QzrTimeouts FastGiveUp() {
    QzrTimeouts timeouts = ShortTimeouts();
    timeouts.nDefaultTimeout = TIMEOUT;
    timeouts.nMaxTimeout = TIMEOUT;
    return timeouts;
}

TEST(LoopbackGiveUpTest, PeerSilentWithTheWindowOutReportsEveryCommandInBoundedTime) {
    CTestAddresses addrs;
    CRecordingReceiver receiver;
    std::unique_ptr<CQzrProtocol> pEngine =
        StartEngine(&receiver, addrs[1], nullptr, false, FastGiveUp());
    CRawUdpSocket peer(addrs[2], TEST_PORT);
    // Far more than the window's two full packets: the rest waits.
    uint64_t nTransfer = 0;
    uint64_t nQueued = 0;
    pEngine->Send(MakePayloadBuffer(40 * TEST_PACKET_DATA, 1, true, TEST_PACKET_DATA), 3, addrs[2],
                  0, true, nTransfer);
    pEngine->Send(MakePayloadBuffer(10 * TEST_PACKET_DATA, 2, true, TEST_PACKET_DATA), 4, addrs[2],
                  0, true, nQueued);

    std::set<uint32_t> confirmed;
    RawDatagram datagram;
    while (confirmed.size() < CONFIRMED && peer.Receive(&datagram, 5000)) {
        QzrHeader header = QzrHeader::Decode(datagram.data.data());
        if (header.wCommand != 3 || !confirmed.insert(header.dwNumber).second)
            continue;
        header.wCommand = static_cast<uint16_t>(header.wCommand | QZR_CONFIRMATION);
        header.wSize = QZR_HEADER_SIZE;
        header.qwDataSize = 0;
        uint8_t bytes[QZR_HEADER_SIZE];
        header.Encode(bytes);
        peer.SendTo(bytes, sizeof(bytes), addrs[1], TEST_PORT);
    }
    ASSERT_EQ(confirmed.size(), CONFIRMED);
    auto silentFrom = std::chrono::steady_clock::now();
    QzrProgress progress;
    ASSERT_TRUE(pEngine->GetProgress(nQueued, &progress));
    ASSERT_EQ(progress.nSentPackets, 0u);

    // 255 time-outs and a check's lateness at each of eight due checks; one step of the
    // transfer's window after another would take twenty times as long.
    const uint32_t nBound = 256 * TIMEOUT + 8 * (ShortTimeouts().nResendCheckPeriod + 1);
    ASSERT_TRUE(WaitUntil(
        [&] {
            return receiver.HasError(NETERR_UNDELIVERED, nTransfer) &&
                   receiver.HasError(NETERR_UNDELIVERED, nQueued);
        },
        nBound + 2000));
    auto nTaken = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - silentFrom)
                      .count();
    // Not before the schedule's end either; the window's last packets left a moment before the
    // last confirmation.
    EXPECT_GE(nTaken, 250 * TIMEOUT);
    std::cout << "both reported " << nTaken << " ms after the peer fell silent (bound " << nBound
              << " ms and the machine's delays)\n";
}

}  // namespace
