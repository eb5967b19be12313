// SPDX-License-Identifier: GPL-3.0-or-later
#include "cardtexts.h"

// Turns an installer card state into the sentence shown to the user. Each failing state says
// whether the card must be written again.
QString cardStateText(Installation::CardState state)
{
    switch (state) {
    case Installation::CardState::Unchanged:
        return QStringLiteral("Die Karte wurde nicht verändert.");
    case Installation::CardState::Probed:
        return QStringLiteral("Die Karte wurde für die Prüfung beschrieben: An einigen Stellen stehen noch "
                              "Prüfmuster statt ihres alten Inhalts.");
    case Installation::CardState::Unfinished:
        return QStringLiteral(
            "Die Karte ist unvollständig beschrieben, startet so nicht und muss neu beschrieben werden.");
    case Installation::CardState::Misleading:
        return QStringLiteral("Die Karte zeigt womöglich noch eine Partitionstabelle, ist aber unvollständig "
                              "beschrieben und muss neu beschrieben werden.");
    case Installation::CardState::Unverified:
        return QStringLiteral(
            "Die Karte ist beschrieben, ihr Inhalt aber nicht bestätigt; sie muss neu beschrieben werden.");
    // Written leaves the switch instead of returning here, so it uses the final return below: the
    // written-and-checked sentence.
    case Installation::CardState::Written:
        break;
    }
    return QStringLiteral("Die Karte ist geschrieben und geprüft.");
}

// Maps the write helper's card state to the installer's own. The names match except Untouched,
// which becomes Unchanged.
Installation::CardState cardStateOf(CardOutcome::State state)
{
    switch (state) {
    case CardOutcome::State::Untouched:
        return Installation::CardState::Unchanged;
    case CardOutcome::State::Probed:
        return Installation::CardState::Probed;
    case CardOutcome::State::Unverified:
        return Installation::CardState::Unverified;
    case CardOutcome::State::Misleading:
        return Installation::CardState::Misleading;
    // Unfinished leaves the switch and reaches the final return. Any state not listed above ends
    // up there too, so it counts as a card that must be written again.
    case CardOutcome::State::Unfinished:
        break;
    }
    return Installation::CardState::Unfinished;
}
