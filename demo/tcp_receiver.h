#pragma once
// The TCP transport's receiver in the demo; see CNetReceiver.

#include "demo/net_receiver.h"

class CTcpReceiver final : public CNetReceiver {
public:
    // pDlg (not owned) outlives every call. Any thread.
    explicit CTcpReceiver(CQzrDemoDlg* pDlg) : CNetReceiver(pDlg, "TCP") {}
};
