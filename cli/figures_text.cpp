/*
 * Writes one destination's figures as a JSON line for programs or as an aligned block for people.
 * JSON keeps the plain microseconds and bytes, while the text scales them and adds units.
 */
#include "cli/figures_text.h"

#include <cstdio>
#include <ostream>
#include <string>

#include "cli/text_form.h"

namespace {

std::string Millis(uint64_t nMicros) {
    // The greatest uint64_t gives 17 digits before the point, 25 bytes in all with the closing
    // zero, so 32 are enough.
    char sz[32];
    // Three decimals keep every microsecond: 1234 becomes "1.234 ms".
    std::snprintf(sz, sizeof(sz), "%.3f ms", static_cast<double>(nMicros) / 1000.0);
    return sz;
}

}  // namespace

void WriteFigures(std::ostream& os, const QzrPeerFigures& figures, bool bJson) {
    if (bJson) {
        os << "{\"event\":\"figures\",\"peer\":" << JsonString(AddressText(figures.addr))
           << ",\"rtt_us\":" << figures.nRttMicros << ",\"min_rtt_us\":" << figures.nMinRttMicros
           << ",\"timeout_ms\":" << figures.nTimeout << ",\"window\":" << figures.nWindow
           << ",\"in_flight\":" << figures.nInFlight
           << ",\"waiting_packets\":" << figures.nWaitingPackets
           << ",\"retransmissions\":" << figures.nRetransmissions
           << ",\"losses\":" << figures.nLosses << "}\n";
        return;
    }
    os << "peer " << figures.addr << "\n"
       << "  round trip       " << Millis(figures.nRttMicros) << " (shortest "
       << Millis(figures.nMinRttMicros) << ")\n"
       << "  time-out         " << figures.nTimeout << " ms\n"
       << "  window           " << ByteText(figures.nWindow) << "\n"
       << "  in flight        " << ByteText(figures.nInFlight) << "\n"
       << "  waiting          " << figures.nWaitingPackets << " packets\n"
       << "  retransmissions  " << figures.nRetransmissions << " packets\n"
       << "  losses           " << figures.nLosses << " packets\n";
}
