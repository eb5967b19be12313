// SPDX-License-Identifier: GPL-3.0-or-later
#include "cardfanout.h"

#include "cardsizetext.h"
#include "cardwrite.h"
#include "descriptor.h"
#include "fail.h"
#include "imagestream.h"
#include "sharedpiecequeue.h"
#include "streamwriter.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <linux/fs.h>
#include <memory>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Up to this much of the image waits for a card; the pieces are shared, so the slowest card's
// queue bounds the whole.
constexpr qint64 queueBytes = 8 * 1024 * 1024;

// One card from the moment it is held: its descriptor, its queue and its writer thread.
struct HeldCard
{
    HeldCard(int cardIndex, const QString &path, int fd) : index(cardIndex), devicePath(path), target(fd) {}

    int index;
    QString devicePath;
    Descriptor target;
    bool blockDevice = false;
    qint64 byteLimit = -1; // the card's size; -1 for a file
    SharedPieceQueue queue{queueBytes};
    StreamEvents events;
    std::thread thread;
    bool verified = false;
    CardOutcome::State state = CardOutcome::State::Untouched; // what the card holds at its end
    std::atomic_bool ended{false};
};

using HeldCards = std::vector<std::unique_ptr<HeldCard>>;

// A card refused before its first byte: it holds all it had, unless the check left marks on it.
void refuseCard(const CardEvents &events, int index, const CardRefusal &refusal, const QString &text)
{
    events.finished(index, false,
                    {refusal.kind,
                     refusal.probed ? CardOutcome::State::Probed : CardOutcome::State::Untouched,
                     text.trimmed()});
}

// Whether the card may be written, and everything mounted from it taken down: one card after the
// other, since this runs programs.
bool prepareCard(const HelperCard &card, struct stat *status, QString *error)
{
    QString enumerationError;
    if (!isAllowedTarget(card.devicePath, &enumerationError))
        return fail(error, notAllowedText(card.devicePath, enumerationError));
    return prepareTarget(card.devicePath, status, error);
}

// Opens and checks a prepared card on its own thread (the fake-card check takes its time on a
// slow card), and tells whether it is held or why not.
std::unique_ptr<HeldCard> openCard(int index, const HelperCard &card, struct stat status, qint64 imageSize,
                                   const CardEvents &events)
{
    DriveIdentity identity;
    QString text;
    CardRefusal refusal;
    const int fd = openPreparedTarget(card.devicePath, qMax(imageSize, qint64(0)), card.identity, &status,
                                      &identity, &text, &refusal);
    if (fd < 0) {
        refuseCard(events, index, refusal, text);
        return nullptr;
    }
    auto held = std::make_unique<HeldCard>(index, card.devicePath, fd);
    held->blockDevice = S_ISBLK(status.st_mode);
    held->byteLimit = held->blockDevice && identity.sizeBytes > 0 ? identity.sizeBytes : -1;
    events.held(index);
    return held;
}

// Prepares every card in turn, then opens and checks them all at once: the cards that passed.
HeldCards holdCards(const QList<HelperCard> &cards, qint64 imageSize, const CardEvents &events)
{
    std::vector<std::unique_ptr<HeldCard>> opened(size_t(cards.size()));
    std::vector<std::thread> checks;
    for (int index = 0; index < cards.size(); ++index) {
        struct stat status;
        QString refusal;
        if (!prepareCard(cards.at(index), &status, &refusal)) {
            refuseCard(events, index, CardRefusal(), refusal);
            continue;
        }
        checks.emplace_back([&, index, status] {
            opened[size_t(index)] = openCard(index, cards.at(index), status, imageSize, events);
        });
    }
    for (std::thread &check : checks)
        check.join();
    HeldCards held;
    for (auto &card : opened)
        if (card)
            held.push_back(std::move(card));
    return held;
}

// The card's next piece or its end, the card asked in between whether it is still there.
bool nextItem(HeldCard &card, CardWatch &watch, SharedPieceQueue::Item *item, QString *reason)
{
    do {
        if (!watch.lookIfDue(reason))
            return false;
    } while (!card.queue.pop(item, watch.millisecondsToNextLook()));
    return true;
}

