#pragma once
// The application's callback interface. Called on a transport's deliverer threads, never on
// the thread that called Send; several calls may run at once, in any order. The record belongs
// to the transport and is destroyed as soon as the call returns.

#include "qzr/foundation/deliveries.h"

class CReceiver {
public:
    // pRecord is a CQzrDelivery from the QZR engine, a CNetDelivery from TCP and UDP.
    virtual void OnReceive(CDelivery* pRecord) = 0;
    virtual void OnError(ErrorDelivery* pError) = 0;
    // The QZR engine only, for commands sent with a ticket: every packet of the command has been
    // confirmed. At most once per command, and never for one given up and deleted
    // (DelAfterError); it may come before the Send that stored the command has returned. The TCP
    // and UDP transports confirm nothing and never call it. By default nothing happens.
    virtual void OnConfirmed(ConfirmedDelivery*) {}
    // The QZR engine only: an error about one stored command, with its ticket. By default it is
    // handed to OnError as the plain ErrorDelivery that it also is.
    virtual void OnCommandError(CommandErrorDelivery* pError) { OnError(pError); }

protected:
    ~CReceiver() = default;  // destroyed through its own class by its owner
};
