#pragma once
// The benchmark's output: one aligned table per scenario with a matrix of ratios between its
// rows, and the long-form CSV from which tools/bench-chart draws the chart. Main thread only.

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace bench {

// Figures as text: nDigits after the point; "-" for a value that is not a number.
std::string Fixed(double dValue, int nDigits);
std::string Count(uint64_t nValue);
std::string Bytes(uint64_t nBytes);  // "64 MiB", "256 KiB", "1000 B"

class CTable {
public:
    // strRatioOf names the figure compared in the ratio matrix, bLowerIsBetter how to read it.
    CTable(std::string strTitle, std::vector<std::string> columns, std::string strRatioOf,
           bool bLowerIsBetter);

    // dRatioValue is the row's figure for the ratio matrix; NaN leaves the row out of it.
    void AddRow(std::vector<std::string> cells, double dRatioValue);
    void Print(std::ostream& os) const;
    // The same table in Markdown (title, header, rows; no ratio matrix), for the docs.
    void PrintMarkdown(std::ostream& os) const;

private:
    std::string m_strTitle;
    std::vector<std::string> m_columns;
    std::string m_strRatioOf;
    bool m_bLowerIsBetter;
    std::vector<std::vector<std::string>> m_rows;
    std::vector<double> m_ratioValues;
};

class CCsv {
public:
    // One figure of one row; names must not contain commas.
    void Add(int nScenario, const std::string& strRow, const std::string& strMetric,
             const std::string& strUnit, double dValue);
    // False when the file cannot be written.
    bool Write(const std::string& strPath) const;

private:
    std::vector<std::string> m_lines;
};

}  // namespace bench
