// The hash by which the scale run names a command's contents: the sender's PayloadHash must be
// the receiver's DataHash of the same bytes, and any difference must show; a recording receiver
// records it and hands its records over once.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "qzr/foundation/deliveries.h"
#include "tools/payload.h"
#include "tools/recording_receiver.h"

namespace {

TEST(PayloadHashTest, MatchesTheHashOfTheBytesAndSeesEveryDifference) {
    const size_t sizes[] = {0, 1, 7, 8, 9, 63, 64, 65, 1447, 65400, 200001};
    for (size_t nSize : sizes) {
        SCOPED_TRACE(nSize);
        std::vector<uint8_t> data(nSize + 1, 0);
        FillPayload(data.data(), nSize, 42);
        uint64_t nHash = PayloadHash(nSize, 42);
        EXPECT_EQ(DataHash(data.data(), nSize), nHash);
        // A trailing zero byte is other data: the length counts.
        EXPECT_NE(DataHash(data.data(), nSize + 1), nHash);
        if (nSize == 0)
            continue;
        EXPECT_NE(PayloadHash(nSize, 43), nHash);
        for (size_t nAt : {size_t{0}, nSize / 2, nSize - 1}) {
            std::vector<uint8_t> changed(data.begin(), data.begin() + static_cast<long>(nSize));
            changed[nAt] ^= 0x01;
            EXPECT_NE(DataHash(changed.data(), nSize), nHash) << "byte " << nAt;
        }
    }
}

TEST(RecordingReceiverTest, HashesDeliveriesAndHandsRecordsOverOnce) {
    CRecordingReceiver receiver(false, nullptr, true);
    std::vector<uint8_t> data(3000);
    FillPayload(data.data(), data.size(), 7);
    CQzrDelivery delivery(5, static_cast<int64_t>(data.size()), NetAddress(10, 0, 0, 1),
                          data.data());
    receiver.OnReceive(&delivery);
    ErrorDelivery error(NETERR_UNDELIVERED, 9, 0, NetAddress(10, 0, 0, 2));
    receiver.OnError(&error);
    ConfirmedDelivery confirmed(4, 8, 100, 1, NetAddress(10, 0, 0, 3), false);
    receiver.OnConfirmed(&confirmed);

    std::vector<ReceivedCommand> commands = receiver.TakeCommands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].nHash, PayloadHash(data.size(), 7));
    EXPECT_TRUE(commands[0].data.empty());
    EXPECT_EQ(receiver.CommandCount(), 0u);
    EXPECT_TRUE(receiver.TakeCommands().empty());
    std::vector<ReceivedError> errors = receiver.TakeErrors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].nCommand, 9);
    EXPECT_TRUE(receiver.TakeErrors().empty());
    std::vector<ReceivedConfirmation> confirmations = receiver.TakeConfirmations();
    ASSERT_EQ(confirmations.size(), 1u);
    EXPECT_EQ(confirmations[0].nTicket, 4u);
    EXPECT_TRUE(receiver.TakeConfirmations().empty());
    EXPECT_EQ(receiver.ReturnedCount(), 1u);
}

}  // namespace
