// SPDX-License-Identifier: GPL-3.0-or-later
#include "partwriter.h"

#include "bytesource.h"
#include "imageoutput.h"

namespace {
// Pulls pieces from input and writes each at the running offset, so pieces of 3 and 5 bytes land
// at 0 and 3. An empty piece is the end: only then is finish() called. next() returning false
// means the input stopped, so the file is left unfinished.
PartWriter::Outcome writeAll(ByteSource &input, ImageOutput &output)
{
    qint64 offset = 0;
    QByteArrayView piece;
    while (input.next(&piece)) {
        if (piece.isEmpty())
            return output.finish() ? PartWriter::Outcome::Written : PartWriter::Outcome::WriteFailed;
        if (!output.write(offset, piece.data(), piece.size()))
            return PartWriter::Outcome::WriteFailed;
        offset += piece.size();
    }
    return PartWriter::Outcome::InputEnded;
}
} // namespace

PartWriter::PartWriter(ByteSource &input, ImageOutput &output, QObject *context,
                       std::function<void(Outcome)> done)
    : source(input)
{
    // input and output are captured by reference and used on this thread, which is why they must
    // outlive the writer.
    thread = std::thread([&input, &output, context, done = std::move(done)] {
        const Outcome outcome = writeAll(input, output);
        // The posted lambda holds its own copy of done and the outcome, so it can run after the
        // writer is gone.
        QMetaObject::invokeMethod(
            context, [done, outcome] { done(outcome); }, Qt::QueuedConnection);
    });
}

PartWriter::~PartWriter()
{
    // The stop comes first, so the thread wakes from next() and join() returns.
    source.stop();
    thread.join();
}
