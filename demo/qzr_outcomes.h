#pragma once
// What became of the QZR commands the window sent: a line when a command has been confirmed in
// full ("Delivered") and one when it is given up, each below nothing but the line of its own
// send, and the progress of the newest command of several packets. The engine's notice of a
// command may come before the worker that called Send has reported its ticket; it then waits
// for it, so that the outcome never appears above its send. UI thread only.

#include <QString>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "foundation/deliveries.h"
#include "foundation/net_address.h"

class CQzrProtocol;

class CQzrOutcomes {
public:
    using Log = std::function<void(const std::string& strLine)>;

    // pQzr (not owned) outlives this object; log puts a line at the top of the window's log.
    CQzrOutcomes(CQzrProtocol* pQzr, Log log);

    // Send stored a command under nTicket (non-zero) and its line has just been logged.
    void Sent(uint64_t nTicket, uint16_t nCommand, NetAddress addr, uint8_t nOptions);
    // The engine's notice that every packet of a command was confirmed.
    void Confirmed(const ConfirmedDelivery& notice);
    // An error about a stored command; only a give-up (NETERR_UNDELIVERED) is an outcome, and
    // only its first one counts: a command kept after it is given up again and again.
    void Failed(const CommandErrorDelivery& error);

    // The newest command of several packets, once there is one.
    struct Progress {
        QString strWhat;  // as "file to 10.78.0.2"
        uint32_t nConfirmed = 0;
        uint32_t nPackets = 0;
        bool bGivenUp = false;
    };
    // False until a command of several packets was sent. Asks the engine while it stores the
    // command; after that, all packets count as confirmed if it was delivered.
    bool GetProgress(Progress* pProgress);

private:
    struct Command {
        uint16_t nCommand;
        NetAddress addr;
        uint8_t nOptions;
        bool bGivenUp = false;
    };

    // "text to 10.78.0.2", from the command code the demo gives its commands.
    static std::string What(uint16_t nCommand, NetAddress addr);
    void LogConfirmed(const ConfirmedDelivery& notice);
    void LogGivenUp(const CommandErrorDelivery& error, uint8_t nOptions);
    void Follow(uint64_t nTicket, uint16_t nCommand, NetAddress addr, uint32_t nPackets);

    CQzrProtocol* const m_pQzr;
    const Log m_log;
    std::map<uint64_t, Command> m_open;                 // sent, not yet confirmed
    std::map<uint64_t, ConfirmedDelivery> m_confirmed;  // notices ahead of their tickets
    uint64_t m_nProgressTicket = 0;
    Progress m_progress;
    bool m_bProgress = false;
};
