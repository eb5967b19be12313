// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "cardoutcome.h"
#include "installation.h"

#include <QString>

// The one place for what the user is told a card holds at the end of a run: one wording for each
// state, in every run, whatever ended it.
QString cardStateText(Installation::CardState state);

// The installer's state of a card that the write helper says it left in this state.
Installation::CardState cardStateOf(CardOutcome::State state);
