/*
 * Matches the QZR engine's notices with the commands sent and turns them into log lines and
 * progress. A confirmation can overtake the report of its own Send, so Confirmed parks unknown
 * tickets in m_confirmed until Sent collects them; other commands wait in m_open from Sent until
 * they are confirmed or deleted. m_progress describes one followed command, the newest of several
 * packets. Nothing here locks, so calls must not overlap.
 */
#include "demo/qzr_outcomes.h"

#include <utility>

#include "demo/log_text.h"
#include "qzr/qzr_header.h"
#include "qzr/qzr_protocol.h"

namespace {
constexpr uint16_t COMMAND_TEXT = 0;
constexpr uint16_t COMMAND_FILE = 1;
}  // namespace

CQzrOutcomes::CQzrOutcomes(CQzrProtocol* pQzr, Log log) : m_pQzr(pQzr), m_log(std::move(log)) {}

std::string CQzrOutcomes::What(uint16_t nCommand, NetAddress addr) {
    const std::string strAddress = AddressText(addr);
    switch (nCommand) {
        case COMMAND_TEXT:
            return "text to " + strAddress;
        case COMMAND_FILE:
            return "file to " + strAddress;
        default:
            return FormatLine("command %u to %s", unsigned{nCommand}, strAddress.c_str());
    }
}

void CQzrOutcomes::Sent(uint64_t nTicket, uint16_t nCommand, NetAddress addr, uint8_t nOptions) {
    auto early = m_confirmed.find(nTicket);
    if (early != m_confirmed.end()) {
        LogConfirmed(early->second);
        Follow(nTicket, nCommand, addr, early->second.m_nPackets);
        // A one-packet command was not followed, so the tickets differ and the bar is left alone.
        if (nTicket == m_nProgressTicket)
            m_progress.nConfirmed = m_progress.nPackets;
        m_confirmed.erase(early);
        return;
    }
    m_open.insert({nTicket, Command{nCommand, addr, nOptions}});
    QzrProgress progress;
    // When the engine no longer has the command, following it is left to Confirmed, whose notice
    // brings the packet count.
    if (m_pQzr->GetProgress(nTicket, &progress))
        Follow(nTicket, nCommand, addr, progress.nPackets);
}

void CQzrOutcomes::Follow(uint64_t nTicket, uint16_t nCommand, NetAddress addr, uint32_t nPackets) {
    // Tickets follow Send order, so an older command never takes the bar back.
    if (nPackets < 2 || nTicket < m_nProgressTicket)
        return;
    m_nProgressTicket = nTicket;
    m_progress = Progress{QString::fromStdString(What(nCommand, addr)), 0, nPackets, false};
    m_bProgress = true;
}

void CQzrOutcomes::Confirmed(const ConfirmedDelivery& notice) {
    auto open = m_open.find(notice.m_nTicket);
    if (open == m_open.end()) {
        // Its Send has not reported the ticket yet: the line follows the send's line.
        m_confirmed.insert({notice.m_nTicket, notice});
        return;
    }
    // It may have left the storage before Sent could ask for its packets.
    Follow(notice.m_nTicket, open->second.nCommand, open->second.addr, notice.m_nPackets);
    // Erased only after Follow has read the command through this iterator.
    m_open.erase(open);
    LogConfirmed(notice);
    if (notice.m_nTicket == m_nProgressTicket)
        m_progress.nConfirmed = m_progress.nPackets;
}

void CQzrOutcomes::Failed(const CommandErrorDelivery& error) {
    if (error.m_nType != NETERR_UNDELIVERED)
        return;
    auto open = m_open.find(error.m_nTicket);
    if (open == m_open.end() || open->second.bGivenUp)
        return;
    // Further errors for the same ticket stay silent. Unless DelAfterError is set the entry stays
    // open, so a confirmation that comes later is still logged.
    open->second.bGivenUp = true;
    LogGivenUp(error, open->second.nOptions);
    if ((open->second.nOptions & DelAfterError) != 0)
        m_open.erase(open);
    if (error.m_nTicket == m_nProgressTicket)
        m_progress.bGivenUp = true;
}

void CQzrOutcomes::LogConfirmed(const ConfirmedDelivery& notice) {
    const std::string strWhat = What(notice.m_nCommand, notice.m_addr);
    m_log(FormatLine(notice.m_bAfterGiveUp ? "%s QZR> Delivered %s after it was given up\n"
                                           : "%s QZR> Delivered %s\n",
                     notice.m_szTime, strWhat.c_str()));
}

void CQzrOutcomes::LogGivenUp(const CommandErrorDelivery& error, uint8_t nOptions) {
    const std::string strWhat = What(error.m_nCommand, error.m_addr);
    m_log(FormatLine((nOptions & DelAfterError) != 0
                         ? "%s QZR> Given up: %s was not confirmed and is deleted\n"
                         : "%s QZR> Given up: %s was not confirmed; resending goes on\n",
                     error.m_szTime, strWhat.c_str()));
}

bool CQzrOutcomes::GetProgress(Progress* pProgress) {
    if (!m_bProgress)
        return false;
    QzrProgress progress;
    // An open command is asked for its current counts; a closed one keeps its last, so after 40 of
    // 40 the bar stays full. The local copy keeps a failed lookup from disturbing m_progress.
    if (m_open.count(m_nProgressTicket) != 0 && m_pQzr->GetProgress(m_nProgressTicket, &progress)) {
        m_progress.nConfirmed = progress.nConfirmedPackets;
        m_progress.bGivenUp = progress.bGivenUp;
    }
    *pProgress = m_progress;
    return true;
}
