// SPDX-License-Identifier: GPL-3.0-or-later
#include "imagestream.h"

#include <QTest>

namespace {

// Builds one data frame: the header that ImageStream::dataHeader makes for the payload's length,
// followed by the payload bytes.
QByteArray data(const QByteArray &payload)
{
    return ImageStream::dataHeader(payload.size()) + payload;
}

// The results of reading input to its end, one letter each: D data, S skip, G go-ahead, A abort,
// F failed; and the written bytes with skipped ones as '.'.
struct Reading
{
    QByteArray results;
    QByteArray image;
    QString error;
};

// Feeds input to an ImageStreamReader through its read callback and collects every verdict until
// the reader answers GoAhead, Abort or Failed. The rows pass either -1 or a byte count as
// announced.
Reading readAll(const QByteArray &input, qint64 announced)
{
    qint64 offset = 0;
    ImageStreamReader reader(
        [&](char *buffer, qint64 length) {
            // Never hands out more than what is left of input, so once input is used up the
            // callback returns 0.
            const qint64 count = qMin(length, input.size() - offset);
            memcpy(buffer, input.constData() + offset, size_t(count));
            offset += count;
            return count;
        },
        announced);
    Reading reading;
    for (;;) {
        QByteArrayView payload;
        switch (reader.next(&payload, &reading.error)) {
        case ImageStreamReader::Data:
            reading.results += 'D';
            reading.image += payload.toByteArray();
            break;
        case ImageStreamReader::Skip:
            reading.results += 'S';
            // A skip adds one '.' for each skipped position, so image stays as long as the
            // reader's position.
            reading.image += QByteArray(reader.skipped(), '.');
            break;
        case ImageStreamReader::GoAhead:
            return {reading.results + 'G', reading.image, reading.error};
        case ImageStreamReader::Abort:
            return {reading.results + 'A', reading.image, reading.error};
        case ImageStreamReader::Failed:
            return {reading.results + 'F', reading.image, reading.error};
        }
        // After each Data or Skip, the reader's position must equal the bytes recorded so far. A
        // mismatch ends the reading with "position" appended, so the comparison of results fails
        // visibly.
        if (reader.position() != reading.image.size())
            return {reading.results + "position", reading.image, reading.error};
    }
}

} // namespace

class TestImageStream : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void readsFrames_data();
    void readsFrames();
};

void TestImageStream::readsFrames_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<qint64>("announced");
    QTest::addColumn<QByteArray>("results");
    QTest::addColumn<QByteArray>("image");
    QTest::addColumn<QString>("error");

    using namespace ImageStream;
    const QByteArray bad = "Die Übertragung des Images ist fehlerhaft.";
    // Two data bytes, a skip of 3, one data byte and a skip of 2 make 8 positions, of which only 3
    // are sent.
    const QByteArray skipped = data("ab") + skipFrame(3) + data("c") + skipFrame(2);
    QTest::newRow("skips inside and at the end")
        << skipped + goAheadFrame(8) << qint64(8) << QByteArray("DSDSG") << QByteArray("ab...c..")
        << QString();
    // A go-ahead of 3 matches only the sent bytes, not the 8 positions, so the reader fails with
    // the general transfer error.
    QTest::newRow("go-ahead counts sent bytes only")
        << skipped + goAheadFrame(3) << qint64(-1) << QByteArray("DSDSF") << QByteArray("ab...c..")
        << QString(bad);
    // 2 data bytes plus a skip of 7 reach 9, past the announced 8, so the skip itself fails.
    QTest::newRow("skip past the announced size")
        << data("ab") + skipFrame(7) << qint64(8) << QByteArray("DF") << QByteArray("ab")
        << QString("Das Image ist größer als angegeben (8 Bytes).");
    QTest::newRow("skip of nothing") << data("ab") + skipFrame(0) << qint64(-1) << QByteArray("DF")
                                     << QByteArray("ab") << QString(bad);
    // Adding max - 1 to position 2 would go past the qint64 range; the reader must fail rather
    // than wrap.
    QTest::newRow("skip that overflows the position")
        << data("ab") + skipFrame(std::numeric_limits<qint64>::max() - 1) << qint64(-1) << QByteArray("DF")
        << QByteArray("ab") << QString(bad);
    QByteArray shortSkip = skipFrame(2);
    // Changes byte 4 of the encoded skip frame; the row expects the reader to reject that frame.
    shortSkip[4] = 4;
    QTest::newRow("skip of the wrong length")
        << data("ab") + shortSkip << qint64(-1) << QByteArray("DF") << QByteArray("ab") << QString(bad);
    // Even with a matching go-ahead of 4, an image made only of skips fails as empty.
    QTest::newRow("only skipped") << skipFrame(4) + goAheadFrame(4) << qint64(-1) << QByteArray("SF")
                                  << QByteArray("....") << QString("Das Image ist leer.");
    // Announced 9 against 8 positions fails at the go-ahead, and the error message reports both
    // numbers.
    QTest::newRow("shorter than announced with skips")
        << skipped + goAheadFrame(8) << qint64(9) << QByteArray("DSDSF") << QByteArray("ab...c..")
        << QString("Das Image ist kleiner als angegeben (8 statt 9 Bytes).");
    // Reading stops at the go-ahead, so the trailing skip frame is never read.
    QTest::newRow("skip after the go-ahead") << data("ab") + goAheadFrame(2) + skipFrame(1) << qint64(-1)
                                             << QByteArray("DG") << QByteArray("ab") << QString();
}

// The reader's verdicts on the skip frame, which lets the sender move the image's position on
// without bytes: within the same bounds as data, counted in the go-ahead.
void TestImageStream::readsFrames()
{
    QFETCH(QByteArray, input);
    QFETCH(qint64, announced);
    QFETCH(QByteArray, results);
    QFETCH(QByteArray, image);
    QFETCH(QString, error);
    const Reading reading = readAll(input, announced);
    QCOMPARE(reading.results, results);
    QCOMPARE(reading.image, image);
    QCOMPARE(reading.error, error);
}

QTEST_GUILESS_MAIN(TestImageStream)
#include "tst_imagestream.moc"
