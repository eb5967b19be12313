// SPDX-License-Identifier: GPL-3.0-or-later
#include "passwordstep.h"

PasswordStepEnd passwordStepEnd(int exitCode, bool crashed, const QString &launcherOutput)
{
    // Each check searches the whole output case-insensitively, so a phrase split across lines or
    // joined with others still matches.
    const auto says = [&launcherOutput](const char *words) {
        return launcherOutput.contains(QLatin1String(words), Qt::CaseInsensitive);
    };
    // The refusal stands before pkexec's last line ("This incident has been reported.").
    if (says("Not authorized"))
        return PasswordStepEnd::Refused;
    // Refusal is tested first, so output saying "Not authorized" is Refused even after a crash or
    // exit code 126; likewise a crash or 126 counts as Dismissed before any agent or polkit
    // message is looked at.
    if (crashed || exitCode == 126 || says("Request dismissed"))
        return PasswordStepEnd::Dismissed;
    // No agent of the session, and no terminal for pkexec's own.
    if (says("No authentication agent") || says("textual authentication agent"))
        return PasswordStepEnd::NoAgent;
    if (says("Error getting authority") || says("Error initializing authority"))
        return PasswordStepEnd::NoPolkit;
    // Output that matches none of the phrases, such as an empty one with a plain exit code, ends
    // here.
    return PasswordStepEnd::Unknown;
}

QString passwordStepText(PasswordStepEnd end)
{
    switch (end) {
    case PasswordStepEnd::Refused:
        return QStringLiteral(
            "Keine Berechtigung: Das Passwort wurde nicht angenommen (falsch eingegeben oder "
            "ohne Administratorrechte). Bitte erneut versuchen.");
    case PasswordStepEnd::Dismissed:
        return QStringLiteral(
            "Die Passwortabfrage wurde abgebrochen; ohne Passwort wird nichts geschrieben.");
    case PasswordStepEnd::NoAgent:
        return QStringLiteral(
            "Die Passwortabfrage konnte nicht gezeigt werden: Es läuft kein Authentifizierungsagent, der "
            "nach "
            "dem Passwort fragt. Bitte den Installer in einer Arbeitsumgebung mit polkit-Agent oder in einem "
            "Terminal starten, oder als root.");
    case PasswordStepEnd::NoPolkit:
        return QStringLiteral(
            "Die Passwortabfrage konnte nicht gezeigt werden: Der polkit-Dienst läuft nicht. "
            "Bitte polkit (Paket „polkitd“) installieren und starten, oder den Installer als "
            "root starten.");
    case PasswordStepEnd::Unknown:
        break;
    }
    // Unknown breaks out of the switch to this text, as does any value the cases do not name.
    return QStringLiteral("pkexec hat den Schreib-Helfer nicht gestartet; seine Meldung steht im Protokoll.");
}
