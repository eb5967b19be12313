// SPDX-License-Identifier: GPL-3.0-or-later
#include "cardtexts.h"

#include <QTest>

// What the write helper's ERROR line says of a card, word for word, and what the user reads of it:
// each state the helper can name reaches the installer's state and its one text, and a line whose
// words are not the helper's own is no outcome at all.
class TestCardTexts : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void stateReachesItsText_data();
    void stateReachesItsText();
    void everyKindReadsBack();
    void refusesOtherWords_data();
    void refusesOtherWords();
};

using CardOutcome::Kind;
using CardOutcome::State;
using CardState = Installation::CardState;

void TestCardTexts::stateReachesItsText_data()
{
    QTest::addColumn<QString>("word");
    QTest::addColumn<State>("state");
    QTest::addColumn<CardState>("cardState");
    QTest::addColumn<QString>("text");
    QTest::newRow("untouched") << "untouched" << State::Untouched << CardState::Unchanged
                               << "Die Karte wurde nicht verändert.";
    QTest::newRow("probed") << "probed" << State::Probed << CardState::Probed
                            << "Die Karte wurde für die Prüfung beschrieben: An einigen Stellen stehen noch "
                               "Prüfmuster statt ihres alten Inhalts.";
    QTest::newRow("unverified")
        << "unverified" << State::Unverified << CardState::Unverified
        << "Die Karte ist beschrieben, ihr Inhalt aber nicht bestätigt; sie muss neu beschrieben werden.";
    QTest::newRow("unfinished")
        << "unfinished" << State::Unfinished << CardState::Unfinished
        << "Die Karte ist unvollständig beschrieben, startet so nicht und muss neu beschrieben werden.";
    QTest::newRow("misleading") << "misleading" << State::Misleading << CardState::Misleading
                                << "Die Karte zeigt womöglich noch eine Partitionstabelle, ist aber "
                                   "unvollständig beschrieben und muss neu beschrieben werden.";
}

// The word on the line, the state it is read as, the installer's state and the sentence for it.
void TestCardTexts::stateReachesItsText()
{
    QFETCH(QString, word);
    QFETCH(State, state);
    QFETCH(CardState, cardState);
    QFETCH(QString, text);
    const QString line = CardOutcome::errorLine({Kind::Gone, state, "Die Karte antwortet nicht mehr."});
    QCOMPARE(line, "ERROR gone " + word + " Die Karte antwortet nicht mehr.");
    CardOutcome::Failure read;
    QVERIFY(CardOutcome::parseOutcome(QStringView(line).mid(6), &read));
    QCOMPARE(read.kind, Kind::Gone);
    QCOMPARE(read.state, state);
    QCOMPARE(read.text, QString("Die Karte antwortet nicht mehr."));
    QCOMPARE(cardStateOf(read.state), cardState);
    QCOMPARE(cardStateText(cardState), text);
}

// Every kind has its own word, written and read back alike, with and without a text.
void TestCardTexts::everyKindReadsBack()
{
    QStringList words;
    for (int value = int(Kind::Arguments); value <= int(Kind::Helper); ++value) {
        const Kind kind = Kind(value);
        words << CardOutcome::word(kind);
        for (const QString &text : {QString(), QString("Schreibfehler auf /dev/sdb: Input/output error")}) {
            const QString line = CardOutcome::errorLine({kind, State::Unfinished, text});
            CardOutcome::Failure read;
            QVERIFY2(CardOutcome::parseOutcome(QStringView(line).mid(6), &read), qPrintable(line));
            QCOMPARE(read.kind, kind);
            QCOMPARE(read.state, State::Unfinished);
            QCOMPARE(read.text, text);
        }
    }
    QCOMPARE(words, (QStringList{"arguments", "target", "changed", "small", "fake", "refused", "image",
                                 "withdrawn", "gone", "write", "readback", "mismatch", "cards", "helper"}));
}

void TestCardTexts::refusesOtherWords_data()
{
    QTest::addColumn<QString>("words"); // what follows "ERROR "
    QTest::newRow("text alone") << "Die Karte ist zu klein.";
    QTest::newRow("kind alone") << "write";
    QTest::newRow("unknown state") << "write kaputt";
    QTest::newRow("unknown kind") << "broken unfinished Text";
    QTest::newRow("upper case") << "Write unfinished Text";
    QTest::newRow("state first") << "unfinished write Text";
    QTest::newRow("two blanks") << "write  unfinished Text";
    QTest::newRow("blank after the state") << "write unfinished ";
    QTest::newRow("word run on") << "writeunfinished Text";
    QTest::newRow("empty") << "";
}

// Nothing else is read as an outcome, and a refused line leaves what was read before alone.
void TestCardTexts::refusesOtherWords()
{
    QFETCH(QString, words);
    CardOutcome::Failure read{Kind::Fake, State::Probed, "vorher"};
    QVERIFY(!CardOutcome::parseOutcome(words, &read));
    QCOMPARE(read.kind, Kind::Fake);
    QCOMPARE(read.state, State::Probed);
    QCOMPARE(read.text, QString("vorher"));
}

QTEST_GUILESS_MAIN(TestCardTexts)
#include "tst_cardtexts.moc"
