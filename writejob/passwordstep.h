// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

// How pkexec ended when it never ran the helper, told by its exit code and every line it printed:
// a password it did not take, a prompt the user dismissed, no agent to ask, no polkit to decide.
enum class PasswordStepEnd
{
    Refused,
    Dismissed,
    NoAgent,
    NoPolkit,
    Unknown
};

// crashed: pkexec died of a signal (its own terminal prompt does so at the end of its input).
PasswordStepEnd passwordStepEnd(int exitCode, bool crashed, const QString &launcherOutput);

// The German text for the user: what happened and what helps.
QString passwordStepText(PasswordStepEnd end);
