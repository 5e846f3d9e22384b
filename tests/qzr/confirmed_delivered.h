#pragma once
// The promise every end-to-end test holds the engine to: a command confirmed to its sender
// (OnConfirmed) was delivered at its receiver whole and intact, exactly once. A confirmation
// names its command by code and size, so a test gives every command it sends with a ticket to
// one receiver a code of its own, and sends payloads the receiver checks (MakeCheckingReceiver).

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <vector>

#include "tools/recording_receiver.h"
#include "tools/wait_until.h"

// confirmed: what one sender (all its incarnations) was told of its commands to one receiver;
// from: the address the receiver knows that sender by; incarnations: what each incarnation of
// the receiver delivered, in any order. Every confirmed command was delivered by some
// incarnation, by none twice, every delivery of it of the confirmed size and intact. A receiver
// made again may take once more a command whose confirmation the old one lost: that is the one
// duplicate a restart allows. Fails on no confirmation at all, which checks nothing.
inline testing::AssertionResult ConfirmedDeliveredOnce(
    const std::vector<ReceivedConfirmation>& confirmed, NetAddress from,
    const std::vector<std::vector<ReceivedCommand>>& incarnations) {
    if (confirmed.empty())
        return testing::AssertionFailure() << "no confirmation to check";
    std::map<uint16_t, std::vector<const ReceivedConfirmation*>> byCode;
    for (const ReceivedConfirmation& confirmation : confirmed)
        byCode[confirmation.nCommand].push_back(&confirmation);
    // Per code: the deliveries from `from` by each incarnation.
    std::map<uint16_t, std::vector<std::vector<const ReceivedCommand*>>> delivered;
    for (size_t r = 0; r < incarnations.size(); ++r) {
        for (const ReceivedCommand& command : incarnations[r]) {
            auto it = byCode.find(command.nCommand);
            if (!(command.addr == from) || it == byCode.end())
                continue;
            auto& byIncarnation = delivered[command.nCommand];
            byIncarnation.resize(incarnations.size());
            byIncarnation[r].push_back(&command);
        }
    }
    std::ostringstream violations;
    size_t nViolations = 0;
    auto violation = [&]() -> std::ostream& {
        ++nViolations;
        return violations << "\n  ";
    };
    for (const auto& [nCommand, confirmations] : byCode) {
        const ReceivedConfirmation& first = *confirmations.front();
        if (confirmations.size() > 1) {
            bool bSameTicket = true;
            for (const ReceivedConfirmation* pOther : confirmations)
                bSameTicket = bSameTicket && pOther->nTicket == first.nTicket;
            if (bSameTicket) {
                violation() << "ticket " << first.nTicket << " (code " << nCommand << ") confirmed "
                            << confirmations.size() << " times";
            } else {
                violation() << "code " << nCommand << " confirmed for " << confirmations.size()
                            << " commands: their deliveries cannot be told apart";
            }
            continue;
        }
        std::ostringstream name;
        name << "command " << nCommand << " (ticket " << first.nTicket << ", " << first.nSize
             << " bytes, " << first.nPackets << " packets" << (first.bAfterGiveUp ? ", late" : "")
             << ")";
        auto it = delivered.find(nCommand);
        if (it == delivered.end()) {
            violation() << name.str() << " confirmed but never delivered";
            continue;
        }
        for (size_t r = 0; r < it->second.size(); ++r) {
            const std::vector<const ReceivedCommand*>& copies = it->second[r];
            if (copies.size() > 1) {
                violation() << name.str() << " delivered " << copies.size()
                            << " times by incarnation " << r;
            }
            for (const ReceivedCommand* pCopy : copies) {
                if (pCopy->nSize != first.nSize)
                    violation() << name.str() << " delivered with " << pCopy->nSize << " bytes";
                else if (!pCopy->bIntact)
                    violation() << name.str() << " delivered not intact";
            }
        }
    }
    if (nViolations > 0) {
        return testing::AssertionFailure()
               << nViolations << " of " << confirmed.size() << " confirmed commands from " << from
               << " break the promise:" << violations.str();
    }
    return testing::AssertionSuccess()
           << confirmed.size() << " confirmed commands from " << from << " delivered once";
}

using Recorders = std::vector<const CRecordingReceiver*>;

// The same over what the recording receivers of the sender's and of the receiver's incarnations
// hold, once it holds and the senders have heard nConfirmed confirmations (0: any), or nWaitMs
// have passed: a sender may hear a confirmation before the receiver's call has run, and a
// receiver may deliver a command before its sender's notice comes.
inline testing::AssertionResult ConfirmedDeliveredOnce(const Recorders& senders, NetAddress from,
                                                       const Recorders& receivers,
                                                       size_t nConfirmed = 0,
                                                       unsigned nWaitMs = 10000) {
    auto check = [&]() -> testing::AssertionResult {
        std::vector<ReceivedConfirmation> confirmed;
        for (const CRecordingReceiver* pSender : senders) {
            std::vector<ReceivedConfirmation> some = pSender->Confirmations();
            confirmed.insert(confirmed.end(), some.begin(), some.end());
        }
        if (confirmed.size() < nConfirmed) {
            return testing::AssertionFailure()
                   << "only " << confirmed.size() << " of " << nConfirmed << " commands confirmed";
        }
        std::vector<std::vector<ReceivedCommand>> incarnations;
        for (const CRecordingReceiver* pReceiver : receivers)
            incarnations.push_back(pReceiver->Commands());
        return ConfirmedDeliveredOnce(confirmed, from, incarnations);
    };
    WaitUntil([&] { return static_cast<bool>(check()); }, nWaitMs);
    return check();
}

// One sender's and one receiver's incarnation.
inline testing::AssertionResult ConfirmedDeliveredOnce(const CRecordingReceiver& sender,
                                                       NetAddress from,
                                                       const CRecordingReceiver& receiver,
                                                       size_t nConfirmed = 0,
                                                       unsigned nWaitMs = 10000) {
    return ConfirmedDeliveredOnce(Recorders{&sender}, from, Recorders{&receiver}, nConfirmed,
                                  nWaitMs);
}
