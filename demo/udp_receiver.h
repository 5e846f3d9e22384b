#pragma once
// The UDP transport's receiver in the demo; see CNetReceiver.

#include "demo/net_receiver.h"

class CUdpReceiver final : public CNetReceiver {
public:
    // pDlg (not owned) outlives every call. Any thread.
    explicit CUdpReceiver(CQzrDemoDlg* pDlg) : CNetReceiver(pDlg, "UDP") {}
};
