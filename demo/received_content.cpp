/*
 * Turns a delivery's raw bytes into text or into a file on disk. Saving asks for a path, writes
 * the bytes and words any failure as a log line, all within the one call, so the data must stay
 * valid while the user decides.
 */
#include "demo/received_content.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "demo/file_dialogs.h"
#include "demo/log_text.h"
#include "demo/qzr_demo_dlg.h"
#include "qzr/foundation/time_stamp.h"

QString TextInData(const uint8_t* pData, size_t nSize) {
    // For the four bytes 'h', 'i', 0, 'x' the length becomes 2. An empty delivery skips memchr,
    // which must not be given a null pointer.
    const void* pZero = nSize > 0 ? std::memchr(pData, 0, nSize) : nullptr;
    const size_t nLength =
        pZero != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(pZero) - pData) : nSize;
    return QString::fromUtf8(reinterpret_cast<const char*>(pData), static_cast<qsizetype>(nLength));
}

size_t DeliveredSize(int64_t nSize) {
    // Without the test, -1 would turn into a huge size_t.
    return nSize > 0 ? static_cast<size_t>(nSize) : 0;
}

namespace {
// Writes the bytes; 0 or the errno of the step that failed.
int WriteFile(const std::string& strPath, const uint8_t* pData, size_t nSize) {
    std::FILE* pFile = std::fopen(strPath.c_str(), "wb");
    if (pFile == nullptr)
        return errno;
    int nError = 0;
    // EIO stands in when errno is 0, since returning 0 would report success.
    if (nSize > 0 && std::fwrite(pData, 1, nSize, pFile) != nSize)
        nError = errno != 0 ? errno : EIO;
    // Buffered bytes may reach the disk only at fclose, so its failure counts too, but an earlier
    // error is kept.
    if (std::fclose(pFile) != 0 && nError == 0)
        nError = errno;
    return nError;
}
}  // namespace

std::string SaveReceivedFile(CQzrDemoDlg* pDlg, const char* szLabel, NetAddress addrFrom,
                             const std::string& strCommand, const uint8_t* pData, size_t nSize) {
    const std::string strPath = pDlg->FileDialogs()->GetSaveFile(
        FormatLine("Save file from %s (%zu bytes, %s)", AddressText(addrFrom).c_str(), nSize,
                   strCommand.c_str()));
    if (strPath.empty())
        return std::string();
    const int nError = WriteFile(strPath, pData, nSize);
    if (nError == 0)
        return std::string();
    char szTime[24];
    MakeTimeStamp(szTime);
    return FormatLine("%s %s> Unable to save file %s: %s\n", szTime, szLabel, strPath.c_str(),
                      ErrorText(nError).c_str());
}
