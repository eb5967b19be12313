// SPDX-License-Identifier: GPL-3.0-or-later
#include "plaintext.h"
#include "versionlist.h"

#include <QTest>

// Registers VersionEntry with Qt's meta-type system so QTest can keep QList<VersionEntry> in a
// data column and QCOMPARE can show it.
Q_DECLARE_METATYPE(VersionEntry)

namespace {

// A SHA-256 digest written as 64 lowercase hex digits; the rows derive faulty checksums from it by
// upper-casing, cutting or extending it.
const QByteArray sha = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The raw text is inserted as the value of "versions" in a schema-1 object without any check, so
// rows can pass "{}", "null" or a string as well as an array.
QByteArray withVersions(const QByteArray &versions)
{
    return R"({"schema": 1, "versions": )" + versions + "}";
}

// Only the schema text varies; the single entry is valid, so any rejection in these rows comes
// from the schema value.
QByteArray withSchema(const QByteArray &schema)
{
    return R"({"schema": )" + schema + R"(, "versions": [{"title": "T", "image": "t.img"}]})";
}

// A document whose only fault (if any) is in its single entry.
QByteArray withEntry(const QByteArray &entry)
{
    // The entry becomes the only array element, so every message about it names "Eintrag 1".
    return withVersions("[" + entry + "]");
}

} // namespace

// Each test slot takes its rows from the _data slot of the same name, which QTest runs first, and
// fetches the columns by name.
class TestVersionList : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void parsesDocument_data();
    void parsesDocument();
    void imageNames_data();
    void imageNames();
    void plainTexts_data();
    void plainTexts();
};

