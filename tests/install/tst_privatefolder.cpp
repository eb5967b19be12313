// SPDX-License-Identifier: GPL-3.0-or-later
#include "installation.h"
#include "keptversionlist.h"
#include "privatefolder.h"
#include "testfiles.h"

#include <QCryptographicHash>
#include <QDir>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QByteArray listBody = R"({"schema": 1, "versions": [{"title": "Tobra 1.2", "image": "t-1.2.img"}]})";

// The file in which the list from url is kept, as a link planted ahead of it has to be named.
QString keptFileName(const QUrl &url)
{
    return QString::fromLatin1(
               QCryptographicHash::hash(url.toEncoded(), QCryptographicHash::Sha256).toHex().left(32)) +
           ".json";
}

// Runs the process as the user (effective ids only) while it lives.
class AsUser
{
public:
    explicit AsUser(const passwd *user)
    {
        acting = ::setegid(user->pw_gid) == 0 && ::seteuid(user->pw_uid) == 0;
    }
    ~AsUser()
    {
        if (::seteuid(0) != 0 || ::setegid(0) != 0)
            qFatal("cannot become root again");
    }
    Q_DISABLE_COPY(AsUser)
    bool acting = false;
};

} // namespace

// Where root and a user keep their cache and working folders, and opening them so that nobody
// else can put anything in their place. Run as root: a user's folders are those of the user nobody.
class TestPrivateFolder : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir scratch;
    const passwd *nobody = nullptr;

    static QString rootsHome() { return QString::fromLocal8Bit(::getpwuid(0)->pw_dir); }
    static QString rootsCache() { return rootsHome() + "/.cache"; }

    bool giveToNobody(const QString &path) const
    {
        return ::chown(QFile::encodeName(path).constData(), nobody->pw_uid, nobody->pw_gid) == 0;
    }

    // A user's home as sudo -E leaves it in the environment, and a file only root may read.
    QString usersHome(const QString &name) const
    {
        const QString home = scratch.filePath(name);
        if (!QDir().mkpath(home + "/.cache/Drellwerk/TobraInstaller/lists") ||
            !QDir().mkpath(home + "/.config/Drellwerk"))
            return QString();
        for (const QString &folder :
             QStringList{"", "/.cache", "/.cache/Drellwerk", "/.cache/Drellwerk/TobraInstaller",
                         "/.cache/Drellwerk/TobraInstaller/lists", "/.config", "/.config/Drellwerk"})
            if (!giveToNobody(home + folder))
                return QString();
        return home;
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (::geteuid() != 0)
            QSKIP("needs root");
        nobody = ::getpwnam("nobody");
        if (!nobody)
            QSKIP("needs the user nobody");
        QVERIFY(scratch.isValid());
        QVERIFY(QFile::setPermissions(scratch.path(), QFileDevice::Permissions(0x7755))); // nobody may enter
        QCoreApplication::setOrganizationName("Drellwerk");
        QCoreApplication::setApplicationName("TobraInstaller");
    }

    // sudo -E keeps the user's HOME and XDG_CACHE_HOME: root's folders are root's own all the
    // same. Only a cache folder that nobody but root can change is taken from the environment.
    void rootsFoldersAreRootsOwn_data()
    {
        QTest::addColumn<QString>("setUp");
        QTest::addColumn<bool>("fromEnvironment");
        QTest::newRow("user's home and cache") << "user" << false;
        QTest::newRow("user's home, no XDG_CACHE_HOME") << "home only" << false;
        QTest::newRow("cache below a folder open to all") << "open" << false;
        QTest::newRow("cache below /tmp, root's") << "root" << true;
    }

    void rootsFoldersAreRootsOwn()
    {
        QFETCH(QString, setUp);
        QFETCH(bool, fromEnvironment);
        const QString user = scratch.filePath("home");
        QVERIFY(QDir().mkpath(user + "/.cache"));
        QVERIFY(giveToNobody(user) && giveToNobody(user + "/.cache"));
        const QString open = scratch.filePath("open");
        QVERIFY(QDir().mkpath(open));
        QVERIFY(QFile::setPermissions(open, QFileDevice::Permissions(0x7777)));
        qputenv("HOME", QFile::encodeName(user));
        QString chosen = user + "/.cache";
        if (setUp == "open")
            chosen = open + "/cache";
        else if (setUp == "root")
            chosen = scratch.filePath("cache");
        if (setUp == "home only")
            qunsetenv("XDG_CACHE_HOME");
        else
            qputenv("XDG_CACHE_HOME", QFile::encodeName(chosen));

        const QString expected = (fromEnvironment ? chosen : rootsCache()) + "/Drellwerk/TobraInstaller";
        QCOMPARE(cacheLocation(), expected);
        QCOMPARE(Installation::imageCache(), expected + "/images");
        QCOMPARE(Installation::workingRoot(), expected + "/work");
    }

    // The folder is made private through its descriptor; a link anywhere on the way is not
    // followed, and its target keeps its mode.
    void opensWithoutFollowingLinks()
    {
        const QString base = scratch.filePath("walk");
        const QString target = scratch.filePath("target");
        QVERIFY(QDir().mkpath(base) && QDir().mkpath(target));
        QVERIFY(QFile::setPermissions(target, QFileDevice::Permissions(0x7755)));

        QString error;
        const int fd = openPrivateFolder(base + "/made/images", FolderUse::Create, &error);
        QVERIFY2(fd >= 0, qPrintable(error));
        ::close(fd);
        struct stat status;
        QVERIFY(::stat(QFile::encodeName(base + "/made/images").constData(), &status) == 0);
        QCOMPARE(status.st_mode & 07777, mode_t(0700));

        for (const QString &link : {base + "/linked", base + "/made/images/inner"})
            QVERIFY(QFile::link(target, link));
        for (const QString &path : {base + "/linked", base + "/linked/images", base + "/made/images/inner"}) {
            error.clear();
            QCOMPARE(openPrivateFolder(path, FolderUse::Create, &error), -1);
            const QString link = path.endsWith("/images") ? QFileInfo(path).path() : path;
            QCOMPARE(error,
                     "Der Ordner " + link +
                         " kann nicht sicher benutzt werden: Dort steht eine Verknüpfung oder kein Ordner.");
        }
        QCOMPARE(QFileInfo(target).permissions(), QFileDevice::Permissions(0x7755));
        QCOMPARE(QDir(target).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    }

    // A folder others can change, or one of a user, is refused on the way; a missing one is no
    // error when only an existing one is wanted.
    void refusesFoldersOthersCanChange()
    {
        const QString open = scratch.filePath("open-to-all");
        const QString users = scratch.filePath("users");
        QVERIFY(QDir().mkpath(open) && QDir().mkpath(users));
        QVERIFY(QFile::setPermissions(open, QFileDevice::Permissions(0x7777)));
        QVERIFY(giveToNobody(users));

        QString error;
        QCOMPARE(openPrivateFolder(open + "/cache", FolderUse::Create, &error), -1);
        QCOMPARE(error,
                 "Der Ordner " + open +
                     " kann nicht sicher benutzt werden: Er gehört nicht root oder andere dürfen darin "
                     "schreiben.");
        QCOMPARE(openPrivateFolder(users, FolderUse::Create, &error), -1);
        QCOMPARE(error, "Der Ordner " + users +
                            " kann nicht sicher benutzt werden: Er gehört nicht root oder andere dürfen "
                            "darin schreiben.");
        QVERIFY(!QFileInfo::exists(open + "/cache"));

        error = "untouched";
        QCOMPARE(openPrivateFolder(scratch.filePath("missing/images"), FolderUse::Existing, &error), -1);
        QCOMPARE(error, QString("untouched"));
        QVERIFY(!QFileInfo::exists(scratch.filePath("missing")));
    }

    // Root started with a user's environment keeps its version list and its settings in its own
    // folders: a link the user planted where the user's would go leads nowhere, and the user's
    // settings are not read.
    void rootKeepsItsOwnFiles()
    {
        const QString home = usersHome("sudo-home");
        QVERIFY(!home.isEmpty());
        const QString rootOnly = scratch.filePath("root-only");
        QVERIFY(writeFile(rootOnly, "secret"));
        QVERIFY(QFile::setPermissions(rootOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        const QUrl url(QString("https://lists.example.org/%1/tobra.json").arg(::getpid()));
        const QString usersLists = home + "/.cache/Drellwerk/TobraInstaller/lists";
        QVERIFY(QFile::link(rootOnly, usersLists + "/" + keptFileName(url)));
        QVERIFY(writeFile(home + "/.config/Drellwerk/TobraInstaller.conf",
                          "[General]\nromPath=" + QFile::encodeName(rootOnly) + "\n"));
        qputenv("HOME", QFile::encodeName(home));
        qunsetenv("XDG_CACHE_HOME");
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(home + "/.config"));

        QString error;
        QVERIFY2(keepVersionList(url, listBody, &error), qPrintable(error));
        const QString rootsKept = rootsCache() + "/Drellwerk/TobraInstaller/lists/" + keptFileName(url);
        const QByteArray kept = readFile(rootsKept);
        QVERIFY(QFile::remove(rootsKept));
        QCOMPARE(kept, listBody);
        QCOMPARE(readFile(rootOnly), QByteArray("secret"));

        useOwnSettings();
        const QSettings settings;
        QCOMPARE(settings.fileName(), rootsHome() + "/.config/Drellwerk/TobraInstaller.conf");
        QVERIFY(settings.value("romPath").toString() != rootOnly);
    }

    // In a folder only its owner can change, the list replaces a link put in its place and leaves
    // what the link points to alone; a link is not read as the kept list either.
    void keptListReplacesLinks()
    {
        const QString cache = scratch.filePath("roots-cache");
        qputenv("XDG_CACHE_HOME", QFile::encodeName(cache));
        const QString lists = cache + "/Drellwerk/TobraInstaller/lists";
        QVERIFY(QDir().mkpath(lists));
        const QString other = scratch.filePath("other.json");
        QVERIFY(writeFile(other, listBody));
        const QUrl url("https://lists.example.org/tobra.json");
        QVERIFY(QFile::link(other, lists + "/" + keptFileName(url)));
        KeptVersionList kept;
        QVERIFY(!keptVersionList(url, &kept));

        QVERIFY(keepVersionList(url, "{}"));
        QCOMPARE(readFile(other), listBody);
        QVERIFY(!QFileInfo(lists + "/" + keptFileName(url)).isSymLink());
        QCOMPARE(readFile(lists + "/" + keptFileName(url)), QByteArray("{}"));
        QCOMPARE(QDir(lists).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size(), 1);
    }

    // A user's cache whose folders another user made, or which others may write in, is refused
    // with a text naming the folder; nothing is written through a link put there. Run as nobody,
    // with root as the other user.
    void usersCacheMadeByAnother_data()
    {
        QTest::addColumn<QString>("made");        // the folder of the cache the other user made
        QTest::addColumn<QString>("refusedPath"); // relative to the cache root, "" for none
        QTest::newRow("cache root") << ""
                                    << "";
        QTest::newRow("installer's folder") << "/Drellwerk"
                                            << "/Drellwerk";
        QTest::newRow("open to all") << "open"
                                     << "";
        QTest::newRow("all the user's own") << "none"
                                            << "none";
    }

    void usersCacheMadeByAnother()
    {
        QFETCH(QString, made);
        QFETCH(QString, refusedPath);
        // A folder in which everybody may make folders, as /tmp.
        const QString shared =
            scratch.filePath(QString("shared-%1").arg(QTest::currentDataTag()).replace(' ', '-'));
        QVERIFY(QDir().mkpath(shared));
        QVERIFY(QFile::setPermissions(shared, QFileDevice::Permissions(0x7777)));
        QVERIFY(::chmod(QFile::encodeName(shared).constData(), 01777) == 0);
        const QString cache = shared + "/users-cache";
        const QString lists = cache + "/Drellwerk/TobraInstaller/lists";
        QVERIFY(QDir().mkpath(lists));
        for (const QString &folder :
             QStringList{"", "/Drellwerk", "/Drellwerk/TobraInstaller", "/Drellwerk/TobraInstaller/lists"})
            if (folder != made)
                QVERIFY(giveToNobody(cache + folder));
        if (made == "open")
            QVERIFY(QFile::setPermissions(cache, QFileDevice::Permissions(0x7777)));
        const QString usersOwn = shared + "/users-own";
        QVERIFY(writeFile(usersOwn, "own") && giveToNobody(usersOwn));
        const QUrl url("https://lists.example.org/tobra.json");
        QVERIFY(QFile::link(usersOwn, lists + "/" + keptFileName(url)));
        qputenv("XDG_CACHE_HOME", QFile::encodeName(cache));

        QString error;
        bool kept = false;
        int folder = -1;
        {
            AsUser user(nobody);
            QVERIFY(user.acting);
            QCOMPARE(cacheLocation(), cache + "/Drellwerk/TobraInstaller");
            kept = keepVersionList(url, listBody);
            folder = openPrivateFolder(Installation::imageCache(), FolderUse::Create, &error);
        }
        if (folder >= 0)
            ::close(folder);
        QCOMPARE(readFile(usersOwn), QByteArray("own"));
        if (refusedPath == "none") {
            QVERIFY2(folder >= 0 && kept, qPrintable(error));
            return;
        }
        QCOMPARE(folder, -1);
        QVERIFY(!kept);
        QCOMPARE(error, "Der Ordner " + cache + refusedPath +
                            " kann nicht sicher benutzt werden: Er gehört nicht " +
                            QString::fromLocal8Bit(nobody->pw_name) + " oder andere dürfen darin schreiben.");
    }

    // Links, pipes and sockets go as themselves; files and folders stay, and so does what a link
    // points to.
    void removesOddEntries()
    {
        const QString folder = scratch.filePath("odd");
        QVERIFY(QDir().mkpath(folder + "/sub"));
        QVERIFY(writeFile(folder + "/image", "image"));
        QVERIFY(writeFile(scratch.filePath("pointed-at"), "keep"));
        QVERIFY(QFile::link(scratch.filePath("pointed-at"), folder + "/image.part"));
        QVERIFY(QFile::link(scratch.filePath("gone"), folder + "/dangling"));
        QVERIFY(::mkfifo(QFile::encodeName(folder + "/fifo").constData(), 0600) == 0);

        const int fd = openPrivateFolder(folder, FolderUse::Existing);
        QVERIFY(fd >= 0);
        removeOddEntries(fd);
        ::close(fd);
        QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot),
                 (QStringList{"image", "sub"}));
        QCOMPARE(readFile(scratch.filePath("pointed-at")), QByteArray("keep"));
    }
};

QTEST_GUILESS_MAIN(TestPrivateFolder)
#include "tst_privatefolder.moc"
