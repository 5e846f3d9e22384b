/*
 * Turns what happens on a scale host into lines of text, and such a file back into a ScaleReport.
 * Each record is a kind word and then fields in a fixed order; the reader picks its branch by the
 * word and takes the fields by position, so writer and reader must change together. Hashes travel
 * in hexadecimal, other numbers in decimal. Reading stops at the first line that does not fit.
 */
#include "tools/scale/scale_report.h"

#include <sstream>

namespace {

// One field of a line into its typed place; false when it is missing or does not fit.
template <class T>
bool Take(std::istringstream& fields, T* pValue) {
    uint64_t nValue = 0;
    // Read at full width so that a value too large for T is refused and not cut short: for uint8_t
    // the bound is 255, so 256 fails. T must be unsigned; for a signed type ~0 is -1, which limits
    // nothing here.
    if (!(fields >> nValue) || nValue > static_cast<uint64_t>(static_cast<T>(~T{0})))
        return false;
    *pValue = static_cast<T>(nValue);
    return true;
}

bool TakeHash(std::istringstream& fields, uint64_t* pHash) {
    // The base sticks to the stream, so decimal is put back for the ticket that follows the hash
    // in an S line.
    return static_cast<bool>(fields >> std::hex >> *pHash >> std::dec);
}

bool TakeAddress(std::istringstream& fields, NetAddress* pAddr) {
    std::string strText;
    return fields >> strText && NetAddress::FromText(strText, pAddr);
}

}  // namespace

uint64_t ScaleReport::Figure(const std::string& strName) const {
    auto found = figures.find(strName);
    return found == figures.end() ? 0 : found->second;
}

CScaleReportWriter::CScaleReportWriter(const std::string& strPath) : m_file(strPath) {}

void CScaleReportWriter::Host(unsigned nHost, unsigned nIncarnation, NetAddress addr) {
    m_file << "H " << nHost << ' ' << nIncarnation << ' ' << addr << '\n';
}

void CScaleReportWriter::Send(const ScaleSend& send) {
    // The base sticks to m_file as well: without std::dec the ticket and the numbers of later
    // records would come out in hexadecimal.
    m_file << "S " << send.to << ' ' << send.nCommand << ' ' << send.nSize << ' ' << std::hex
           << send.nHash << std::dec << ' ' << send.nTicket << '\n';
}

void CScaleReportWriter::Confirmed(uint64_t nTicket) {
    m_file << "C " << nTicket << '\n';
}

void CScaleReportWriter::Reception(const ScaleReception& reception) {
    m_file << "R " << reception.from << ' ' << reception.nCommand << ' ' << reception.nSize << ' '
           << std::hex << reception.nHash << std::dec << '\n';
}

void CScaleReportWriter::Error(const ScaleError& error) {
    // A uint8_t would be written as a character, so the type is widened first.
    m_file << "E " << unsigned{error.nType} << ' ' << error.nCommand << ' ' << error.addr << ' '
           << error.nError << ' ' << error.nTicket << '\n';
}

void CScaleReportWriter::Figure(const char* pszName, uint64_t nValue) {
    m_file << "F " << pszName << ' ' << nValue << '\n';
}

void CScaleReportWriter::TimeRanOut() {
    // Carries no counts: its place among the other lines tells the reader what came in time.
    m_file << "L\n";
}

void CScaleReportWriter::End() {
    m_file << "END\n";
    m_file.flush();
}

void CScaleReportWriter::Flush() {
    m_file.flush();
}

bool ReadScaleReport(const std::string& strPath, ScaleReport* pReport, std::string* pProblem) {
    std::ifstream file(strPath);
    if (!file) {
        *pProblem = strPath + ": cannot be read";
        return false;
    }
    *pReport = ScaleReport{};
    std::string strLine;
    size_t nLine = 0;
    bool bHost = false;
    while (std::getline(file, strLine)) {
        ++nLine;
        std::istringstream fields(strLine);
        std::string strKind;
        fields >> strKind;
        bool bOk = true;
        if (pReport->bComplete) {
            bOk = false;  // nothing may follow END
        } else if (strKind == "H") {
            bOk = !bHost && Take(fields, &pReport->nHost) && Take(fields, &pReport->nIncarnation) &&
                  TakeAddress(fields, &pReport->addr);
            bHost = true;
        } else if (!bHost) {
            // Until H has been read every other kind is refused, a blank line included.
            bOk = false;
        } else if (strKind == "S") {
            ScaleSend send;
            bOk = TakeAddress(fields, &send.to) && Take(fields, &send.nCommand) &&
                  Take(fields, &send.nSize) && TakeHash(fields, &send.nHash) &&
                  Take(fields, &send.nTicket);
            pReport->sends.push_back(send);
        } else if (strKind == "C") {
            uint64_t nTicket = 0;
            bOk = Take(fields, &nTicket);
            pReport->confirmed.push_back(nTicket);
        } else if (strKind == "R") {
            ScaleReception reception;
            // Goes through an unsigned variable because Take cannot bound a signed type.
            uint64_t nSize = 0;
            bOk = TakeAddress(fields, &reception.from) && Take(fields, &reception.nCommand) &&
                  Take(fields, &nSize) && TakeHash(fields, &reception.nHash);
            reception.nSize = static_cast<int64_t>(nSize);
            pReport->receptions.push_back(reception);
        } else if (strKind == "E") {
            ScaleError error;
            // Read without Take, as a system error may be negative.
            int64_t nError = 0;
            bOk = Take(fields, &error.nType) && Take(fields, &error.nCommand) &&
                  TakeAddress(fields, &error.addr) && static_cast<bool>(fields >> nError) &&
                  Take(fields, &error.nTicket);
            error.nError = static_cast<int32_t>(nError);
            pReport->errors.push_back(error);
        } else if (strKind == "F") {
            std::string strName;
            uint64_t nValue = 0;
            bOk = fields >> strName && Take(fields, &nValue);
            // A name given again replaces the earlier value.
            pReport->figures[strName] = nValue;
        } else if (strKind == "L") {
            // A second L is refused. The sizes so far are the lengths of the in-time parts: after
            // 3 C and 5 R lines, confirmed[0..2] and receptions[0..4] came in time.
            bOk = !pReport->inTime;
            pReport->inTime = ScaleInTime{pReport->confirmed.size(), pReport->receptions.size(),
                                          pReport->errors.size()};
        } else if (strKind == "END") {
            pReport->bComplete = true;
        } else {
            bOk = false;
        }
        // The record that failed may already be appended, so on false *pReport can end in a
        // half-filled one.
        if (!bOk) {
            *pProblem = strPath + ":" + std::to_string(nLine) + ": cannot be read: " + strLine;
            return false;
        }
    }
    if (!bHost) {
        *pProblem = strPath + ": no H line";
        return false;
    }
    return true;
}