// An empty error means parseVersionList must succeed and yield exactly the listed entries;
// otherwise the error is the exact message expected and the entry list is empty.
void TestVersionList::parsesDocument_data()
{
    QTest::addColumn<QByteArray>("document");
    QTest::addColumn<QString>("error");                // empty: the document is accepted
    QTest::addColumn<QList<VersionEntry>>("versions"); // the accepted entries

    // The result expected from any single entry titled "T" with image "t.img" whose optional
    // fields are absent, null or read as empty.
    const QList<VersionEntry> plainT{{"T", "t.img", "", ""}};

    // Accepted documents.
    QTest::newRow("minimal entry") << withEntry(R"({"title": "Tobra 1", "image": "tobra-1.img"})")
                                   << QString() << QList<VersionEntry>{{"Tobra 1", "tobra-1.img", "", ""}};
    // Title, image, kickstart and checksum lose their surrounding blanks, the upper-case checksum
    // comes out equal to the lowercase sha, the keys "comment" and "extra" are dropped without an
    // error, and the entries keep their document order.
    QTest::newRow("trimmed, lower-cased, unknown keys ignored, order kept")
        << QByteArray(R"({"comment": "x", "schema": 1, "versions": [
               {"title": " Tobra 2 ", "image": " t2.img\t", "kickstart": " 3.1 ", "extra": [1],
                "sha256": " )" +
                      sha.toUpper() + R"( "},
               {"title": "Tobra 1", "image": "t1.img", "kickstart": "", "sha256": ""}]})")
        << QString() << QList<VersionEntry>{{"Tobra 2", "t2.img", "3.1", sha}, {"Tobra 1", "t1.img", "", ""}};
    // null, a number and a blank string all give an empty checksum instead of a rejection; only a
    // non-blank string of the wrong form is refused, as the checksum rows further down show.
    QTest::newRow("null, numeric and empty checksum mean none")
        << withVersions(R"([{"title": "A", "image": "a", "sha256": null},
                            {"title": "B", "image": "b", "sha256": 5},
                            {"title": "C", "image": "c", "sha256": "  "}])")
        << QString() << QList<VersionEntry>{{"A", "a", "", ""}, {"B", "b", "", ""}, {"C", "c", "", ""}};
    // A kickstart that is not a string is read as empty rather than refused.
    QTest::newRow("non-string kickstart reads empty")
        << withEntry(R"({"title": "T", "image": "t.img", "kickstart": 3.1})") << QString() << plainT;
    // "1.0" counts as schema 1 while "1.5" is refused below, so the number must be integral but
    // its JSON spelling does not matter.
    QTest::newRow("schema 1.0") << withSchema("1.0") << QString() << plainT;
    // Fields past the four given in braces are set afterwards; when "image_size" is absent or
    // null, imageSize stays at its default, as the plainT row for null shows.
    VersionEntry sized{"T", "t.img", "", ""};
    sized.imageSize = 1073741824;
    QTest::newRow("image size given")
        << withEntry(R"({"title": "T", "image": "t.img", "image_size": 1073741824})") << QString()
        << QList<VersionEntry>{sized};
    QTest::newRow("image size null") << withEntry(R"({"title": "T", "image": "t.img", "image_size": null})")
                                     << QString() << plainT;
    // The document has blanks around the date and description and a U+2066 inside the description;
    // the expected values show all three removed.
    VersionEntry described{"T", "t.img", "", ""};
    described.downloadSize = 412345678;
    described.date = QDate(2025, 3, 14);
    described.description = "Mit WLAN-Treibern.";
    QTest::newRow("download size, date and description given")
        << withEntry(R"({"title": "T", "image": "t.img", "size": 412345678, "date": " 2025-03-14 ",)"
                     R"( "description": " Mit\u2066 WLAN-Treibern. "})")
        << QString() << QList<VersionEntry>{described};
    QTest::newRow("download size, date and description null")
        << withEntry(R"({"title": "T", "image": "t.img", "size": null, "date": null, "description": null})")
        << QString() << plainT;
    QTest::newRow("controls and bidi overrides leave titles")
        << withEntry(R"({"title": "\u001b]0;x\u0007Tobra\u001b[2J 5\u202e\u009b", "image": "t.img",)"
                     R"( "kickstart": "3.1\r\u2066"})")
        << QString() << QList<VersionEntry>{{"]0;xTobra[2J 5", "t.img", "3.1", ""}};
    // The control characters are removed before the emptiness check, so a title made only of them
    // is reported as missing.
    QTest::newRow("a title of controls only is missing")
        << withEntry(R"({"title": "\u001b\u009b\u202e", "image": "t.img"})") << "Eintrag 1: Titel fehlt"
        << QList<VersionEntry>();

    // The document as a whole.
    QTest::newRow("empty bytes") << QByteArray() << "tobra.json ist kein gültiges JSON: illegal value"
                                 << QList<VersionEntry>();
    // The text after the colon is the JSON reader's own error string, so these rows also fix the
    // wording of Qt's QJsonParseError messages.
    QTest::newRow("truncated") << QByteArray(R"({"schema": 1, "versions": [)")
                               << "tobra.json ist kein gültiges JSON: unterminated array"
                               << QList<VersionEntry>();
    QTest::newRow("trailing garbage")
        << withSchema("1") + "x"
        << "tobra.json ist kein gültiges JSON: garbage at the end of the document" << QList<VersionEntry>();
    // A valid document inside an array is still refused: only an object at the top level is read.
    QTest::newRow("top-level array of valid entries")
        << QByteArray(R"([{"schema": 1, "versions": [{"title": "T", "image": "t.img"}]}])")
        << "tobra.json hat ein unerwartetes Format" << QList<VersionEntry>();

    // The schema number.
    const QString noSchema = "In der tobra.json fehlt die Schema-Version";
    // Zero, a negative number, a fraction, a string, null, a boolean and a large integer all get
    // the same message as a missing schema.
    for (const char *schema : {"0", "-1", "1.5", "\"1\"", "null", "true", "4294967297"})
        QTest::addRow("schema %s", schema) << withSchema(schema) << noSchema << QList<VersionEntry>();
    QTest::newRow("schema missing") << QByteArray(R"({"versions": [{"title": "T", "image": "t.img"}]})")
                                    << noSchema << QList<VersionEntry>();
    // A schema above 1 gets its own message, which includes the number.
    QTest::newRow("schema 2") << withSchema("2")
                              << "Die tobra.json braucht eine neuere Version des Installers (Schema 2)"
                              << QList<VersionEntry>();
    // This document has no "versions" key at all, yet the schema message is the one expected, so
    // the schema is checked before the list.
    QTest::newRow("schema 1000 checked before versions")
        << QByteArray(R"({"schema": 1000})")
        << "Die tobra.json braucht eine neuere Version des Installers (Schema 1000)" << QList<VersionEntry>();

    // The list of versions.
    const QString noList = "In der tobra.json fehlt die Liste \"versions\"";
    // One message covers both a missing key and a value that is not an array; an empty array gets
    // a different one.
    QTest::newRow("versions missing") << QByteArray(R"({"schema": 1})") << noList << QList<VersionEntry>();
    for (const char *versions : {"{}", "\"a\"", "null"})
        QTest::addRow("versions %s", versions) << withVersions(versions) << noList << QList<VersionEntry>();
    QTest::newRow("versions empty") << withVersions("[]") << "Die tobra.json enthält noch keine Versionen"
                                    << QList<VersionEntry>();

    // Entries: the first fault names its entry; later ones are not looked at.
    QTest::newRow("entry 2 not an object")
        << withVersions(R"([{"title": "T", "image": "t"}, "x", 5])")
        << "Eintrag 2 in der tobra.json ist ungültig" << QList<VersionEntry>();
    // Entry 3 has no title either, but only entry 2 is reported, since parsing stops at the first
    // fault; an empty title counts as missing.
    QTest::newRow("second of three without title")
        << withVersions(R"([{"title": "A", "image": "a"}, {"title": "", "image": "b"}, {"image": "/"}])")
        << "Eintrag 2: Titel fehlt" << QList<VersionEntry>();
    // After trimming, blanks and a tab leave nothing, so the title counts as missing.
    QTest::newRow("title of blanks") << withEntry(R"({"title": "  \t", "image": "t.img"})")
                                     << "Eintrag 1: Titel fehlt" << QList<VersionEntry>();
    // A numeric title is not converted to text; it counts as missing.
    QTest::newRow("numeric title") << withEntry(R"({"title": 7, "image": "t.img"})")
                                   << "Eintrag 1: Titel fehlt" << QList<VersionEntry>();
    // Eleven valid entries and then "{}" make the faulty entry the twelfth, so the message must
    // show "12".
    QTest::newRow("entry 12 counted in decimal")
        << withVersions("[" + QByteArray(R"({"title": "T", "image": "t"},)").repeated(11) + "{}]")
        << "Eintrag 12: Titel fehlt" << QList<VersionEntry>();
    // From here on the messages name the trimmed title in parentheses (" Tobra 3 " becomes "Tobra
    // 3"); a path, a number and a missing image all share this one message.
    const QString badImage = "Eintrag 1 (Tobra 3): ungültiger Image-Name";
    QTest::newRow("image with slash")
        << withEntry(R"({"title": " Tobra 3 ", "image": "../t.img"})") << badImage << QList<VersionEntry>();
    QTest::newRow("numeric image") << withEntry(R"({"title": "Tobra 3", "image": 12})") << badImage
                                   << QList<VersionEntry>();
    QTest::newRow("image missing") << withEntry(R"({"title": "Tobra 3"})") << badImage
                                   << QList<VersionEntry>();
    const QString badSum = "Eintrag 1 (Tobra 4): ungültige SHA-256-Prüfsumme";
    // 63 digits, 65 digits, and 63 digits followed by 'g' are each refused, unlike the blank or
    // non-string checksums accepted above.
    for (const QByteArray &sum : {sha.left(63), sha + "0", sha.left(63) + "g"})
        QTest::addRow("checksum %s", sum.constData())
            << withEntry(R"({"title": "Tobra 4", "image": "t", "sha256": ")" + sum + "\"}") << badSum
            << QList<VersionEntry>();
    const QString badSize = "Eintrag 1 (Tobra 5): ungültige Image-Größe";
    // "image_size" must be a positive integral JSON number; zero, negatives, fractions, strings,
    // booleans, arrays and the large exponent form are all refused.
    for (const char *size : {"0", "-1", "1.5", "\"1024\"", "true", "9007199254740993e3", "[]"})
        QTest::addRow("image size %s", size)
            << withEntry(QByteArray(R"({"title": "Tobra 5", "image": "t", "image_size": )") + size + "}")
            << badSize << QList<VersionEntry>();
    // "size" is checked in the same way as "image_size", with a message of its own.
    for (const char *size : {"0", "-5", "2.5", "\"300 MB\""})
        QTest::addRow("download size %s", size)
            << withEntry(QByteArray(R"({"title": "Tobra 6", "image": "t", "size": )") + size + "}")
            << "Eintrag 1 (Tobra 6): ungültige Download-Größe" << QList<VersionEntry>();
    // Only a real calendar date written YYYY-MM-DD passes; 30 February, the dotted form, a
    // one-digit month, a time part and a bare number are each refused.
    for (const char *date :
         {"\"2025-02-30\"", "\"14.03.2025\"", "\"2025-3-14\"", "\"2025-03-14T10:00\"", "20250314"})
        QTest::addRow("date %s", date)
            << withEntry(QByteArray(R"({"title": "Tobra 7", "image": "t", "date": )") + date + "}")
            << "Eintrag 1 (Tobra 7): ungültiges Datum" << QList<VersionEntry>();
}

