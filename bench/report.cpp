/*
 * Turns benchmark figures into text and gathers the rows of a scenario for three outputs: an
 * aligned console table, the same table in Markdown, and long-form CSV. A table keeps cells and
 * ratio figures in two parallel vectors, which AddRow extends together, so one index addresses
 * both. Column widths are worked out from the stored rows when Print is called, so rows must be
 * added first. NaN stands for a missing figure throughout: it prints as a dash, stays out of the
 * ratio matrix and produces no CSV line.
 */
#include "bench/report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <sstream>

namespace bench {

std::string Fixed(double dValue, int nDigits) {
    if (std::isnan(dValue))
        return "-";
    std::ostringstream os;
    os << std::fixed << std::setprecision(nDigits) << dValue;
    return os.str();
}

std::string Count(uint64_t nValue) {
    std::string strDigits = std::to_string(nValue);
    std::string strText;
    for (size_t i = 0; i < strDigits.size(); ++i) {
        // A comma goes in front of digit i when the digits still to come are a multiple of three.
        // 1234567 gets one at i = 1 (six left) and at i = 4 (three left), giving 1,234,567. The
        // test for i = 0 keeps 123456 from starting with a comma.
        if (i != 0 && (strDigits.size() - i) % 3 == 0)
            strText += ',';
        strText += strDigits[i];
    }
    return strText;
}

std::string Bytes(uint64_t nBytes) {
    // Units are used for exact multiples alone, so nothing is rounded: 1572864 is not a whole
    // number of MiB and prints as 1536 KiB. Zero falls through to "0 B".
    if (nBytes >= (1u << 20) && nBytes % (1u << 20) == 0)
        return std::to_string(nBytes >> 20) + " MiB";
    if (nBytes >= 1024 && nBytes % 1024 == 0)
        return std::to_string(nBytes >> 10) + " KiB";
    return std::to_string(nBytes) + " B";
}

CTable::CTable(std::string strTitle, std::vector<std::string> columns, std::string strRatioOf,
               bool bLowerIsBetter)
    : m_strTitle(std::move(strTitle)),
      m_columns(std::move(columns)),
      m_strRatioOf(std::move(strRatioOf)),
      m_bLowerIsBetter(bLowerIsBetter) {}

void CTable::AddRow(std::vector<std::string> cells, double dRatioValue) {
    // Pads short rows with empty cells and cuts long ones, because Print indexes each row by
    // column number.
    cells.resize(m_columns.size());
    m_rows.push_back(std::move(cells));
    m_ratioValues.push_back(dRatioValue);
}

void CTable::Print(std::ostream& os) const {
    std::vector<size_t> widths(m_columns.size() + 1, 0);
    widths[0] = 3;
    for (size_t c = 0; c < m_columns.size(); ++c) {
        widths[c + 1] = m_columns[c].size();
        for (const auto& row : m_rows)
            widths[c + 1] = std::max(widths[c + 1], row[c].size());
    }
    auto line = [&](const std::string& strFirst, const std::vector<std::string>& cells) {
        os << std::left << std::setw(static_cast<int>(widths[0])) << strFirst;
        for (size_t c = 0; c < cells.size(); ++c) {
            os << "  ";
            // Labels and notes read best left-aligned, figures right-aligned.
            if (c == 0 || c + 1 == cells.size())
                os << std::left;
            else
                os << std::right;
            if (c + 1 == cells.size())
                os << cells[c];  // nothing follows that would need it padded
            else
                os << std::setw(static_cast<int>(widths[c + 1])) << cells[c];
        }
        os << std::left << "\n";
    };
    os << "\n" << m_strTitle << "\n";
    line("", m_columns);
    size_t nTotal = widths[0];
    // Two more for the separator that line() writes before each cell.
    for (size_t c = 1; c < widths.size(); ++c)
        nTotal += 2 + widths[c];
    os << std::string(nTotal, '-') << "\n";
    for (size_t r = 0; r < m_rows.size(); ++r)
        line("[" + std::to_string(r + 1) + "]", m_rows[r]);

    // Holds row indices, so the matrix keeps the row numbers of the table above it. Leaving out
    // zero and negative figures also keeps the division below from dividing by zero.
    std::vector<size_t> compared;
    for (size_t r = 0; r < m_rows.size(); ++r)
        if (!std::isnan(m_ratioValues[r]) && m_ratioValues[r] > 0)
            compared.push_back(r);
    if (compared.size() < 2)
        return;
    os << "ratio of " << m_strRatioOf << ", row / column ("
       << (m_bLowerIsBetter ? "lower" : "higher") << " is better):\n";
    os << "     ";
    for (size_t c : compared)
        os << std::right << std::setw(9) << ("[" + std::to_string(c + 1) + "]");
    os << "\n";
    for (size_t r : compared) {
        os << std::left << std::setw(5) << ("[" + std::to_string(r + 1) + "]");
        for (size_t c : compared) {
            // Figures of 200 and 100 give 2.00, while 1234 against 100 gives 12.3.
            double dRatio = m_ratioValues[r] / m_ratioValues[c];
            os << std::right << std::setw(9) << Fixed(dRatio, dRatio < 10 ? 2 : 1);
        }
        os << std::left << "\n";
    }
}

void CTable::PrintMarkdown(std::ostream& os) const {
    auto line = [&](const std::vector<std::string>& cells) {
        os << "|";
        for (const std::string& strCell : cells) {
            std::string strText;
            // An unescaped pipe inside a cell would start a new Markdown column.
            for (char c : strCell)
                strText += c == '|' ? std::string("\\|") : std::string(1, c);
            os << " " << strText << " |";
        }
        os << "\n";
    };
    os << "\n" << m_strTitle << "\n\n";
    line(m_columns);
    os << "|";
    for (size_t c = 0; c < m_columns.size(); ++c)
        os << (c == 0 || c + 1 == m_columns.size() ? "---|" : "---:|");
    os << "\n";
    for (const auto& row : m_rows)
        line(row);
}

void CCsv::Add(int nScenario, const std::string& strRow, const std::string& strMetric,
               const std::string& strUnit, double dValue) {
    if (std::isnan(dValue))
        return;
    std::ostringstream os;
    // With the default of six significant digits, 1234567 would be written as 1.23457e+06.
    os << nScenario << "," << strRow << "," << strMetric << "," << strUnit << ","
       << std::setprecision(10) << dValue;
    m_lines.push_back(os.str());
}

bool CCsv::Write(const std::string& strPath) const {
    std::ofstream file(strPath);
    file << "scenario,row,metric,unit,value\n";
    for (const std::string& strLine : m_lines)
        file << strLine << "\n";
    // Pushes buffered lines out before the state is read, so a failed write shows in the result; a
    // failed open has already set it.
    file.flush();
    return file.good();
}

}  // namespace bench
