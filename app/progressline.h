// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

class ProgressMeter;

// The line that a terminal shows for a running step: its text, then how far it is, how fast it
// goes and how long it will still take, as far as the meter can tell yet, in German number
// format: "Schreibe auf die Karte …  42 %  12,3 MB/s  noch 0:35". Given a width in characters
// (0: any), the line stays shorter than it, so that it never wraps: the step's text is shortened
// first, then the figures are dropped from the last on.
QString progressLine(const ProgressMeter &meter, int width = 0);
