// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "shortenedcombo.h"
#include "versionlist.h"

// The versions of the list, each with its download's size and its day where the list gives
// them: "Tobra 2.1 · 412,3 MB · 14.03.2025". However narrow the box, the size and the day of the
// chosen version show; its title gives way.
class VersionCombo : public ShortenedCombo
{
    Q_OBJECT

public:
    using ShortenedCombo::ShortenedCombo;
    void addVersion(const VersionEntry &entry);
    QString shownText() const override;
};
