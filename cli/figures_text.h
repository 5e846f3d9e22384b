#pragma once
// The figures of one destination as qzr send --stats writes them: a block of text, or one JSON
// object on a line.

#include <iosfwd>

#include "qzr/qzr_sender_view.h"

void WriteFigures(std::ostream& os, const QzrPeerFigures& figures, bool bJson);
