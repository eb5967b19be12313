// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

// The refusal of an image that does not fit onto a card, in whole MB as card sizes are sold: the
// card's size rounded down, what the image needs rounded up, both in German numbers. imageBytes may
// be a lower bound: an image of unknown size that went on beyond the card's end needs at least one
// byte more than the card has.
QString cardTooSmallText(qint64 imageBytes, qint64 cardBytes);
