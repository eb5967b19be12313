// SPDX-License-Identifier: GPL-3.0-or-later
#include "unpackjob.h"

#include "bytesource.h"

UnpackJob::UnpackJob(ByteSource &input, ImageSink &output, QObject *context,
                     std::function<void(const UnpackResult &)> done)
    : source(input)
{
    thread = std::thread([&input, &output, context, done = std::move(done)] {
        const UnpackResult result = unpackImage(input, output);
        QMetaObject::invokeMethod(
            context, [done, result] { done(result); }, Qt::QueuedConnection);
    });
}

UnpackJob::~UnpackJob()
{
    // The stop comes first, so that unpackImage returns early, at its next read or between blocks,
    // and join() does not wait for the whole input.
    source.stop();
    thread.join();
}
