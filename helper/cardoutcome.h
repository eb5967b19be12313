// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>
#include <QStringView>

// What became of a card that was not written and verified, as it crosses from the write helper to
// the installer: why the card stopped (its kind) and what it holds now (its state), each one fixed
// word on the ERROR line ahead of the German text with the details:
//   ERROR <kind> <state> <text>          CARD <n> ERROR <kind> <state> <text>
// The installer takes the card's state from the words; the text is only shown.
namespace CardOutcome {

enum class Kind
{
    Arguments, // "arguments": the helper's command line was refused
    Target,    // "target": no allowed target, not found, or it cannot be opened or unmounted
    Changed,   // "changed": another disk has the chosen card's name by now
    Small,     // "small": the image does not fit onto the card
    Fake,      // "fake": the card holds less than it reports, or that check could not be made
    Refused,   // "refused": another card of the run was refused, so none is written
    Image,     // "image": the image did not come as announced (broken off, another size, malformed)
    Withdrawn, // "withdrawn": the sender aborted, or took the go-ahead back
    Gone,      // "gone": the card no longer answers (pulled out, or failing)
    Write,     // "write": a write to the card failed
    ReadBack,  // "readback": reading the card back failed
    Mismatch,  // "mismatch": the card gave back other data than was written
    Cards,     // "cards": the run's own line, when cards ended on their own
    Helper     // "helper": the helper failed in itself (it did not start, or ended without a word)
};

// Ordered by how much the card needs writing again; the run's line with several cards carries the
// highest of its cards.
enum class State
{
    Untouched,  // "untouched": as it was
    Probed,     // "probed": marks of the fake-card check could not all be put back
    Unverified, // "unverified": the whole image is on it, its read-back did not confirm it
    Unfinished, // "unfinished": part of the image, with zeros in its first MiB, so no volume
    Misleading  // "misleading": unfinished, and the image's partition table may still show
};

// Why a card, or a run, ended without a verified image, and what the card holds (for a run of
// several cards: the highest state among them).
struct Failure
{
    Kind kind = Kind::Helper;
    State state = State::Untouched;
    QString text; // German, for the user
};

QString word(Kind kind);
QString word(State state);

// "ERROR <kind> <state> <text>"; without a text, "ERROR <kind> <state>".
QString errorLine(const Failure &failure);
// Reads what follows "ERROR ": "<kind> <state> <text>" or "<kind> <state>", the words exactly as
// word() writes them. False, *failure untouched, for anything else.
bool parseOutcome(QStringView words, Failure *failure);

} // namespace CardOutcome
