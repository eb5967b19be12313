// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QObject>
#include <functional>
#include <thread>

class ByteSource;
class ImageOutput;

// Writes a download's pieces into its file on a thread of its own, so that a slow disk holds up
// neither the event loop nor the transfer.
class PartWriter
{
public:
    enum class Outcome
    {
        Written,    // every piece is in the file, which is closed
        InputEnded, // the input was stopped before its end
        WriteFailed // the file took fewer bytes than given
    };

    // Starts at once. done runs on context's thread with the outcome, also when the writer has
    // been destroyed since, but not when context has. Input, output and context must outlive it.
    PartWriter(ByteSource &input, ImageOutput &output, QObject *context, std::function<void(Outcome)> done);
    // Stops the input and waits for the thread.
    ~PartWriter();
    Q_DISABLE_COPY(PartWriter)

private:
    ByteSource &source;
    std::thread thread;
};