bool failWith(CardOutcome::Failure *failure, CardOutcome::Kind kind, const QString &text)
{
    failure->kind = kind;
    return fail(&failure->text, text);
}

// Hands the card's pieces to its writer until the end; true if the image is on the card. The
// writer puts the text of its own failures into *failure.
bool receivePieces(HeldCard &card, StreamWriter &writer, CardOutcome::Failure *failure)
{
    const auto writerFailed = [&writer, failure] {
        failure->kind = writer.failureKind();
        return false;
    };
    CardWatch watch(card.target.get(), card.devicePath, card.blockDevice);
    qint64 received = 0;
    for (;;) {
        SharedPieceQueue::Item item;
        QString gone;
        if (!nextItem(card, watch, &item, &gone))
            return failWith(failure, CardOutcome::Kind::Gone, gone);
        if (item.piece.isEmpty() && !item.goAhead)
            return failWith(failure, item.reason.kind, item.reason.text);
        if (item.piece.isEmpty())
            return writer.finish() || writerFailed();
        received += item.piece.size();
        if (card.byteLimit >= 0 && received > card.byteLimit)
            return failWith(failure, CardOutcome::Kind::Small, cardTooSmallText(received, card.byteLimit));
        if (!writer.add(item.piece))
            return writerFailed();
    }
}

// The card's thread: write, read back, and report its end. A card that stopped gives up its queue
// first, so the reader never waits for it again.
void runCard(HeldCard &card, bool verify, qint64 imageSize, const CardEvents &events)
{
    CardOutcome::Failure failure;
    StreamWriter writer(card.target.get(), card.blockDevice, imageSize, card.devicePath, card.events,
                        &failure.text);
    const bool written = receivePieces(card, writer, &failure);
    card.queue.giveUp();
    card.verified = written && (!verify || writer.verify());
    if (written && !card.verified)
        failure.kind = writer.failureKind();
    // The exclusive descriptor stayed open until here; now the kernel reads the card's table.
    if (card.blockDevice && writer.touched())
        ::ioctl(card.target.get(), BLKRRPART, 0);
    card.state = writer.state();
    failure.state = card.state;
    events.finished(card.index, card.verified, card.verified ? CardOutcome::Failure() : failure);
    card.ended = true;
}

void startCard(HeldCard &card, bool verify, qint64 imageSize, const CardEvents &events,
               const std::atomic_bool &withdrawn)
{
    const int index = card.index;
    card.events.withdrawn = [&withdrawn] { return withdrawn.load(); };
    card.events.writing = [&events, index] { events.writing(index); };
    card.events.progress = [&events, index](const char *phase, qint64 done, qint64 total) {
        events.progress(index, phase, done, total);
    };
    card.thread = std::thread(runCard, std::ref(card), verify, imageSize, std::cref(events));
}

// Whether any card has yet to end.
bool anyGoing(const HeldCards &cards)
{
    return std::any_of(cards.cbegin(), cards.cend(), [](const auto &card) { return !card->ended; });
}

// How often the input is looked at while it stays silent: whether the cards still wait for it.
constexpr int lookMilliseconds = 100;

// Reads the frames and gives each piece to every card still going, until the go-ahead (true) or
// anything else (false): an abort, a broken input, with its kind and text in *reason; or no card
// taking any more, with no text.
bool feedCards(ImageStreamReader &reader, const HeldCards &cards, CardOutcome::Failure *reason)
{
    for (;;) {
        QByteArrayView data;
        switch (reader.next(&data, &reason->text)) {
        case ImageStreamReader::Data: {
            const QByteArray piece(data.data(), data.size());
            bool taken = false;
            for (const auto &card : cards)
                taken = card->queue.push(piece) || taken;
            if (!taken)
                return false;
            break;
        }
        case ImageStreamReader::Skip: // the writers need every byte yet
            return failWith(reason, CardOutcome::Kind::Image,
                            QStringLiteral("Die Übertragung des Images ist fehlerhaft."));
        case ImageStreamReader::GoAhead:
            return true;
        case ImageStreamReader::Abort:
            return failWith(reason, CardOutcome::Kind::Withdrawn, withdrawnText());
        case ImageStreamReader::Failed:
            reason->kind = CardOutcome::Kind::Image;
            if (!anyGoing(cards))
                reason->text.clear();
            return false;
        }
    }
}

