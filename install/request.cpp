// SPDX-License-Identifier: GPL-3.0-or-later
// The checks of a request that need no running installation.
#include "germannumber.h"
#include "imagestream.h"
#include "installation.h"

#include <QFileInfo>
#include <algorithm>

// Runs its checks in a fixed order (no path, a folder, no regular file, an empty file, more than
// maxRomBytes) and returns the German text of the first that fails; noun names the kind of ROM in
// that text. An empty result means the file passes.
QString romRefusal(const QString &path, const QString &noun)
{
    if (path.isEmpty())
        return QStringLiteral("Es ist keine %1 ausgewählt.").arg(noun);
    const QFileInfo info(path);
    if (info.isDir())
        return QStringLiteral("„%1“ ist ein Ordner, keine %2.").arg(path, noun);
    if (!info.isFile())
        return QStringLiteral("Die %1 „%2“ wurde nicht gefunden.").arg(noun, path);
    // A file of zero bytes ends here, before the upper bound is looked at.
    if (info.size() < 1)
        return QStringLiteral("Die %1 „%2“ ist leer.").arg(noun, path);
    if (info.size() > maxRomBytes)
        return QStringLiteral("Die %1 „%2“ ist größer als 8 MiB.").arg(noun, path);
    return QString();
}

// Checks the image source first (a local file or a chosen version), then the ROM, then the
// extension ROM only when useExt is set, then the cards, and returns only the first refusal. Empty
// means the request may start.
QString refusalOf(const InstallRequest &request)
{
    if (request.isLocal()) {
        if (request.localImage.isEmpty())
            return QStringLiteral("Es ist keine lokale Image-Datei ausgewählt.");
        // A path that names a folder fails here as well, since isFile() is false for it.
        if (!QFileInfo(request.localImage).isFile())
            return QStringLiteral("Die lokale Image-Datei „%1“ wurde nicht gefunden.")
                .arg(request.localImage);
    } else if (request.version.image.isEmpty()) {
        return QStringLiteral("Es ist keine Version ausgewählt. Bitte „Neu laden“ klicken oder eine lokale "
                              "Image-Datei verwenden.");
    }
    // The extension ROM is looked at only when the main ROM passed, so at most one ROM text is
    // returned.
    QString refusal = romRefusal(request.romFile, QStringLiteral("ROM-Datei"));
    if (refusal.isEmpty() && request.useExt)
        refusal = romRefusal(request.extFile, QStringLiteral("Erweiterungs-ROM-Datei"));
    if (!refusal.isEmpty())
        return refusal;
    // The same text serves for an empty target list and for a target without a device path.
    const QString noCard = QStringLiteral("Es ist keine Speicherkarte ausgewählt.");
    if (request.targets.isEmpty())
        return noCard;
    if (request.targets.size() > ImageStream::maxCards)
        return QStringLiteral(
                   "Es sind %1 Speicherkarten ausgewählt; auf einmal lassen sich höchstens %2 beschreiben.")
            .arg(request.targets.size())
            .arg(ImageStream::maxCards);
    QStringList paths;
    // Duplicates are found by device path; with targets A, B, A the third one is refused and A is
    // named.
    for (const DriveInfo &target : request.targets) {
        if (target.path.isEmpty())
            return noCard;
        if (paths.contains(target.path))
            return QStringLiteral("Die Speicherkarte %1 ist mehrfach ausgewählt.").arg(target.path);
        paths << target.path;
    }
    return QString();
}

// Linear search by path. When no drive matches, a default DriveInfo comes back, and callers test
// its empty path to tell that the card is gone.
DriveInfo freshDrive(const QList<DriveInfo> &fresh, const QString &path)
{
    for (const DriveInfo &drive : fresh) {
        if (drive.path == path)
            return drive;
    }
    return DriveInfo();
}

// Compares a chosen card with a fresh listing. A missing path means the card was taken out; a
// different identity() under the same path means another card now sits there, and the new card's
// label is named.
QString targetRefusal(const DriveInfo &chosen, const QList<DriveInfo> &fresh)
{
    const DriveInfo now = freshDrive(fresh, chosen.path);
    if (now.path.isEmpty())
        return QStringLiteral("Die gewählte Speicherkarte %1 ist nicht mehr vorhanden. Bitte die Karte "
                              "einstecken, auf „Aktualisieren“ klicken und die Auswahl prüfen.")
            .arg(chosen.path);
    if (now.identity() != chosen.identity())
        return QStringLiteral("Unter %1 ist inzwischen eine andere Karte (%2). Bitte auf „Aktualisieren“ "
                              "klicken und die Auswahl prüfen.")
            .arg(chosen.path, now.label);
    return QString();
}

