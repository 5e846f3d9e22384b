// The check the end-to-end tests share, on records made by hand: what breaks the promise that a
// confirmed command was delivered whole and intact exactly once, and what a restart allows.

#include "confirmed_delivered.h"

#include <string>

#include "loopback_support.h"

namespace {

const NetAddress SENDER(127, 0, 0, 2);
const NetAddress OTHER(127, 0, 0, 3);

ReceivedConfirmation Confirmed(uint64_t nTicket, uint16_t nCommand, int64_t nSize) {
    return {nTicket, nCommand, nSize, 1, NetAddress(127, 0, 0, 9), false};
}

ReceivedCommand Delivered(uint16_t nCommand, int64_t nSize, bool bIntact = true,
                          NetAddress from = SENDER) {
    ReceivedCommand command;
    command.nCommand = nCommand;
    command.addr = from;
    command.nSize = nSize;
    command.bIntact = bIntact;
    return command;
}

struct CheckCase {
    const char* pszName;
    std::vector<ReceivedConfirmation> confirmed;
    std::vector<std::vector<ReceivedCommand>> incarnations;
    const char* pszViolation;  // what the failure names; null when the check holds
};

void PrintTo(const CheckCase& c, std::ostream* pOs) {
    *pOs << c.pszName;
}

std::string CaseName(const ::testing::TestParamInfo<CheckCase>& param) {
    return param.param.pszName;
}

class ConfirmedDeliveredTest : public ::testing::TestWithParam<CheckCase> {};

TEST_P(ConfirmedDeliveredTest, HoldsOrNamesTheViolation) {
    const CheckCase& c = GetParam();
    testing::AssertionResult result = ConfirmedDeliveredOnce(c.confirmed, SENDER, c.incarnations);
    if (!c.pszViolation) {
        EXPECT_TRUE(result);
        return;
    }
    EXPECT_FALSE(result);
    EXPECT_NE(std::string(result.message()).find(c.pszViolation), std::string::npos)
        << result.message();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfirmedDeliveredTest,
    ::testing::Values(
        CheckCase{"once",
                  {Confirmed(1, 5, 10), Confirmed(2, 6, 0)},
                  {{Delivered(6, 0), Delivered(5, 10), Delivered(7, 3)}},
                  nullptr},
        CheckCase{"never",
                  {Confirmed(1, 5, 10)},
                  {{Delivered(6, 10)}},
                  "command 5 (ticket 1, 10 bytes, 1 packets) confirmed but never delivered"},
        CheckCase{"from_another_sender",
                  {Confirmed(1, 5, 10)},
                  {{Delivered(5, 10, true, OTHER)}},
                  "never delivered"},
        CheckCase{"twice",
                  {Confirmed(1, 5, 10)},
                  {{Delivered(5, 10), Delivered(5, 10)}},
                  "delivered 2 times by incarnation 0"},
        CheckCase{"once_by_each_incarnation",
                  {Confirmed(1, 5, 10)},
                  {{Delivered(5, 10)}, {}, {Delivered(5, 10)}},
                  nullptr},
        CheckCase{
            "by_a_later_incarnation", {Confirmed(1, 5, 10)}, {{}, {Delivered(5, 10)}}, nullptr},
        CheckCase{"twice_by_the_new_incarnation",
                  {Confirmed(1, 5, 10)},
                  {{Delivered(5, 10)}, {Delivered(5, 10), Delivered(5, 10)}},
                  "delivered 2 times by incarnation 1"},
        CheckCase{
            "other_size", {Confirmed(1, 5, 10)}, {{Delivered(5, 9)}}, "delivered with 9 bytes"},
        CheckCase{"not_intact",
                  {Confirmed(1, 5, 10)},
                  {{Delivered(5, 10, false)}},
                  "delivered not intact"},
        CheckCase{"one_code_two_commands",
                  {Confirmed(1, 5, 10), Confirmed(2, 5, 10)},
                  {{Delivered(5, 10), Delivered(5, 10)}},
                  "cannot be told apart"},
        CheckCase{"one_ticket_twice",
                  {Confirmed(1, 5, 10), Confirmed(1, 5, 10)},
                  {{Delivered(5, 10)}},
                  "ticket 1 (code 5) confirmed 2 times"},
        CheckCase{"nothing_confirmed", {}, {{Delivered(5, 10)}}, "no confirmation"}),
    CaseName);

// The form over recording receivers, fed as the engine feeds them: it waits for as many
// confirmations as it is told to expect.
TEST(ConfirmedDeliveredReceiversTest, ChecksWhatTheReceiversRecorded) {
    auto pSender = MakeCheckingReceiver();
    auto pReceiver = MakeCheckingReceiver();
    EXPECT_NE(std::string(ConfirmedDeliveredOnce(*pSender, SENDER, *pReceiver, 1, 0).message())
                  .find("only 0 of 1 commands confirmed"),
              std::string::npos);
    ConfirmedDelivery notice(1, 5, 10, 1, NetAddress(127, 0, 0, 9), false);
    pSender->OnConfirmed(&notice);
    EXPECT_FALSE(ConfirmedDeliveredOnce(*pSender, SENDER, *pReceiver, 1, 0));
    uint8_t data[10];
    FillPayload(data, sizeof(data), PayloadKey(5, 10));
    CQzrDelivery delivery(5, sizeof(data), SENDER, data);
    pReceiver->OnReceive(&delivery);
    EXPECT_TRUE(ConfirmedDeliveredOnce(*pSender, SENDER, *pReceiver, 1, 0));
    pReceiver->OnReceive(&delivery);
    EXPECT_FALSE(ConfirmedDeliveredOnce(*pSender, SENDER, *pReceiver, 1, 0));
}

}  // namespace
