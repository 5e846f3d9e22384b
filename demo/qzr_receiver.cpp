/*
 * Sorts what the engine delivers by command code and passes it to the dialog: text for display, a
 * file for saving, both with a log line. Errors become log lines too, and notices about sent
 * commands go on to the dialog. The calls share nothing but the dialog pointer.
 */
#include "demo/qzr_receiver.h"

#include "demo/log_text.h"
#include "demo/qzr_demo_dlg.h"
#include "demo/received_content.h"
#include "qzr/foundation/time_stamp.h"

namespace {
constexpr uint16_t COMMAND_TEXT = 0;
constexpr uint16_t COMMAND_FILE = 1;
}  // namespace

void CQzrReceiver::OnReceive(CDelivery* pRecord) {
    const auto* pDelivery = dynamic_cast<const CQzrDelivery*>(pRecord);
    if (pDelivery == nullptr)
        return;
    const size_t nSize = DeliveredSize(pDelivery->m_nSize);
    const std::string strAddress = AddressText(pDelivery->m_addr);
    char szTime[24];
    std::string strLine;
    std::string strSaveFailure;
    switch (pDelivery->m_nCommand) {
        case COMMAND_TEXT:
            MakeTimeStamp(szTime);
            strLine = FormatLine("%s QZR> Recieve text from %s: size %zu\n", szTime,
                                 strAddress.c_str(), nSize);
            m_pDlg->ShowReceivedText(TextInData(pDelivery->m_pData, nSize));
            break;
        case COMMAND_FILE:
            // Stamped before the save dialog opens, because the line itself is logged only after
            // the user has answered.
            MakeTimeStamp(szTime);
            strLine = FormatLine("%s QZR> Recieve file from %s: size %zu\n", szTime,
                                 strAddress.c_str(), nSize);
            strSaveFailure =
                SaveReceivedFile(m_pDlg, "QZR", pDelivery->m_addr,
                                 FormatLine("QZR command %u", unsigned{pDelivery->m_nCommand}),
                                 pDelivery->m_pData, nSize);
            break;
        default:
            break;
    }
    // For other commands both strings are still empty here. A failed save's reason goes in second,
    // so it stands above its receipt.
    m_pDlg->PrependLog(strLine);
    m_pDlg->PrependLog(strSaveFailure);
}

void CQzrReceiver::OnError(ErrorDelivery* pError) {
    m_pDlg->PrependLog(
        FormatLine("%s QZR> Error from %s: type %d, WinSocket error code %d, command %d\n",
                   pError->m_szTime, AddressText(pError->m_addr).c_str(), pError->m_nType,
                   pError->m_nError, pError->m_nCommand));
}

void CQzrReceiver::OnConfirmed(ConfirmedDelivery* pNotice) {
    m_pDlg->OnCommandConfirmed(*pNotice);
}

void CQzrReceiver::OnCommandError(CommandErrorDelivery* pError) {
    // A command error is also an ErrorDelivery, so it gets the ordinary error line first.
    OnError(pError);
    m_pDlg->OnCommandFailed(*pError);
}
