// SPDX-License-Identifier: GPL-3.0-or-later
#include "versionlist.h"

#include "fail.h"
#include "plaintext.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QRegularExpression>
#include <cmath>
#include <limits>

namespace {

// Only schema 1 is accepted. An absent or unreadable schema (read as 0) and any newer one are
// refused.
constexpr qint32 supportedSchema = 1;

// Absent, null or non-string values read as the empty string.
QString readText(const QJsonObject &object, const char *key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    // Values are trimmed, so text of spaces alone also reads as empty.
    return value.isString() ? value.toString().trimmed() : QString();
}

// Anything but a whole number in the 32-bit range reads as 0, which means "no schema".
qint32 readSchema(const QJsonObject &document)
{
    const QJsonValue value = document.value(QLatin1String("schema"));
    if (!value.isDouble())
        return 0;
    const double number = value.toDouble();
    // trunc rejects fractions such as 1.5. A whole number beyond 32 bits, such as 3e9, also yields
    // 0, so checkSchema reports it as a missing schema rather than a newer one.
    const bool whole = std::trunc(number) == number;
    const bool inRange =
        number >= std::numeric_limits<qint32>::min() && number <= std::numeric_limits<qint32>::max();
    return whole && inRange ? static_cast<qint32>(number) : 0;
}

bool isValidChecksum(const QString &sha256)
{
    static const QRegularExpression pattern(QStringLiteral("\\A[0-9a-f]{64}\\z"));
    // The anchors require the whole text to match. readEntry lower-cases sha256 first, so
    // upper-case digits from the list are accepted.
    return pattern.match(sha256).hasMatch();
}

// An optional size: absent or null reads as 0 (not given); anything but a whole number of bytes
// from 1 to 2^53 (what a JSON number holds exactly) is refused.
bool readSize(const QJsonObject &object, const char *key, qint64 *size)
{
    const QJsonValue value = object.value(QLatin1String(key));
    if (value.isUndefined() || value.isNull()) {
        *size = 0;
        return true;
    }
    // 2^53. Above this, a double no longer holds every whole number exactly.
    constexpr double largestExact = 9007199254740992.0;
    const double number = value.toDouble(-1);
    // A string such as "5" is refused by isDouble; 0 and negatives fail the lower bound.
    if (!value.isDouble() || std::trunc(number) != number || number < 1 || number > largestExact)
        return false;
    *size = static_cast<qint64>(number);
    return true;
}

// The optional day of a version, "2025-03-14": absent or null reads as no date; anything else but
// a valid day in that form is refused.
bool readDate(const QJsonObject &object, QDate *date)
{
    const QJsonValue value = object.value(QLatin1String("date"));
    if (value.isUndefined() || value.isNull()) {
        *date = QDate();
        return true;
    }
    static const QRegularExpression pattern(QStringLiteral("\\A\\d{4}-\\d{2}-\\d{2}\\z"));
    const QString text = value.toString().trimmed();
    *date = QDate::fromString(text, Qt::ISODate);
    return pattern.match(text).hasMatch() && date->isValid();
}

// Reads and checks entry number (counted from 1); the first fault ends the parse.
bool readEntry(const QJsonValue &value, int number, VersionEntry *entry, QString *error)
{
    const QString n = QString::number(number);
    if (!value.isObject())
        return fail(error, QStringLiteral("Eintrag %1 in der tobra.json ist ungültig").arg(n));
    const QJsonObject object = value.toObject();
    // Texts that are shown lose what would steer a terminal or reorder a line; the image name is
    // checked as it stands.
    entry->title = withoutControls(readText(object, "title")).trimmed();
    // The image name is left raw so that isValidImageName refuses it outright instead of a cleaned
    // form passing.
    entry->image = readText(object, "image");
    entry->kickstart = withoutControls(readText(object, "kickstart")).trimmed();
    entry->sha256 = readText(object, "sha256").toLower();
    entry->description = withoutControls(readText(object, "description")).trimmed();
    if (entry->title.isEmpty())
        return fail(error, QStringLiteral("Eintrag %1: Titel fehlt").arg(n));
    if (!isValidImageName(entry->image))
        return fail(error, QStringLiteral("Eintrag %1 (%2): ungültiger Image-Name").arg(n, entry->title));
    // The checksum is optional; only a non-empty value must be 64 hex digits.
    if (!entry->sha256.isEmpty() && !isValidChecksum(entry->sha256))
        return fail(error,
                    QStringLiteral("Eintrag %1 (%2): ungültige SHA-256-Prüfsumme").arg(n, entry->title));
    if (!readSize(object, "image_size", &entry->imageSize))
        return fail(error, QStringLiteral("Eintrag %1 (%2): ungültige Image-Größe").arg(n, entry->title));
    // The JSON key "size" fills downloadSize, while "image_size" fills imageSize.
    if (!readSize(object, "size", &entry->downloadSize))
        return fail(error, QStringLiteral("Eintrag %1 (%2): ungültige Download-Größe").arg(n, entry->title));
    if (!readDate(object, &entry->date))
        return fail(error, QStringLiteral("Eintrag %1 (%2): ungültiges Datum").arg(n, entry->title));
    return true;
}

bool readEntries(const QJsonArray &array, QList<VersionEntry> *entries, QString *error)
{
    for (int i = 0; i < array.size(); ++i) {
        VersionEntry entry;
        // Messages number entries from 1, and the first bad entry stops the loop.
        if (!readEntry(array.at(i), i + 1, &entry, error))
            return false;
        entries->append(entry);
    }
    // An empty "versions" array is refused like a faulty one.
    if (entries->isEmpty())
        return fail(error, QStringLiteral("Die tobra.json enthält noch keine Versionen"));
    return true;
}

bool checkSchema(qint32 schema, QString *error)
{
    // Schema 0, which readSchema returns for absent or unreadable values, and any negative number
    // are both reported as missing.
    if (schema < supportedSchema)
        return fail(error, QStringLiteral("In der tobra.json fehlt die Schema-Version"));
    if (schema > supportedSchema)
        return fail(error,
                    QStringLiteral("Die tobra.json braucht eine neuere Version des Installers (Schema %1)")
                        .arg(QString::number(schema)));
    return true;
}

} // namespace

bool isValidImageName(const QString &name)
{
    // One to 128 characters in all: a letter or digit, then up to 127 more from the set.
    static const QRegularExpression pattern(QStringLiteral("\\A[A-Za-z0-9][A-Za-z0-9._-]{0,127}\\z"));
    return pattern.match(name).hasMatch();
}

bool parseVersionList(const QByteArray &bytes, VersionList *list, QString *error)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        return fail(error,
                    QStringLiteral("tobra.json ist kein gültiges JSON: %1").arg(parseError.errorString()));
    // Valid JSON whose top level is an array or a scalar is refused.
    if (!document.isObject())
        return fail(error, QStringLiteral("tobra.json hat ein unerwartetes Format"));
    const QJsonObject top = document.object();
    if (!checkSchema(readSchema(top), error))
        return false;
    const QJsonValue versions = top.value(QLatin1String("versions"));
    if (!versions.isArray())
        return fail(error, QStringLiteral("In der tobra.json fehlt die Liste \"versions\""));
    // Built separately so that *list changes only after every check has passed.
    VersionList parsed;
    if (!readEntries(versions.toArray(), &parsed.versions, error))
        return false;
    parsed.schema = supportedSchema;
    // list may be null when the caller only wants the check.
    if (list)
        *list = parsed;
    return true;
}
