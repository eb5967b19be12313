// SPDX-License-Identifier: GPL-3.0-or-later
#include "pacewatch.h"

namespace {
// Waits are compared once per second, as differences since the last sample.
constexpr int intervalMs = 1000;
// A side that waited less than this share of an interval sets no pace.
constexpr qint64 noticeableMs = intervalMs / 4;
} // namespace

PaceWatch::PaceWatch(std::function<qint64()> sourceWaitedMs, std::function<qint64()> cardWaitedMs,
                     const QString &sourceNoun, const QString &cardNoun, QObject *parent)
    : QObject(parent), sourceWaited(std::move(sourceWaitedMs)), cardWaited(std::move(cardWaitedMs)),
      sourceName(sourceNoun), cardName(cardNoun)
{
    connect(&timer, &QTimer::timeout, this, &PaceWatch::sample);
    timer.start(intervalMs);
}

void PaceWatch::sample()
{
    // Example: the source total goes from 1000 to 1300 and the card total from 400 to 500. That
    // gives 300 and 100; 300 ≥ 250, so the source sets the pace.
    const qint64 source = sourceWaited() - lastSource;
    const qint64 card = cardWaited() - lastCard;
    lastSource += source;
    lastCard += card;
    QString now;
    if (qMax(source, card) >= noticeableMs) {
        // On a tie the card is named.
        cardSetsPace = card >= source;
        now = QStringLiteral("%1 bestimmt das Tempo.").arg(cardSetsPace ? cardName : sourceName);
    }
    // Signals only on a change. A quiet interval empties the text but keeps cardSetsPace as it
    // was.
    if (now == text)
        return;
    text = now;
    Q_EMIT paceChanged(text);
}