// Accepted or rejected as a whole: the destination that does not apply keeps its content.
void TestVersionList::parsesDocument()
{
    QFETCH(QByteArray, document);
    QFETCH(QString, error);
    QFETCH(QList<VersionEntry>, versions);

    // The output starts as schema 7 with one entry, so any write to it on a failed parse would
    // show.
    const VersionList before{7, {{"alt", "alt.img", "", ""}}};
    VersionList list = before;
    // A sentinel that must survive a successful parse, showing that the message is written only on
    // failure.
    QString message = "unberührt";
    const bool ok = parseVersionList(document, &list, &message);

    QCOMPARE(ok, error.isEmpty());
    // The overload without output arguments must reach the same verdict for every document.
    QCOMPARE(parseVersionList(document), ok);
    if (ok) {
        QCOMPARE(message, QString("unberührt"));
        // Every accepted document in the data has schema 1 or "1.0", so 1 is the only schema
        // expected here.
        QCOMPARE(list.schema, 1);
        QCOMPARE(list.versions, versions);
    } else {
        QCOMPARE(message, error);
        // On failure both fields must equal their values from before the call, so a list that was
        // only partly filled must never show.
        QCOMPARE(list.schema, before.schema);
        QCOMPARE(list.versions, before.versions);
    }
}

