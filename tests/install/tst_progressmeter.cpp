// SPDX-License-Identifier: GPL-3.0-or-later
#include "progressmeter.h"

#include <QTest>

namespace {

// Every statusText row is run under this phase text, so each expected text starts with it.
const QString writing = QStringLiteral("Schreibe auf die Karte …");

// Samples of a transfer: (milliseconds, bytes done) in time order.
struct Samples
{
    // times and done are parallel lists: index i of each forms one sample, and both grow only
    // through add.
    QList<qint64> times;
    QList<qint64> done;

    // Adds one sample every stepMs from the last time on, at bytesPerSecond, up to untilMs.
    Samples &steady(double bytesPerSecond, qint64 untilMs, qint64 stepMs = 1000)
    {
        // steady goes on from the last sample, so chained calls extend one run, e.g.
        // steady(23400000, 2000) yields (1000, 23400000) and (2000, 46800000), shown as "47 von".
        qint64 at = times.isEmpty() ? 0 : times.last();
        qint64 bytes = done.isEmpty() ? 0 : done.last();
        while (at < untilMs) {
            // The last step is cut short so that the final sample lands exactly on untilMs, e.g.
            // going on from 10000 to 11000 adds one sample at 11000.
            const qint64 step = qMin<qint64>(stepMs, untilMs - at);
            at += step;
            // Bytes are truncated to whole numbers each step; with stepMs 1 at 10000000 bytes per
            // second each step adds exactly 10000.
            bytes += qint64(bytesPerSecond * double(step) / 1000);
            add(at, bytes);
        }
        return *this;
    }
    Samples &add(qint64 atMs, qint64 bytes)
    {
        times << atMs;
        done << bytes;
        return *this;
    }
};

} // namespace

