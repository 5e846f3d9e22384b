// The settings constructor: every named field reaches the engine as the positional constructor's
// argument of the same meaning would, so that no two values can trade places on the way.

#include <gtest/gtest.h>

#include <sstream>

#include "qzr/qzr_test_access.h"
#include "short_timeouts.h"
#include "test_addresses.h"
#include "tools/recording_receiver.h"

namespace {

TEST(SettingsTest, EveryFieldReachesTheEngine) {
    // Distinct values throughout, so that a field taken for another shows.
    const struct {
        uint16_t nServers;
        uint16_t nMaxPacketData;
        uint16_t nMaxDeliverers;
        int nReceiveBuffer;
    } cases[] = {
        {0, 1200, 7, 0},
        {2, 9000, 3, 1 << 20},
    };
    CTestAddresses addrs;
    for (const auto& c : cases) {
        CRecordingReceiver receiver;
        std::ostringstream log;
        QzrSettings settings;
        settings.nPort = static_cast<uint16_t>(TEST_PORT + 1);
        settings.addrLocal = addrs[1];
        settings.nServers = c.nServers;
        settings.nMaxPacketData = c.nMaxPacketData;
        settings.nMaxDeliverers = c.nMaxDeliverers;
        settings.timeouts = ShortTimeouts();
        settings.timeouts.nDelivererIdleTime = 4321;
        settings.pLog = &log;
        settings.nReceiveBuffer = c.nReceiveBuffer;
        CQzrProtocol engine(&receiver, settings);

        CQzrCore& core = QzrCore(engine);
        EXPECT_EQ(core.m_nPort, TEST_PORT + 1);
        EXPECT_EQ(core.m_addrBind, addrs[1]);
        EXPECT_EQ(core.m_nMaxPacketData, c.nMaxPacketData);
        EXPECT_EQ(core.m_nMaxDeliverers, c.nMaxDeliverers);
        EXPECT_EQ(core.m_nReceiveBuffer, c.nReceiveBuffer);
        EXPECT_EQ(core.m_timeouts.nDelivererIdleTime, 4321u);
        EXPECT_EQ(core.m_timeouts.nDefaultTimeout, ShortTimeouts().nDefaultTimeout);
        EXPECT_EQ(core.m_pLog.load(), &log);
        {
            CSingleLock lock(core.m_csServers);
            EXPECT_EQ(core.m_serverThreads.size(), c.nServers);
        }
        EXPECT_TRUE(engine.m_bSuspended.load());  // born suspended, as from the other constructor
        EXPECT_NE(log.str().find("QZR started on port " + std::to_string(TEST_PORT + 1) + " with " +
                                 std::to_string(c.nServers) + " servers"),
                  std::string::npos);
    }
}

}  // namespace
