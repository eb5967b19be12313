// SPDX-License-Identifier: GPL-3.0-or-later
#include "imagecache.h"
#include "installation.h"
#include "testfiles.h"

#include <QDir>
#include <QFile>
#include <QLockFile>
#include <QTemporaryDir>
#include <QTest>

// The image cache as the window shows and empties it, in a cache folder of the test's own.
class TestImageCache : public QObject
{
    Q_OBJECT

private:
    // The test's own folder; the cache lives inside it, so every slot starts from what the slots
    // before it left there.
    QTemporaryDir home;

private Q_SLOTS:
    // Runs before any slot, so Installation::imageCache() resolves under the temporary folder
    // rather than the user's own cache.
    void initTestCase()
    {
        QVERIFY(home.isValid());
        qputenv("XDG_CACHE_HOME", QFile::encodeName(home.filePath("cache")));
    }

    void missingCacheIsEmpty()
    {
        // This holds only because this slot runs before any other creates the cache: Qt Test runs
        // the slots in the order they are declared.
        QVERIFY(!QFileInfo::exists(Installation::imageCache()));
        QCOMPARE(imageCacheBytes(), qint64(0));
        QString error;
        QVERIFY(emptyImageCache(&error));
        QVERIFY(error.isEmpty());
    }

    // Links inside the cache are neither counted nor followed: what they point to stays.
    void linksGoNotTheirTargets()
    {
        const QString cache = Installation::imageCache();
        QVERIFY(QDir().mkpath(cache));
        QVERIFY(QDir().mkpath(home.filePath("outside/folder")));
        const QString outsideFile = home.filePath("outside/image");
        const QString outsideInFolder = home.filePath("outside/folder/image");
        QVERIFY(writeFile(outsideFile, QByteArray(1000, 'o')));
        QVERIFY(writeFile(outsideInFolder, QByteArray(10, 'o')));
        QVERIFY(writeFile(cache + "/" + QString(64, 'a'), QByteArray(300, 'c')));
        QVERIFY(writeFile(cache + "/" + QString(64, 'b') + ".part", QByteArray(20, 'p')));
        QVERIFY(QFile::link(outsideFile, cache + "/to-file"));
        QVERIFY(QFile::link(home.filePath("outside/folder"), cache + "/to-folder"));
        QVERIFY(QFile::link(home.filePath("gone"), cache + "/dangling"));

        // 320 is the 300 bytes of the image plus the 20 of the .part; the 1000 and 10 bytes behind
        // the links, and the dangling link, add nothing.
        QCOMPARE(imageCacheBytes(), qint64(320));
        QString error;
        QVERIFY2(emptyImageCache(&error), qPrintable(error));
        // Hidden and System are listed too, so that a link left behind, even a dangling one, would
        // show up here.
        QCOMPARE(QDir(cache).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
                 QStringList());
        QCOMPARE(imageCacheBytes(), qint64(0));
        QCOMPARE(readFile(outsideFile), QByteArray(1000, 'o'));
        QCOMPARE(readFile(outsideInFolder), QByteArray(10, 'o'));
    }

