#pragma once

// Reaches the settings dialog's private members for the tests (SettingsWdg names this class its friend).

#include "settings/settingswdg.h"

class SettingsWdgProbe
{
public:
    static SettingsData &data(SettingsWdg &w) { return w.m_data; }
    static bool retryPending(const SettingsWdg &w) { return w.m_secretRetry.isActive(); }
    static QTimer &iniRetry(SettingsWdg &w) { return w.m_iniRetry; }
    // Answers the dialog's questions and notes in place of message boxes.
    static void answerWith(SettingsWdg &w, std::function<bool(const QString &text, bool question)> answer)
    {
        w.m_askUser = std::move(answer);
    }
};
