// SPDX-License-Identifier: GPL-3.0-or-later
#include "cardsizetext.h"

#include "germannumber.h"

QString cardTooSmallText(qint64 imageBytes, qint64 cardBytes)
{
    constexpr qint64 bytesPerMb = 1000000;
    // Integer division rounds the card down, and adding 999999 first rounds the image up. For
    // example, card 7999999999 gives 7999 MB, and image 8000000001 gives 8001 MB.
    return QStringLiteral("Die Karte ist zu klein: %1 MB statt mindestens %2 MB.")
        .arg(germanNumber(double(cardBytes / bytesPerMb), 0),
             germanNumber(double((imageBytes + bytesPerMb - 1) / bytesPerMb), 0));
}
