/*
 * Draws the bar from byte counts the caller polls, and never lets it move back.
 */
#include "cli/progress_bar.h"

#include <algorithm>
#include <string>

#include "cli/text_form.h"

namespace {

constexpr int BAR_WIDTH = 30;

}  // namespace

void CProgressBar::Update(uint64_t nConfirmed, uint64_t nTotal) {
    nConfirmed = std::max(nConfirmed, m_nShown);
    // m_bDrawn lets the first call through even at 0 bytes.
    if (m_bDrawn && nConfirmed == m_nShown)
        return;
    Draw(nConfirmed, nTotal);
}

void CProgressBar::Finish(uint64_t nConfirmed, uint64_t nTotal) {
    Draw(std::max(nConfirmed, m_nShown), nTotal);
    std::fputc('\n', m_pOut);
    std::fflush(m_pOut);
}

void CProgressBar::Draw(uint64_t nConfirmed, uint64_t nTotal) {
    m_nShown = nConfirmed;
    m_bDrawn = true;
    // A total of 0 counts as complete, which avoids dividing by it. 28.8 of 64 MiB give 0.45, thus
    // 13 of 30 marks.
    double dShare = nTotal ? static_cast<double>(nConfirmed) / static_cast<double>(nTotal) : 1.0;
    int nFilled = static_cast<int>(dShare * BAR_WIDTH);
    std::string strBar(static_cast<size_t>(nFilled), '#');
    // nConfirmed must not exceed nTotal, or this count would go negative and turn into a huge
    // size.
    strBar.append(static_cast<size_t>(BAR_WIDTH - nFilled), '.');
    double dSeconds = std::chrono::duration<double>(Clock::now() - m_start).count();
    std::string strRate =
        dSeconds > 0 ? ByteText(static_cast<uint64_t>(static_cast<double>(nConfirmed) / dSeconds))
                     : ByteText(0);
    std::fprintf(m_pOut, "\r[%s] %3d%%  %9s of %9s  %9s/s", strBar.c_str(),
                 static_cast<int>(dShare * 100), ByteText(nConfirmed).c_str(),
                 ByteText(nTotal).c_str(), strRate.c_str());
    std::fflush(m_pOut);
}
