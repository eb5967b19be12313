// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "blockmap.h"
#include "imagesink.h"

#include <QString>

// The stage of a pass between the ROM files and the card: it learns from the final image as it
// passes which of its bytes carry data (blockmap.h), hands those on and skips the rest, so the
// card gets and the read-back checks only what the image uses. Set to every byte, it hands on
// all of them and reads nothing, for a card whose old contents are to be overwritten.
class UsedBytesFilter : public ImageSink
{
public:
    UsedBytesFilter(ImageSink &nextStage, bool everyByte);
    Q_DISABLE_COPY(UsedBytesFilter)

    bool write(qint64 offset, const char *data, qint64 size) override;
    bool finish() override;
    Failure failure() const override { return next.failure(); }

    bool handsOnEveryByte() const { return all; }
    // After finish(): the image's size and the bytes handed on, and one line for the log on
    // what the map holds (empty when every byte is handed on).
    qint64 imageBytes() const { return position; }
    qint64 usedBytes() const { return all ? position : map.usedBytes(); }
    QString summary() const { return all ? QString() : map.summary(); }

private:
    bool skipUpTo(qint64 offset);

    ImageSink &next;
    const bool all;
    BlockMap map;
    qint64 position = 0; // the end of what passed
    qint64 carried = 0;  // the end of what was handed on or skipped
};
