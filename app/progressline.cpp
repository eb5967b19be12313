// SPDX-License-Identifier: GPL-3.0-or-later
#include "progressline.h"

#include "progressmeter.h"

#include <QStringList>

namespace {

const QString separator = QStringLiteral("  ");
const QString ellipsis = QStringLiteral("…");
// A step's text is not cut shorter than this; below it the figures give way.
constexpr int shortestActivity = 12;

QStringList figures(const ProgressMeter &meter)
{
    QStringList parts;
    const int percent = meter.percent();
    parts << (percent >= 0 ? QStringLiteral("%1 %").arg(percent) : megabytesText(meter.doneBytes()));
    if (meter.bytesPerSecond() > 0 || meter.isStalled())
        parts << speedText(meter.bytesPerSecond());
    if (meter.isStalled())
        parts << meter.waitingText();
    else if (meter.secondsLeft() > 0)
        parts << QStringLiteral("noch %1").arg(durationText(meter.secondsLeft()));
    return parts;
}

// The text cut to at most room characters, its end marked.
QString shortened(const QString &text, int room)
{
    if (text.size() <= room)
        return text;
    return text.left(qMax(room - 1, 0)).trimmed() + ellipsis;
}

} // namespace

QString progressLine(const ProgressMeter &meter, int width)
{
    QStringList parts = figures(meter);
    const QString activity = meter.activityText();
    if (width <= 0)
        return (QStringList{activity} + parts).join(separator);
    // One column stays free: a line that fills the last column wraps on some terminals.
    const int room = width - 1;
    while (parts.size() > 1 && parts.join(separator).size() + int(separator.size()) + shortestActivity > room)
        parts.removeLast();
    const QString tail = separator + parts.join(separator);
    return (shortened(activity, qMax(room - int(tail.size()), 1)) + tail).left(room);
}
