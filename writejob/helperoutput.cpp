// SPDX-License-Identifier: GPL-3.0-or-later
#include "helperoutput.h"

#include <QRegularExpression>

QStringList takeHelperLines(QByteArray *buffer)
{
    QStringList lines;
    qsizetype begin = 0;
    qsizetype newline;
    // Each pass cuts the text between begin and the next newline; with "DONE\nPRO" the first pass
    // yields "DONE" and sets begin to 5, no further newline is found, and "PRO" waits for more
    // bytes.
    while ((newline = buffer->indexOf('\n', begin)) >= 0) {
        const QString line = QString::fromUtf8(buffer->constData() + begin, newline - begin).trimmed();
        if (!line.isEmpty())
            lines.append(line);
        begin = newline + 1;
    }
    // The consumed bytes go in one step after the loop, so the offsets used inside it stay valid.
    buffer->remove(0, begin);
    return lines;
}

namespace {

// The file form takes the whole rest as the text, as a helper failure leaving the card unfinished;
// the stream form needs parseOutcome to read it, or the line stays Ignored with its text empty.
void parseError(QStringView rest, HelperForm form, HelperLine *parsed)
{
    if (form == HelperForm::File) {
        parsed->failure = {CardOutcome::Kind::Helper, CardOutcome::State::Unfinished, rest.toString()};
    } else if (!CardOutcome::parseOutcome(rest, &parsed->failure)) {
        return;
    }
    parsed->kind = HelperLine::Error;
    parsed->text = parsed->failure.text;
}

HelperLine parseRunLine(const QString &line, HelperForm form)
{
    static const QString errorPrefix = QStringLiteral("ERROR ");
    HelperLine parsed;
    if (line == QLatin1String("DONE")) {
        parsed.kind = HelperLine::Done;
    } else if (line == QLatin1String("READY")) {
        parsed.kind = HelperLine::Ready;
    } else if (line == QLatin1String("WRITING")) {
        parsed.kind = HelperLine::Writing;
    } else if (line.startsWith(errorPrefix)) {
        parseError(QStringView(line).mid(errorPrefix.size()), form, &parsed);
    } else if (line.startsWith(QLatin1String("PROGRESS "))) {
        // Blanks are split singly, so "PROGRESS write 10 20" gives four pieces; a doubled blank
        // adds an empty piece, the count is no longer four and the line stays Ignored.
        const QStringList pieces = line.split(QLatin1Char(' '));
        if (pieces.size() == 4) {
            parsed.kind = HelperLine::Progress;
            parsed.text = pieces.at(1);
            parsed.done = pieces.at(2).toLongLong();
            parsed.total = pieces.at(3).toLongLong();
        }
    }
    return parsed;
}

// "CARD <n> <line>": the card's number, then a line of the one-card form.
HelperLine parseCardLine(const QString &line, HelperForm form)
{
    // The first digit 1 to 9 rules out 0 and leading zeros; at most four digits give 1 to 9999,
    // and the captured length includes the trailing blank.
    static const QRegularExpression cardPrefix(QStringLiteral("^CARD ([1-9][0-9]{0,3}) "));
    const QRegularExpressionMatch match = cardPrefix.match(line);
    if (!match.hasMatch())
        return HelperLine();
    HelperLine parsed = parseRunLine(line.mid(match.capturedLength()), form);
    // A card line whose rest did not read keeps card 0, so no number rides on an Ignored line.
    parsed.card = parsed.kind == HelperLine::Ignored ? 0 : match.captured(1).toInt();
    return parsed;
}

} // namespace

HelperLine parseHelperLine(const QString &line, HelperForm form)
{
    return line.startsWith(QLatin1String("CARD ")) ? parseCardLine(line, form) : parseRunLine(line, form);
}