// What leaves outside text before a terminal or a line of the window shows it: C0 and C1
// controls, DEL, and the bidi embeddings, overrides, isolates and marks; what the caller keeps stays.
void TestVersionList::plainTexts_data()
{
    // "kept" lists the control characters the caller wants preserved; every other character in the
    // stripped classes is removed.
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("kept");
    QTest::addColumn<QString>("plain");
    // Umlauts, typographic quotes, the en dash and the check mark are not controls and come
    // through unchanged.
    QTest::newRow("plain German") << "Größe: 16,8 MB – „fertig“ ✓"
                                  << ""
                                  << "Größe: 16,8 MB – „fertig“ ✓";
    // Only ESC and BEL are removed; the printable rest of the sequence stays and shows as ordinary
    // text.
    QTest::newRow("terminal title") << "\x1b]0;gehackt\x07Tobra"
                                    << ""
                                    << "]0;gehacktTobra";
    QTest::newRow("clear screen, hide text") << "A\x1b[2J\x1b[8mB"
                                             << ""
                                             << "A[2J[8mB";
    // U+009B, DEL and NUL are removed. The NUL is appended as a QChar because a NUL inside a
    // string literal would end it.
    QTest::newRow("C1 CSI, DEL, NUL") << QString("a") + QChar(0x9b) + "31m" + QChar(0x7f) + QChar(0) + "b"
                                      << ""
                                      << "a31mb";
    // With nothing kept, CR, LF, tab, vertical tab and form feed all go.
    QTest::newRow("line breaks and tabs") << "a\r\nb\tc\vd\fe"
                                          << ""
                                          << "abcde";
    // Keeping "\n\t" preserves the newline and the tab, but the CR of the CRLF pair is still
    // removed.
    QTest::newRow("line breaks and tabs kept") << "a\r\nb\tc"
                                               << "\n\t"
                                               << "a\nb\tc";
    // With U+202E and U+202C removed, the reversed text stays as plain characters in their stored
    // order.
    QTest::newRow("bidi override") << QString("abc") + QChar(0x202e) + "gpj.exe" + QChar(0x202c) << ""
                                   << "abcgpj.exe";
    // The isolates U+2066 to U+2069, the marks U+200E and U+200F, and U+061C are all removed.
    QTest::newRow("bidi isolates and marks")
        << QString(QChar(0x2066)) + "x" + QChar(0x2067) + QChar(0x2068) + "y" + QChar(0x2069) +
               QChar(0x200e) + QChar(0x200f) + QChar(0x061c) + "z"
        << ""
        << "xyz";
    // U+00A0 comes right after the C1 range and must stay; it marks the upper edge of what is
    // removed there.
    QTest::newRow("non-breaking space and U+00A0 upward stay") << QString("a") + QChar(0xa0) + "b"
                                                               << "" << QString("a") + QChar(0xa0) + "b";
}

