#pragma once

// Reaches the settings dialog's private members for the tests (SettingsWdg names this class its friend). The
// record behind the form is the store's: SettingsStoreProbe.

#include "settings/settingswdg.h"

class SettingsWdgProbe
{
public:
    // Answers the dialog's questions and notes in place of message boxes.
    static void answerWith(SettingsWdg &w, std::function<bool(const QString &text, bool question)> answer)
    {
        w.m_askUser = std::move(answer);
    }
};
