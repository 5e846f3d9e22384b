#pragma once
// The application's callback interface. Called on a transport's deliverer threads, never on
// the thread that called Send; several calls may run at once, in any order. The record belongs
// to the transport and is destroyed as soon as the call returns.

#include "foundation/deliveries.h"

class CReceiver {
public:
    // pRecord is a CQzrDelivery from the QZR engine, a CNetDelivery from TCP and UDP.
    virtual void OnReceive(CDelivery* pRecord) = 0;
    virtual void OnError(ErrorDelivery* pError) = 0;

protected:
    ~CReceiver() = default;  // destroyed through its own class by its owner
};
