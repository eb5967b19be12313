// SPDX-License-Identifier: GPL-3.0-or-later
#include "progressline.h"
#include "progressmeter.h"

#include <QTest>

// The terminal line after a step has run at a steady speed for a while, on a clock the test moves.
class TestProgressLine : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Each row runs one step at a steady rate: updates every 100 ms, with the bytes grown by
    // bytesPerSecond each second, up to elapsedMs.
    void line_data()
    {
        QTest::addColumn<qint64>("bytesPerSecond");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<qint64>("elapsedMs");
        QTest::addColumn<QString>("expected");

        // After 500 ms: 1,000,000 of 4,000,000 bytes is 25 %, and it is still too early for a
        // speed.
        QTest::newRow("too early for a speed") << 2000000ll << 4000000ll << 500ll << "Schreibe …  25 %";
        QTest::newRow("speed, too early for the time left")
            << 25000000ll << 100000000ll << 2000ll << "Schreibe …  50 %  25,0 MB/s";
        // After 10 s at 1.2 MB/s, 12,000,000 of 1,000,000,000 bytes is 1 %; the 988,000,000 left
        // take about 823 s, which is 13:43.
        QTest::newRow("minutes") << 1200000ll << 1000000000ll << 10000ll
                                 << "Schreibe …  1 %  1,2 MB/s  noch 13:43";
        // 7,996,000,000 bytes left at 1 MB/s is 7996 s, which is 2:13:16, and 4,000,000 of
        // 8,000,000,000 rounds to 0 %.
        QTest::newRow("hours") << 1000000ll << 8000000000ll << 4000ll
                               << "Schreibe …  0 %  1,0 MB/s  noch 2:13:16";
        QTest::newRow("finished, nothing left")
            << 1000000ll << 4000000ll << 4000ll << "Schreibe …  100 %  1,0 MB/s";
        // With the total unknown (-1), the bytes so far replace the percentage.
        QTest::newRow("length unknown") << 1000000ll << -1ll << 2000ll << "Schreibe …  2,0 MB  1,0 MB/s";
        // At zero bytes, no speed is shown.
        QTest::newRow("nothing yet") << 0ll << 4000000ll << 3000ll << "Schreibe …  0 %";
    }

    void line()
    {
        QFETCH(qint64, bytesPerSecond);
        QFETCH(qint64, total);
        QFETCH(qint64, elapsedMs);
        QFETCH(QString, expected);
        qint64 now = 0;
        // The meter reads the time through this lambda, so the test moves the clock by setting
        // now.
        ProgressMeter meter([&now] { return now; });
        meter.start(QStringLiteral("Schreibe …"));
        // update gets the running total: at 100 ms and 2,000,000 B/s that is 200,000 bytes.
        for (now = 100; now <= elapsedMs; now += 100)
            meter.update(bytesPerSecond * now / 1000, total);
        // The loop leaves now one step past elapsedMs, so it is set back before the line is read.
        now = elapsedMs;
        QCOMPARE(progressLine(meter), expected);
    }

    // On a narrow terminal the step's text gives way first, then the figures from the last on.
    void fitsTheWidth_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<QString>("expected");
        // At 5000 ms, 50,000,000 of 100,000,000 bytes is 50 % at 10 MB/s, with 5 s left.
        const QString figures = QStringLiteral("  50 %  10,0 MB/s  noch 0:05");
        QTest::newRow("wide enough") << 120
                                     << "Lade Tobra 1.2 herunter und schreibe es auf die Karte …" + figures;
        QTest::newRow("text shortened") << 60 << "Lade Tobra 1.2 herunter und sc…" + figures;
        QTest::newRow("time left given up") << 36 << QStringLiteral("Lade Tobra 1.2 he…  50 %  10,0 MB/s");
        QTest::newRow("only the percentage") << 24 << QStringLiteral("Lade Tobra 1.2 h…  50 %");
    }

    void fitsTheWidth()
    {
        QFETCH(int, width);
        QFETCH(QString, expected);
        qint64 now = 0;
        ProgressMeter meter([&now] { return now; });
        meter.start(QStringLiteral("Lade Tobra 1.2 herunter und schreibe es auf die Karte …"));
        for (now = 100; now <= 5000; now += 100)
            meter.update(10000 * now, 100000000);
        now = 5000;
        QCOMPARE(progressLine(meter, width), expected);
        // The line stays strictly narrower than the width and leaves at least one column free.
        QVERIFY(progressLine(meter, width).size() < width);
    }

    // Seconds without a byte: the speed has fallen and the line says what it waits for.
    void stalledLine()
    {
        qint64 now = 0;
        ProgressMeter meter([&now] { return now; });
        // The second text names what the step waits for, and it is shown once bytes stop coming.
        meter.start(QStringLiteral("Lade …"), QStringLiteral("warte auf den Server"));
        for (now = 100; now <= 4000; now += 100)
            meter.update(1000 * now, 8000000);
        // The last byte came at 4000 ms, so at 10000 ms the line reports 0:06 without progress and
        // a speed of 0,0 at 50 %.
        now = 10000;
        QCOMPARE(progressLine(meter),
                 QStringLiteral("Lade …  50 %  0,0 MB/s  warte auf den Server (seit 0:06)"));
    }
};

// Builds the test without a GUI application.
QTEST_GUILESS_MAIN(TestProgressLine)
#include "tst_progressline.moc"