    // What another installer is downloading stays with its lock; a lock left by a dead one goes.
    void downloadOfAnotherInstallerStays()
    {
        const QString cache = Installation::imageCache();
        QVERIFY(QDir().mkpath(cache));
        const QString running = cache + "/" + QString(64, 'c') + ".part";
        const QString left = cache + "/" + QString(64, 'd') + ".part";
        QVERIFY(writeFile(running, QByteArray(50, 'r')));
        QVERIFY(writeFile(left, QByteArray(70, 'l')));
        // The lock file is written in the form QLockFile uses (process id, application name, host
        // name); since the process named does not run, the lock counts as stale and its part may
        // go.
        QVERIFY(writeFile(lockOf(left), "999999999\ntobra-installer\n\n")); // no such process
        QLockFile lock(lockOf(running));
        // Held until the slot returns, as a running installer holds it, so emptyImageCache has to
        // leave this part and its lock in place.
        QVERIFY(lock.tryLock(0));

        QString error;
        QVERIFY2(emptyImageCache(&error), qPrintable(error));
        QStringList expected{QFileInfo(running).fileName(), QFileInfo(lockOf(running)).fileName()};
        expected.sort();
        QCOMPARE(QDir(cache).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), expected);
        // The lock file's own bytes count toward the cache size, so the total is the part's 50
        // bytes plus the lock's size.
        QCOMPARE(imageCacheBytes(), qint64(50) + QFileInfo(lockOf(running)).size());
    }

    // A seal holds for the file it was written for and no other: not after a write, a new file
    // in its place, or under another digest.
    void sealHoldsForTheCheckedFileOnly_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("holds");
        QTest::newRow("untouched") << "" << true;
        QTest::newRow("written in place") << "write" << false;
        QTest::newRow("cut") << "cut" << false;
        QTest::newRow("replaced by a copy") << "replace" << false;
        QTest::newRow("another digest") << "digest" << false;
        QTest::newRow("seal gone") << "unseal" << false;
    }

    void sealHoldsForTheCheckedFileOnly()
    {
        QFETCH(QString, change);
        QFETCH(bool, holds);
        QVERIFY(QDir().mkpath(Installation::imageCache()));
        const QString sha(64, 'e');
        const QString image = Installation::imageCache() + "/" + sha;
        const QString part = image + ".part";
        QVERIFY(writeFile(part, QByteArray(4096, 'i')));
        QString error;
        // The seal is made for the .part under the final image's name before the rename, in the
        // order a finished download follows.
        QVERIFY2(sealCachedImage(part, image, sha, &error), qPrintable(error));
        QVERIFY(QFile::rename(part, image));
        QVERIFY(sealHolds(image, sha));
        QTest::qWait(10); // a later modification time
        if (change == "write")
            QVERIFY(writeFile(image, QByteArray(4096, 'j')));
        else if (change == "cut")
            QVERIFY(QFile::resize(image, 4095));
        else if (change == "replace")
            QVERIFY(QFile::copy(image, part) && QFile::remove(image) && QFile::rename(part, image));
        else if (change == "unseal")
            QVERIFY(QFile::remove(image + ".seal"));
        // Only the "digest" row asks about another digest; every row except "untouched" expects
        // the seal to fail.
        QCOMPARE(sealHolds(image, change == "digest" ? QString(64, 'f') : sha), holds);
        // Empties the cache between rows, so each row seals a fresh image.
        QVERIFY(emptyImageCache());
    }

    // The cache keeps the two images used last with their seals and what another installer
    // holds (its part, lock and validator); an image without a seal and what else lies there goes.
    void keepsTheTwoLatestImages()
    {
        const QString cache = Installation::imageCache();
        QVERIFY(QDir().mkpath(cache));
        QStringList images;
        for (const char digit : {'1', '2', '3'}) {
            images << cache + "/" + QString(64, QLatin1Char(digit));
            QVERIFY(writeFile(images.last(), "image"));
            QVERIFY(sealCachedImage(images.last(), images.last(), QString(64, QLatin1Char(digit))));
            // The waits give the three images distinct times, from oldest (1) to newest (3).
            QTest::qWait(20);
        }
        // Image 1 becomes the most recently used, which leaves 2 as the one used longest ago.
        markUsed(images.at(0));
        QVERIFY(writeFile(cache + "/" + QString(64, '4'), "an image without a seal"));
        QVERIFY(writeFile(cache + "/" + QString(64, '5') + ".part", "a part left"));
        QVERIFY(writeFile(cache + "/" + QString(64, '5') + ".part.validator", "\"its ETag\""));
        const QString running = cache + "/" + QString(64, '6') + ".part";
        QVERIFY(writeFile(running, "another installer's part"));
        QVERIFY(writeFile(running + ".validator", "\"its ETag\""));
        QLockFile lock(lockOf(running));
        QVERIFY(lock.tryLock(0));

        // Traced: the sealed images rank 1, 3, 2 by use, so 1 and 3 stay with their seals; 4 has
        // no seal, and 5's part and validator have no lock, so all of them go; 6's part, lock and
        // validator stay while the lock is held.
        pruneImageCache({});
        QStringList expected{QString(64, '1'),
                             QString(64, '1') + ".seal",
                             QString(64, '3'),
                             QString(64, '3') + ".seal",
                             QFileInfo(running).fileName(),
                             QFileInfo(lockOf(running)).fileName(),
                             QFileInfo(running).fileName() + ".validator"};
        expected.sort();
        // Only files are compared here: the lock taken for 6 is still held.
        QCOMPARE(QDir(cache).entryList(QDir::Files | QDir::Hidden), expected);
        // Released first, or emptyImageCache would leave 6's files behind, as
        // downloadOfAnotherInstallerStays shows.
        lock.unlock();
        QVERIFY(emptyImageCache());
    }
};

QTEST_GUILESS_MAIN(TestImageCache)
#include "tst_imagecache.moc"
