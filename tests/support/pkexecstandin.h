// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Test fixture: an ordinary user's view of the write helper. As root, it runs a command as the
// user nobody, with a stand-in for pkexec first on PATH that can start its command as root through
// a set-user-ID copy of setpriv, as pkexec itself does: a helper that user may not kill.
//
//   PkexecStandIn standIn(tempDir.path());
//   if (!standIn.error().isEmpty()) QSKIP(qPrintable(standIn.error()));
//   environment.insert("PATH", standIn.folder() + ":" + path);
//   environment.insert("TOBRA_TEST_PKEXEC", "root");   // see the script below for the modes
//   environment.insert("TOBRA_TEST_ROOT_LAUNCHER", standIn.rootLauncher());
//   process.start(standIn.asNobodyProgram(), standIn.asNobody({program, arguments...}));
//
// The folder must let nobody in; rootLauncher() needs one that honours set-user-ID (not nosuid).

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

class PkexecStandIn
{
public:
    explicit PkexecStandIn(const QString &folder) : base(folder) { makeScript(); }

    // Empty while the script is there (the rest is asked for by the methods below).
    QString error() const { return failure; }
    // The folder holding "pkexec", for the front of PATH.
    QString folder() const { return base + "/standin"; }
    QString rootLauncher() const { return base + "/launcher/setpriv"; }

    // setpriv and its arguments before the command that run it as nobody; empty with *missing set
    // where the machine lacks the user or setpriv.
    QStringList nobodyArguments(QString *missing) const
    {
        const passwd *nobody = ::getpwnam("nobody");
        if (!nobody || setpriv().isEmpty()) {
            *missing = "needs the user nobody and setpriv (util-linux)";
            return {};
        }
        return {setpriv(), QString("--reuid=%1").arg(nobody->pw_uid),
                QString("--regid=%1").arg(nobody->pw_gid), "--clear-groups"};
    }

    // Makes the set-user-ID launcher: false where the folder does not honour set-user-ID.
    bool makeRootLauncher() const
    {
        QString missing;
        QStringList asNobody = nobodyArguments(&missing);
        if (asNobody.isEmpty())
            return false;
        QFile::remove(rootLauncher());
        if (!QDir().mkpath(base + "/launcher") || !QFile::copy(setpriv(), rootLauncher()) ||
            ::chmod(QFile::encodeName(rootLauncher()).constData(), 04755) != 0)
            return false;
        QProcess idAsRoot;
        const QString program = asNobody.takeFirst();
        idAsRoot.start(program, asNobody + QStringList{rootLauncher(), "--reuid=0", "--", "id", "-u"});
        return idAsRoot.waitForFinished() && idAsRoot.readAllStandardOutput() == "0\n";
    }

private:
    static QString setpriv() { return QStandardPaths::findExecutable("setpriv", {"/usr/bin", "/bin"}); }

    void makeScript()
    {
        QFile script(folder() + "/pkexec");
        if (!QDir().mkpath(folder()) || !script.open(QIODevice::WriteOnly) || script.write(text) < 0) {
            failure = "cannot write " + script.fileName();
            return;
        }
        script.close();
        script.setPermissions(script.permissions() | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther);
    }

    // Records its command line in TOBRA_TEST_PKEXEC_LOG (if set), then behaves as
    // TOBRA_TEST_PKEXEC says: "hang" waits for the password forever, "exit<code>" gives up with that
    // code, "root" runs the command as root through TOBRA_TEST_ROOT_LAUNCHER, anything else runs it
    // as it is.
    static constexpr char text[] = R"(#!/bin/sh
[ -n "$TOBRA_TEST_PKEXEC_LOG" ] && printf '%s\n' "$@" > "$TOBRA_TEST_PKEXEC_LOG"
case "$TOBRA_TEST_PKEXEC" in
    hang) exec sleep 1000 ;;
    exit*) exit "${TOBRA_TEST_PKEXEC#exit}" ;;
    root) exec "$TOBRA_TEST_ROOT_LAUNCHER" --reuid=0 --regid=0 --clear-groups -- "$@" ;;
esac
exec "$@"
)";

    QString base;
    QString failure;
};
