#pragma once
// A receiver for tests, soak runs and benchmarks that records every delivery and error, and can
// hold deliverers inside OnReceive until released. Works with the records of every transport.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "qzr/foundation/receiver.h"

struct ReceivedCommand {
    uint16_t nCommand = 0;  // 0 for TCP and UDP records, which carry no code
    NetAddress addr;
    int64_t nSize = 0;
    std::vector<uint8_t> data;  // empty unless the receiver keeps data
    bool bIntact = false;       // matches the payload of its key, when a key function is set
    uint64_t nHash = 0;         // DataHash of the data, when the receiver hashes
};

struct ReceivedError {
    uint8_t nType = 0;
    uint16_t nCommand = 0;
    int32_t nError = 0;
    NetAddress addr;
    uint64_t nTicket = 0;  // of the command concerned; 0 for an error about none
};

struct ReceivedConfirmation {
    uint64_t nTicket = 0;
    uint16_t nCommand = 0;
    int64_t nSize = 0;
    uint32_t nPackets = 0;
    NetAddress addr;
    bool bAfterGiveUp = false;
};

class CRecordingReceiver : public CReceiver {
public:
    // Gives the payload key (tools/payload.h) a delivery should match; called on deliverer
    // threads, so it must be safe for concurrent calls.
    using KeyFunction = std::function<uint64_t(uint16_t nCommand, NetAddress addr, int64_t nSize)>;

    // bKeepData: keep a copy of every delivery's data. keyOf: check each delivery against its
    // payload and record the result in bIntact. bHash: record each delivery's DataHash.
    explicit CRecordingReceiver(bool bKeepData = true, KeyFunction keyOf = nullptr,
                                bool bHash = false);
    ~CRecordingReceiver();

    void OnReceive(CDelivery* pRecord) override;
    void OnError(ErrorDelivery* pError) override;
    void OnConfirmed(ConfirmedDelivery* pNotice) override;
    void OnCommandError(CommandErrorDelivery* pError) override;

    // From now on OnReceive waits, before it looks at its record, until Release(). Any thread.
    void Hold();
    void Release();

    // Momentary copies; safe from any thread.
    std::vector<ReceivedCommand> Commands() const;
    std::vector<ReceivedError> Errors() const;
    std::vector<ReceivedConfirmation> Confirmations() const;
    // What was recorded since the last take, which the receiver then forgets, so that a long run
    // can write its records out as it goes instead of holding them all. Safe from any thread;
    // Commands, Errors, Confirmations and their counts cover only what was not taken.
    std::vector<ReceivedCommand> TakeCommands();
    std::vector<ReceivedError> TakeErrors();
    std::vector<ReceivedConfirmation> TakeConfirmations();
    size_t CommandCount() const;
    size_t ErrorCount() const;
    size_t ErrorCount(uint8_t nType) const;
    // Whether an error of nType about the command of nTicket was recorded.
    bool HasError(uint8_t nType, uint64_t nTicket) const;
    // OnReceive calls that have begun, those that are waiting in Hold, and those that returned.
    size_t EnteredCount() const;
    size_t HeldCount() const;
    size_t ReturnedCount() const;

private:
    bool m_bKeepData;
    KeyFunction m_keyOf;
    bool m_bHash;
    mutable std::mutex m_mutex;
    std::condition_variable m_cvRelease;
    bool m_bHold = false;
    size_t m_nEntered = 0;
    size_t m_nHeld = 0;
    size_t m_nReturned = 0;
    std::vector<ReceivedCommand> m_commands;
    std::vector<ReceivedError> m_errors;
    std::vector<ReceivedConfirmation> m_confirmations;
};

class CQzrProtocol;

// No delivery of engine waits, none of its deliverers is busy and receiver is in no call. A
// deliverer counts itself busy just after it took a record: see it twice (WaitUntilSteady).
bool DeliveriesIdle(const CQzrProtocol& engine, const CRecordingReceiver& receiver);
