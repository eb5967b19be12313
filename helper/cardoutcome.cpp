// SPDX-License-Identifier: GPL-3.0-or-later
#include "cardoutcome.h"

#include <array>
#include <utility>

namespace CardOutcome {

namespace {

// Maps each Kind to its fixed word, one entry for each of the 14 values; errorLine writes these
// words and parseOutcome reads them, so changing a word here changes the line format in both
// directions.
constexpr std::array<std::pair<Kind, const char *>, 14> kindWords{{{Kind::Arguments, "arguments"},
                                                                   {Kind::Target, "target"},
                                                                   {Kind::Changed, "changed"},
                                                                   {Kind::Small, "small"},
                                                                   {Kind::Fake, "fake"},
                                                                   {Kind::Refused, "refused"},
                                                                   {Kind::Image, "image"},
                                                                   {Kind::Withdrawn, "withdrawn"},
                                                                   {Kind::Gone, "gone"},
                                                                   {Kind::Write, "write"},
                                                                   {Kind::ReadBack, "readback"},
                                                                   {Kind::Mismatch, "mismatch"},
                                                                   {Kind::Cards, "cards"},
                                                                   {Kind::Helper, "helper"}}};

// The State words follow the same rule, one entry for each of the five states.
constexpr std::array<std::pair<State, const char *>, 5> stateWords{{{State::Untouched, "untouched"},
                                                                    {State::Probed, "probed"},
                                                                    {State::Unverified, "unverified"},
                                                                    {State::Unfinished, "unfinished"},
                                                                    {State::Misleading, "misleading"}}};

// A linear search of the small table; a value missing from it yields an empty word.
template <typename Value, size_t count>
QString wordOf(const std::array<std::pair<Value, const char *>, count> &words, Value value)
{
    for (const auto &[known, text] : words)
        if (known == value)
            return QString::fromLatin1(text);
    return QString();
}

// The match is exact and case-sensitive, and *value is written only when a word matches.
template <typename Value, size_t count>
bool valueOf(const std::array<std::pair<Value, const char *>, count> &words, QStringView text, Value *value)
{
    for (const auto &[known, word] : words)
        if (text == QLatin1String(word)) {
            *value = known;
            return true;
        }
    return false;
}

} // namespace

QString word(Kind kind)
{
    return wordOf(kindWords, kind);
}

QString word(State state)
{
    return wordOf(stateWords, state);
}

QString errorLine(const Failure &failure)
{
    // For example, Kind::Gone with State::Unfinished and the text "X" gives "ERROR gone unfinished
    // X".
    QString line = QStringLiteral("ERROR %1 %2").arg(word(failure.kind), word(failure.state));
    if (!failure.text.isEmpty())
        line += QLatin1Char(' ') + failure.text;
    return line;
}

// Splits only at the first two blanks, so the text keeps any blanks of its own: "small untouched
// Zu klein" reads as small, untouched and "Zu klein".
bool parseOutcome(QStringView words, Failure *failure)
{
    const qsizetype firstBlank = words.indexOf(QLatin1Char(' '));
    // A single word is never enough, because the state word must follow the kind.
    if (firstBlank < 0)
        return false;
    const qsizetype secondBlank = words.indexOf(QLatin1Char(' '), firstBlank + 1);
    const QStringView stateWord =
        secondBlank < 0 ? words.mid(firstBlank + 1) : words.mid(firstBlank + 1, secondBlank - firstBlank - 1);
    const QStringView rest = secondBlank < 0 ? QStringView() : words.mid(secondBlank + 1);
    Kind readKind;
    State readState;
    // A blank after the state with nothing behind it is refused, so only the two forms that
    // errorLine writes are accepted. A leading blank leaves an empty kind word, which matches no
    // entry.
    if (!valueOf(kindWords, words.first(firstBlank), &readKind) ||
        !valueOf(stateWords, stateWord, &readState) || (secondBlank >= 0 && rest.isEmpty()))
        return false;
    *failure = Failure{readKind, readState, rest.toString()};
    return true;
}

} // namespace CardOutcome