// The status text after a run of samples, on a clock the test moves.
class TestProgressMeter : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void statusText_data()
    {
        QTest::addColumn<qint64>("total");
        QTest::addColumn<QList<qint64>>("times");
        QTest::addColumn<QList<qint64>>("done");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<int>("percent");

        // 1946000000 bytes are shown as "1.946 MB": decimal megabytes with a dot between
        // thousands.
        const qint64 image = 1946000000;
        QTest::newRow("just started")
            << image << QList<qint64>{0} << QList<qint64>{0} << writing + " 0 von 1.946 MB" << 0;
        // A single sample at 500 ms gives an expected text with no speed part.
        Samples early = Samples().add(500, 12000000);
        QTest::newRow("no speed within the first second")
            << image << early.times << early.done << writing + " 12 von 1.946 MB" << 0;
        Samples second = Samples().steady(23400000, 2000);
        QTest::newRow("speed, but no time left yet")
            << image << second.times << second.done << writing + " 47 von 1.946 MB · 23,4 MB/s" << 2;
        // Seventeen seconds at 23.4 MB/s, then 412000000 at 17607: (1946 − 412) / 23.4 ≈ 65.6 s,
        // shown as 1:06, and 412 / 1946 gives 21 percent.
        Samples settled = Samples().steady(23400000, 17000).add(17607, 412000000);
        QTest::newRow("settled") << image << settled.times << settled.done
                                 << writing + " 412 von 1.946 MB · 23,4 MB/s · noch etwa 1:06" << 21;
        // Ten seconds at 10 MB/s, then one at 50 MB/s, reach 150 MB; the expected speed of 18.0
        // lies between the two rates, and 850 / 18 ≈ 47 s.
        Samples burst = Samples().steady(10000000, 10000).steady(50000000, 11000);
        QTest::newRow("a burst is smoothed")
            << qint64(1000000000) << burst.times << burst.done
            << writing + " 150 von 1.000 MB · 18,0 MB/s · noch etwa 0:47" << 15;
        // 1000000 bytes in ten seconds leave 1999 MB at 0.1 MB/s = 19990 s = 5:33:10; 0.05 percent
        // truncates to 0.
        Samples slow = Samples().steady(100000, 10000);
        QTest::newRow("hours left") << qint64(2000000000) << slow.times << slow.done
                                    << writing + " 1 von 2.000 MB · 0,1 MB/s · noch etwa 5:33:10" << 0;
        // A total of −1 drops the "von" part and the time left, and the percentage is −1.
        Samples unknown = Samples().steady(10000000, 4000);
        QTest::newRow("total unknown")
            << qint64(-1) << unknown.times << unknown.done << writing + " 40 MB · 10,0 MB/s" << -1;
        // Below ten megabytes one decimal is kept: 2500000 of 5000000 shows as 2,5 von 5,0, which
        // is 50 percent.
        Samples small = Samples().add(500, 2500000);
        QTest::newRow("small sizes keep a decimal")
            << qint64(5000000) << small.times << small.done << writing + " 2,5 von 5,0 MB" << 50;
        // The run reaches 50 MB (50 percent) at 5000, then falls to 1 and 2 MB; the speed part is
        // gone, yet the percentage is still 50 rather than 2.
        Samples back = Samples().steady(10000000, 5000).add(5500, 1000000).add(6000, 2000000);
        QTest::newRow("going back measures anew, the percentage stays")
            << qint64(100000000) << back.times << back.done << writing + " 2 von 100 MB" << 50;
        // 6000 samples one millisecond apart reach 60 MB; 40 MB at 10 MB/s leave 4 s.
        Samples frequent = Samples().steady(10000000, 6000, 1);
        QTest::newRow("a report every millisecond")
            << qint64(100000000) << frequent.times << frequent.done
            << writing + " 60 von 100 MB · 10,0 MB/s · noch etwa 0:04" << 60;
        // The jump to 900 MB at 100 ms does not count toward the speed: five further seconds at 10
        // MB/s give 10,0 MB/s and 50 MB / 10 = 0:05.
        Samples resumed = Samples().add(100, 900000000).steady(10000000, 5100);
        QTest::newRow("a resumed transfer starts its speed at the first report")
            << qint64(1000000000) << resumed.times << resumed.done
            << writing + " 950 von 1.000 MB · 10,0 MB/s · noch etwa 0:05" << 95;
        // When done equals the total, the time left reads 0:00 and the percentage is 100.
        Samples complete = Samples().steady(20000000, 5000);
        QTest::newRow("complete") << qint64(100000000) << complete.times << complete.done
                                  << writing + " 100 von 100 MB · 20,0 MB/s · noch etwa 0:00" << 100;
    }

    void statusText()
    {
        QFETCH(qint64, total);
        QFETCH(QList<qint64>, times);
        QFETCH(QList<qint64>, done);
        QFETCH(QString, expected);
        QFETCH(int, percent);
        qint64 now = 0;
        // The clock lambda reads now by reference, so setting now before each update is how the
        // test moves the meter's time.
        ProgressMeter meter([&now] { return now; });
        meter.start(writing);
        for (int i = 0; i < times.size(); ++i) {
            now = times.at(i);
            meter.update(done.at(i), total);
        }
        QCOMPARE(meter.text(), expected);
        QCOMPARE(meter.percent(), percent);
    }

    // A new phase forgets the speed of the one before.
    void startBeginsAnew()
    {
        qint64 now = 0;
        ProgressMeter meter([&now] { return now; });
        meter.start(QStringLiteral("Lade herunter …"));
        // Ten updates of 10000 bytes per millisecond give 10 MB/s, so a time left exists before
        // the new start.
        for (now = 1000; now <= 10000; now += 1000)
            meter.update(now * 10000, 200000000);
        QVERIFY(meter.secondsLeft() > 0);
        meter.start(QStringLiteral("Prüfe die Karte …"));
        meter.update(0, 50000000);
        QCOMPARE(meter.bytesPerSecond(), 0.0);
        QCOMPARE(meter.secondsLeft(), qint64(-1));
        QCOMPARE(meter.text(), QStringLiteral("Prüfe die Karte … 0 von 50 MB"));
    }

    // A run's one measure: the image written, then read back. The next step keeps the speed and
    // the percentage; the sizes are those of the running round; a total that was estimated too
    // low and grows never takes the percentage back.
    void oneMeasureForTheRun()
    {
        qint64 now = 0;
        ProgressMeter meter([&now] { return now; });
        meter.start(writing);
        // With two rounds the 100000000-byte total covers both, so each round shows 50 MB:
        // 50000000 done reads "50 von 50 MB" and 50 percent.
        meter.setRounds(2);
        for (now = 1000; now <= 5000; now += 1000)
            meter.update(now * 10000, 100000000);
        now = 5000;
        QCOMPARE(meter.percent(), 50);
        QCOMPARE(meter.text(), writing + " 50 von 50 MB · 10,0 MB/s · noch etwa 0:05");
        // After moveOn, 60000000 done is 10 MB into the second round; 40 MB left at the kept 10
        // MB/s give 0:04.
        meter.moveOn(QStringLiteral("Prüfe die Karte …"), QStringLiteral("warte auf die Karte"));
        now = 6000;
        meter.update(60000000, 100000000);
        QCOMPARE(meter.percent(), 60);
        QCOMPARE(meter.text(), QStringLiteral("Prüfe die Karte … 10 von 50 MB · 10,0 MB/s · noch etwa 0:04"));
        now = 7000;
        // The total grows to 400000000; 61 / 400 would be 15 percent, but the percentage stays at
        // 60.
        meter.update(61000000, 400000000);
        QCOMPARE(meter.percent(), 60);
        now = 17000;
        // waitingText counts from the last update at 7000 to 17000, which is 0:10.
        QCOMPARE(meter.waitingText(), QStringLiteral("warte auf die Karte (seit 0:10)"));
    }

    // When no byte comes the speed falls with the time since the last one, and after a few
    // seconds the text says what it waits for, in place of a time left that no longer holds.
    void stallShowsWaiting_data()
    {
        QTest::addColumn<qint64>("silentMs");
        QTest::addColumn<QString>("waiting");
        QTest::addColumn<QString>("expected");
        const QString loading = QStringLiteral("Lade Tobra herunter … 250 von 2.000 MB · ");
        QTest::newRow("still flowing")
            << qint64(0) << "warte auf den Server" << loading + "25,0 MB/s · noch etwa 1:10";
        QTest::newRow("two seconds silent")
            << qint64(2000) << "warte auf den Server" << loading + "15,0 MB/s · noch etwa 1:57";
        QTest::newRow("seven seconds silent") << qint64(7000) << "warte auf den Server"
                                              << loading + "0,0 MB/s · warte auf den Server (seit 0:07)";
        QTest::newRow("nothing named")
            << qint64(65000) << QString() << loading + "0,0 MB/s · keine Daten seit 1:05";
    }
    void stallShowsWaiting()
    {
        QFETCH(qint64, silentMs);
        QFETCH(QString, waiting);
        QFETCH(QString, expected);
        qint64 now = 0;
        ProgressMeter meter([&now] { return now; });
        meter.start(QStringLiteral("Lade Tobra herunter …"), waiting);
        // 25000 bytes per millisecond give 25 MB/s and 250 MB at 10000; the loop leaves now at
        // 11000, hence the − 1000 below, so now = 10000 + silentMs.
        for (now = 1000; now <= 10000; now += 1000)
            meter.update(now * 25000, 2000000000);
        now += silentMs - 1000;

        QCOMPARE(meter.text(), expected);
        // After 2 s of silence the speed has fallen to 15 MB/s (1750 / 15 ≈ 1:57); stalled is
        // expected only from 5 s on.
        QCOMPARE(meter.isStalled(), silentMs >= 5000);
    }

    // However often progress is reported, the text is due about ten times a second, and once more
    // at the end of the phase.
    void textDueTenTimesASecond()
    {
        qint64 now = 0;
        ProgressMeter meter([&now] { return now; });
        meter.start(writing);
        int due = 0;
        // One update per millisecond for a second; the count of true returns must be 10 to 12.
        for (now = 1; now <= 1000; ++now)
            due += meter.update(now * 1000, 2000000) ? 1 : 0;
        QVERIFY2(due >= 10 && due <= 12, qPrintable(QString::number(due)));
        // now is 1001 here, right after a report, so no text is due yet.
        QVERIFY(!meter.update(1001000, 2000000));
        // Reaching the total makes the text due at once, ending the phase.
        QVERIFY(meter.update(2000000, 2000000));
    }

    void texts_data()
    {
        QTest::addColumn<QString>("actual");
        QTest::addColumn<QString>("expected");
        QTest::newRow("step") << stepText(3, 4) << "Schritt 3 von 4";
        // 31914983424 bytes round to 31915 decimal megabytes, written as 31.915.
        QTest::newRow("megabytes, thousands") << megabytesText(31914983424) << "31.915 MB";
        // 8388608 bytes are 8.39 MB, below ten, so one decimal: 8,4.
        QTest::newRow("megabytes, below ten") << megabytesText(8388608) << "8,4 MB";
        QTest::newRow("seconds") << durationText(9) << "0:09";
        QTest::newRow("minutes") << durationText(3599) << "59:59";
        // From 3600 s on, durations take the form h:mm:ss.
        QTest::newRow("an hour") << durationText(3600) << "1:00:00";
    }

    void texts()
    {
        QFETCH(QString, actual);
        QFETCH(QString, expected);
        QCOMPARE(actual, expected);
    }
};

QTEST_GUILESS_MAIN(TestProgressMeter)
#include "tst_progressmeter.moc"
