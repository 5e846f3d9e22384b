#pragma once
// What the receivers do with the content of a delivery, shared by all three: the text it holds
// and saving it as a file. Deliverer threads.

#include <QString>
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/net_address.h"

class CQzrDemoDlg;

// The text in nSize bytes at pData: up to the first zero byte, or all of them when there is
// none, read as UTF-8.
QString TextInData(const uint8_t* pData, size_t nSize);

// Asks the dialog's file dialogs for a path and writes the nSize bytes at pData there, replacing
// what the file held. The dialog's title names the sender addrFrom, the size and strCommand,
// the command that carried the file. Returns the log line (with the transport's name szLabel)
// that says why the file could not be saved, or an empty line when it was saved or the user
// declined.
std::string SaveReceivedFile(CQzrDemoDlg* pDlg, const char* szLabel, NetAddress addrFrom,
                             const std::string& strCommand, const uint8_t* pData, size_t nSize);

// A delivery's size, 0 for a record that announces a negative one.
size_t DeliveredSize(int64_t nSize);
