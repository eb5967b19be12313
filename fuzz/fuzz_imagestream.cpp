// SPDX-License-Identifier: GPL-3.0-or-later
// The image frames reach the root helper from an unprivileged sender, in pieces of any size. The
// reader must hold every bound whatever comes: no payload beyond its limit, nothing past the
// announced size (skipped bytes count as the image's), and nothing read after the image has ended.
#include "fuzzcheck.h"
#include "imagestream.h"

#include <algorithm>
#include <cstring>
#include <fuzzer/FuzzedDataProvider.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider provider(data, size);
    // A negative announced size stands for none, so the size bounds below apply only when it is
    // zero or more.
    const qint64 announced = provider.ConsumeIntegralInRange<qint64>(-1, 4 << 20);
    const size_t pieceSize = provider.ConsumeIntegralInRange<size_t>(1, 70000);
    const std::vector<uint8_t> stream = provider.ConsumeRemainingBytes<uint8_t>();
    size_t offset = 0;
    bool endSeen = false;
    // The source hands out at most pieceSize bytes per call, so frames are cut at arbitrary
    // points. A return of 0 marks the end, and any call after that breaks the check.
    ImageStreamReader reader(
        [&](char *buffer, qint64 length) {
            require(!endSeen, "nothing is read after the input has ended");
            const size_t count = std::min({size_t(length), pieceSize, stream.size() - offset});
            if (count > 0)
                std::memcpy(buffer, stream.data() + offset, count);
            offset += count;
            endSeen = count == 0;
            return qint64(count);
        },
        announced);

    qint64 total = 0;
    qint64 position = 0;
    for (;;) {
        QByteArrayView payload;
        QString error;
        const ImageStreamReader::Result result = reader.next(&payload, &error);
        if (result == ImageStreamReader::Skip) {
            // A skip moves the position forward, but received stays where it was.
            require(reader.skipped() >= 1 && reader.position() == position + reader.skipped(),
                    "a skip moves the position by its length");
            position = reader.position();
            require(announced < 0 || position <= announced, "no skip beyond the announced size");
            continue;
        }
        // Any result other than Data or Skip ends the stream. Only Failed may carry an error text.
        if (result != ImageStreamReader::Data) {
            require((result == ImageStreamReader::Failed) != error.isEmpty(),
                    "a failure, and only one, has a text");
            require(result != ImageStreamReader::GoAhead ||
                        (total > 0 && (announced < 0 || position == announced)),
                    "a go-ahead comes only for a whole image of the announced size");
            // Once the stream has ended, one more call to next must fail without calling the
            // source again, which the unchanged offset shows.
            const size_t consumed = offset;
            require(reader.next(&payload) == ImageStreamReader::Failed && offset == consumed,
                    "after the end nothing more is read");
            break;
        }
        require(payload.size() >= 1 && payload.size() <= ImageStream::maxDataFrame,
                "a payload is within bounds");
        total += payload.size();
        position += payload.size();
        // received counts only payload bytes, while the position counts payloads and skips
        // together.
        require(total == reader.received() && position == reader.position(),
                "received counts the payloads, the position payloads and skips");
        require(announced < 0 || position <= announced, "nothing beyond the announced size");
    }
    return 0;
}
