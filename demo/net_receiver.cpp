/*
 * Turns a transport's delivery into shown text or a saved file, plus log lines, all through the
 * dialog. OnReceive does this on the deliverer's own thread and OnError just logs. Subclasses
 * supply the dialog and the label.
 */
#include "demo/net_receiver.h"

#include "demo/log_text.h"
#include "demo/qzr_demo_dlg.h"
#include "demo/received_content.h"
#include "qzr/foundation/time_stamp.h"

namespace {
constexpr uint8_t TYPE_TEXT = 0;
}

void CNetReceiver::OnReceive(CDelivery* pRecord) {
    const auto* pDelivery = dynamic_cast<const CNetDelivery*>(pRecord);
    if (pDelivery == nullptr)
        return;
    const size_t nSize = DeliveredSize(pDelivery->m_nSize);
    const std::string strAddress = AddressText(pDelivery->m_addr);
    char szTime[24];
    // The time is taken on arrival, before a save dialog can hold this thread until the user
    // answers.
    MakeTimeStamp(szTime);
    std::string strLine;
    std::string strSaveFailure;
    // The size is tested first, so byte 0 is not read from an empty delivery and nSize - 1 below
    // cannot wrap.
    if (nSize == 0 || pDelivery->m_pData[0] == TYPE_TEXT) {
        strLine = FormatLine("%s %s> Recieve text from %s: size %zu\n", szTime, m_szLabel,
                             strAddress.c_str(), nSize);
        if (nSize > 0)
            m_pDlg->ShowReceivedText(TextInData(pDelivery->m_pData + 1, nSize - 1));
    } else {
        strLine = FormatLine("%s %s> Recieve file from %s: size %zu\n", szTime, m_szLabel,
                             strAddress.c_str(), nSize);
        strSaveFailure = SaveReceivedFile(
            m_pDlg, m_szLabel, pDelivery->m_addr,
            FormatLine("%s, type byte %u", m_szLabel, unsigned{pDelivery->m_pData[0]}),
            pDelivery->m_pData + 1, nSize - 1);
    }
    // The failure line goes in second and so stands above the receipt; when it is empty,
    // PrependLog adds nothing.
    m_pDlg->PrependLog(strLine);
    m_pDlg->PrependLog(strSaveFailure);
}

void CNetReceiver::OnError(ErrorDelivery* pError) {
    m_pDlg->PrependLog(FormatLine("%s %s> Error from %s: type %d, WinSocket error code %d\n",
                                  pError->m_szTime, m_szLabel, AddressText(pError->m_addr).c_str(),
                                  pError->m_nType, pError->m_nError));
}