// Returns the first refusal in the order of the chosen list; empty when every card is still the
// one chosen.
QString targetRefusal(const QList<DriveInfo> &chosen, const QList<DriveInfo> &fresh)
{
    for (const DriveInfo &drive : chosen) {
        const QString refusal = targetRefusal(drive, fresh);
        if (!refusal.isEmpty())
            return refusal;
    }
    return QString();
}

// Treats base as a folder: a trailing slash is added so that resolving keeps its last segment. For
// a base path "/tobra", "a.img" resolves to "/tobra/a.img" rather than "/a.img". An absolute
// entry.image replaces the base entirely.
QUrl imageUrl(const QUrl &base, const VersionEntry &entry)
{
    QUrl folder = base;
    // Decoded out and set back in decoded mode, so escapes already in the path are not encoded a
    // second time.
    QString path = folder.path(QUrl::FullyDecoded);
    if (!path.endsWith(QLatin1Char('/')))
        path += QLatin1Char('/');
    folder.setPath(path, QUrl::DecodedMode);
    // Tolerant mode lets an entry name with spaces or similar characters still parse.
    return folder.resolved(QUrl(entry.image, QUrl::TolerantMode));
}

// More than 256 000 000 000 bytes, that is 256 decimal GB, counts as large.
bool isLargeDrive(const DriveInfo &drive)
{
    return drive.sizeBytes > 256000000000;
}

// A large drive gets the stronger warning, with its size in whole decimal GB; for example, 500 107
// 862 016 bytes is shown as 500.
QString eraseQuestion(const DriveInfo &drive)
{
    if (isLargeDrive(drive))
        return QStringLiteral(
                   "ACHTUNG: Dieses Laufwerk ist mit %1 GB sehr groß für eine Speicherkarte. Es könnte "
                   "eine externe Festplatte mit wichtigen Daten sein.\n\n%2\n\nAlle Daten darauf werden "
                   "unwiderruflich gelöscht. Wirklich fortfahren?")
            .arg(germanNumber(double(drive.sizeBytes) / 1e9, 0), drive.label);
    return QStringLiteral("Alle Daten auf dieser Karte werden unwiderruflich gelöscht:\n\n%1\n\nFortfahren?")
        .arg(drive.label);
}

// One drive gets the single-drive question. Several get one bullet each, with the large-drive
// warning on the bullet of each large one.
QString eraseQuestion(const QList<DriveInfo> &drives)
{
    if (drives.size() == 1)
        return eraseQuestion(drives.constFirst());
    QStringList lines;
    for (const DriveInfo &drive : drives)
        lines << (isLargeDrive(drive)
                      ? QStringLiteral("• %1 – ACHTUNG: mit %2 GB sehr groß für eine Speicherkarte, "
                                       "vielleicht eine externe Festplatte mit wichtigen Daten")
                            .arg(drive.label, germanNumber(double(drive.sizeBytes) / 1e9, 0))
                      : QStringLiteral("• %1").arg(drive.label));
    // A single large drive is enough to turn the closing question into the stronger "Wirklich
    // fortfahren?".
    const bool large = std::any_of(drives.cbegin(), drives.cend(), isLargeDrive);
    return QStringLiteral("Alle Daten auf diesen %1 Laufwerken werden unwiderruflich gelöscht:\n\n%2\n\n%3")
        .arg(QString::number(drives.size()), lines.join(QLatin1Char('\n')),
             large ? QStringLiteral("Wirklich fortfahren?") : QStringLiteral("Fortfahren?"));
}

// The extent is appended in parentheses just after "geprüft"; an empty extent adds nothing.
QString finishedText(const QString &extent)
{
    return QStringLiteral(
               "Fertig! Die Karte wurde geschrieben und geprüft%1.\nSie kann jetzt entfernt und in "
               "den Raspberry Pi gesteckt werden.")
        .arg(extentNote(extent));
}

// Returns an empty string for an empty extent, otherwise the extent with a leading space and
// parentheses, so it can follow a word directly.
QString extentNote(const QString &extent)
{
    return extent.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(extent);
}

// count.php replaces the last path segment of the configuration URL; a configuration at
// ".../tobra/versions.json" gives ".../tobra/count.php".
QUrl counterUrlFor(const QUrl &configUrl)
{
    const QUrl url = configUrl.resolved(QUrl(QStringLiteral("count.php")));
    // Any scheme other than http or https, such as a local file, yields an empty URL.
    if (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https"))
        return QUrl();
    return url;
}