// After the go-ahead the input stays open until every card has ended: its end, or anything more on
// it, takes the go-ahead back, and every card still going stops.
void watchForWithdrawal(int input, const HeldCards &cards, std::atomic_bool *withdrawn)
{
    while (anyGoing(cards))
        if (inputStirs(input, lookMilliseconds)) {
            *withdrawn = true;
            return;
        }
}

// The run's end when not every card is verified: why, if the run itself had a reason, and the
// highest state of its cards.
CardOutcome::Failure runFailure(const HeldCards &held, qsizetype total, bool goAhead,
                                const CardOutcome::Failure &reason)
{
    qsizetype failed = total - qsizetype(held.size());
    CardOutcome::Failure failure = reason;
    for (const auto &card : held) {
        failed += card->verified ? 0 : 1;
        failure.state = std::max(failure.state, card->state);
    }
    if (reason.text.isEmpty() || goAhead) {
        failure.kind = CardOutcome::Kind::Cards;
        failure.text =
            QStringLiteral("%1 von %2 Karten sind nicht geschrieben und geprüft.").arg(failed).arg(total);
    }
    return failure;
}

} // namespace

bool writeStreamToCards(int input, const QList<HelperCard> &cards, bool verify, qint64 imageSize,
                        const CardEvents &events, CardOutcome::Failure *failure)
{
    const HeldCards held = holdCards(cards, imageSize, events);
    const auto refused = [failure](const QString &text) {
        if (failure)
            *failure = {CardOutcome::Kind::Refused, CardOutcome::State::Untouched, text};
        return false;
    };
    if (held.empty())
        return refused(QStringLiteral("Keine der Karten kann beschrieben werden."));
    // The prompt named every card: a run that cannot write them all writes none.
    if (qsizetype(held.size()) < cards.size()) {
        CardRefusal other;
        other.kind = CardOutcome::Kind::Refused;
        for (const auto &card : held)
            refuseCard(events, card->index, other, QStringLiteral("Eine andere Karte wurde abgelehnt."));
        return refused(
            QStringLiteral("%1 von %2 Karten können nicht beschrieben werden; keine wird beschrieben.")
                .arg(cards.size() - qsizetype(held.size()))
                .arg(cards.size()));
    }
    events.ready();

    std::atomic_bool withdrawn{false};
    for (const auto &card : held)
        startCard(*card, verify, imageSize, events, withdrawn);
    // The input is waited for only while a card still takes it: a card that ended on its own (pulled
    // out, say) while the sender is silent ends the run at once.
    ImageStreamReader reader(
        [input, &held](char *buffer, qint64 length) {
            while (!inputStirs(input, lookMilliseconds))
                if (!anyGoing(held)) {
                    errno = ECANCELED;
                    return qint64(-1);
                }
            return qint64(::read(input, buffer, size_t(length)));
        },
        imageSize);
    CardOutcome::Failure reason;
    const bool goAhead = feedCards(reader, held, &reason);
    // Every card hears the end at once, so each reads back as soon as its own last write is on
    // it, whatever the others still do.
    for (const auto &card : held)
        card->queue.end(goAhead, reason);
    if (goAhead)
        watchForWithdrawal(input, held, &withdrawn);
    for (const auto &card : held)
        card->thread.join();
    if (std::all_of(held.cbegin(), held.cend(), [](const auto &card) { return card->verified; }))
        return true;
    if (failure)
        *failure = runFailure(held, cards.size(), goAhead, reason);
    return false;
}