void TestVersionList::plainTexts()
{
    QFETCH(QString, text);
    QFETCH(QString, kept);
    QFETCH(QString, plain);
    QCOMPARE(withoutControls(text, kept), plain);
}

// The rows describe the rule: a first character that is an ASCII letter or digit, then ASCII
// letters, digits, '.', '_' or '-', and at most 128 characters in all.
void TestVersionList::imageNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("valid");

    QTest::newRow("one letter") << "a" << true;
    QTest::newRow("one digit") << "7" << true;
    // "A" followed by 127 hyphens is 128 characters, the longest name accepted; the 129-character
    // row is one over.
    QTest::newRow("128 characters") << "A" + QString(127, '-') << true;
    // Dots in a row are allowed after the first character; ".." is refused only because it begins
    // with a dot.
    QTest::newRow("dots in a row") << "a..img" << true;
    QTest::newRow("all allowed") << "Tobra_3.1-rc2.img" << true;
    QTest::newRow("129 characters") << "A" + QString(128, 'b') << false;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("leading hyphen") << "-a" << false;
    QTest::newRow("leading dot") << ".a" << false;
    QTest::newRow("dot dot") << ".." << false;
    QTest::newRow("leading underscore") << "_a" << false;
    QTest::newRow("slash") << "a/b" << false;
    QTest::newRow("blank") << "a b" << false;
    // A trailing newline is refused, so the check covers the whole string and does not stop at a
    // line end.
    QTest::newRow("trailing newline") << "a\n" << false;
    // '%' is outside the allowed set, so an encoded form such as "%2e" is refused as it stands.
    QTest::newRow("percent") << "a%2e" << false;
    QTest::newRow("non-ASCII letter") << "tobraä.img" << false;
    // U+0663 is a digit outside ASCII; like the non-ASCII letter above, it is refused.
    QTest::newRow("non-ASCII digit") << "a\u0663" << false;
}

void TestVersionList::imageNames()
{
    QFETCH(QString, name);
    QFETCH(bool, valid);
    QCOMPARE(isValidImageName(name), valid);
}

// Runs the slots under a QCoreApplication, without a GUI; the .moc include provides the
// meta-object for the Q_OBJECT class defined in this file.
QTEST_GUILESS_MAIN(TestVersionList)
#include "tst_versionlist.moc"
