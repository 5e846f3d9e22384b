#pragma once
// The report one incarnation of a scale host writes as it goes, one record a line, and the
// verdict reads back:
//   H host incarnation address        who wrote it (first line)
//   S to code size hash ticket        a command it sent (to: a host or the subnet), with the
//                                     ticket Send gave it
//   C ticket                          the command of that ticket was confirmed in full
//   R from code size hash             a command it received
//   E type code address error ticket  an error record it was given (ticket 0: about no command)
//   F name value                      a figure (CPU, memory, counters)
//   L                                 the run's time for settling ran out: the C, R and E
//                                     records after it came late
//   END                               the report is complete
// Hashes are DataHash (tools/payload.h) in hexadecimal, addresses dotted.

#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "qzr/foundation/net_address.h"

struct ScaleSend {
    NetAddress to;
    uint16_t nCommand = 0;
    uint32_t nSize = 0;
    uint64_t nHash = 0;
    uint64_t nTicket = 0;
};

struct ScaleReception {
    NetAddress from;
    uint16_t nCommand = 0;
    int64_t nSize = 0;
    uint64_t nHash = 0;
};

struct ScaleError {
    uint8_t nType = 0;
    uint16_t nCommand = 0;
    NetAddress addr;
    int32_t nError = 0;
    uint64_t nTicket = 0;
};

// How many of each kind of record came before the time ran out (L).
struct ScaleInTime {
    size_t nConfirmed = 0;
    size_t nReceptions = 0;
    size_t nErrors = 0;
};

struct ScaleReport {
    unsigned nHost = 0;
    unsigned nIncarnation = 0;
    NetAddress addr;
    std::vector<ScaleSend> sends;
    std::vector<uint64_t> confirmed;  // tickets
    std::vector<ScaleReception> receptions;
    std::vector<ScaleError> errors;
    std::map<std::string, uint64_t> figures;
    std::optional<ScaleInTime> inTime;  // none when the time never ran out
    bool bComplete = false;             // it ended with END

    // The figure, 0 when the report has none.
    uint64_t Figure(const std::string& strName) const;
};

// Writes one report. Owner's thread only.
class CScaleReportWriter {
public:
    // False from Good() when the file cannot be made.
    explicit CScaleReportWriter(const std::string& strPath);
    bool Good() const { return m_file.good(); }

    void Host(unsigned nHost, unsigned nIncarnation, NetAddress addr);
    void Send(const ScaleSend& send);
    void Reception(const ScaleReception& reception);
    void Confirmed(uint64_t nTicket);
    void Error(const ScaleError& error);
    void Figure(const char* pszName, uint64_t nValue);
    void TimeRanOut();
    void End();  // and flushes
    void Flush();

private:
    std::ofstream m_file;
};

// Reads the report at strPath; false with *pProblem saying what is wrong with it. A report
// without END is read as far as it goes, with bComplete false.
bool ReadScaleReport(const std::string& strPath, ScaleReport* pReport, std::string* pProblem);
