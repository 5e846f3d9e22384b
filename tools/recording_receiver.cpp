#include "tools/recording_receiver.h"

#include <algorithm>
#include <utility>

#include "qzr/qzr_protocol.h"
#include "tools/payload.h"

CRecordingReceiver::CRecordingReceiver(bool bKeepData, KeyFunction keyOf, bool bHash)
    : m_bKeepData(bKeepData), m_keyOf(std::move(keyOf)), m_bHash(bHash) {}

CRecordingReceiver::~CRecordingReceiver() = default;

void CRecordingReceiver::OnReceive(CDelivery* pRecord) {
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_nEntered;
        if (m_bHold) {
            ++m_nHeld;
            // Waiting gives up the mutex, so Release, the counters and other deliverers can go on.
            // The condition is tested again after waking: if Hold is called before this thread
            // gets the mutex back, it stays here.
            m_cvRelease.wait(lock, [this] { return !m_bHold; });
            --m_nHeld;
        }
    }
    // The record is examined without the mutex, so several deliverers can copy and hash at once.
    // The list is therefore in order of completion, which may differ from order of entry.
    ReceivedCommand command;
    const uint8_t* pData = nullptr;
    // A record of neither type is still stored, with size 0, no data and bIntact false.
    if (auto* pQzr = dynamic_cast<CQzrDelivery*>(pRecord)) {
        command.nCommand = pQzr->m_nCommand;
        command.addr = pQzr->m_addr;
        command.nSize = pQzr->m_nSize;
        pData = pQzr->m_pData;
    } else if (auto* pNet = dynamic_cast<CNetDelivery*>(pRecord)) {
        command.addr = pNet->m_addr;
        command.nSize = pNet->m_nSize;
        pData = pNet->m_pData;
    }
    // A negative size counts as 0 bytes here, while command.nSize keeps the value as delivered.
    auto nBytes = static_cast<size_t>(std::max<int64_t>(command.nSize, 0));
    if (m_bKeepData && pData)
        command.data.assign(pData, pData + nBytes);
    if (m_keyOf && pData) {
        command.bIntact =
            MatchesPayload(pData, nBytes, m_keyOf(command.nCommand, command.addr, command.nSize));
    }
    if (m_bHash && pData)
        command.nHash = DataHash(pData, nBytes);
    // The command and the returned count change under one lock, so whoever sees the new count also
    // finds the command stored, unless it was taken.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_commands.push_back(std::move(command));
    ++m_nReturned;
}

void CRecordingReceiver::OnError(ErrorDelivery* pError) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // No ticket is given here, so nTicket keeps its default of 0.
    m_errors.push_back({pError->m_nType, pError->m_nCommand, pError->m_nError, pError->m_addr});
}

void CRecordingReceiver::OnConfirmed(ConfirmedDelivery* pNotice) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_confirmations.push_back({pNotice->m_nTicket, pNotice->m_nCommand, pNotice->m_nSize,
                               pNotice->m_nPackets, pNotice->m_addr, pNotice->m_bAfterGiveUp});
}

void CRecordingReceiver::OnCommandError(CommandErrorDelivery* pError) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_errors.push_back(
        {pError->m_nType, pError->m_nCommand, pError->m_nError, pError->m_addr, pError->m_nTicket});
}

void CRecordingReceiver::Hold() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bHold = true;
}

// The flag changes under the mutex so that a deliverer about to wait cannot miss the wake-up.
// HeldCount falls only as each deliverer wakes, so it may stay above 0 briefly after this returns.
void CRecordingReceiver::Release() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bHold = false;
    }
    m_cvRelease.notify_all();
}

std::vector<ReceivedCommand> CRecordingReceiver::Commands() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_commands;
}

std::vector<ReceivedError> CRecordingReceiver::Errors() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_errors;
}

std::vector<ReceivedConfirmation> CRecordingReceiver::Confirmations() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_confirmations;
}

std::vector<ReceivedCommand> CRecordingReceiver::TakeCommands() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Moving the list out and leaving an empty one is a single step under the lock, so a command
    // arriving meanwhile is neither lost nor returned twice.
    return std::exchange(m_commands, {});
}

std::vector<ReceivedError> CRecordingReceiver::TakeErrors() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::exchange(m_errors, {});
}

std::vector<ReceivedConfirmation> CRecordingReceiver::TakeConfirmations() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::exchange(m_confirmations, {});
}

size_t CRecordingReceiver::CommandCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_commands.size();
}

size_t CRecordingReceiver::ErrorCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_errors.size();
}

size_t CRecordingReceiver::ErrorCount(uint8_t nType) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<size_t>(
        std::count_if(m_errors.begin(), m_errors.end(),
                      [nType](const ReceivedError& e) { return e.nType == nType; }));
}

bool CRecordingReceiver::HasError(uint8_t nType, uint64_t nTicket) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::any_of(m_errors.begin(), m_errors.end(), [&](const ReceivedError& e) {
        return e.nType == nType && e.nTicket == nTicket;
    });
}

size_t CRecordingReceiver::EnteredCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nEntered;
}

size_t CRecordingReceiver::HeldCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nHeld;
}

size_t CRecordingReceiver::ReturnedCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nReturned;
}

// A call waiting in Hold has entered but not returned, for example 5 against 4, so it keeps the
// result false. The counts are read one after another, not as one snapshot.
bool DeliveriesIdle(const CQzrProtocol& engine, const CRecordingReceiver& receiver) {
    return engine.DeliveryCount() == 0 && engine.BusyDelivererCount() == 0 &&
           receiver.EnteredCount() == receiver.ReturnedCount();
}
