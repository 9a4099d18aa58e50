#pragma once

// Reaches the settings store's private members for the tests (SettingsStore names this class its friend).

#include "settings/settingsstore.h"

class SettingsStoreProbe
{
public:
    static SettingsData &data(SettingsStore &s) { return s.m_data; }
    static bool retryPending(const SettingsStore &s) { return s.m_secretRetry.isActive(); }
    static QTimer &iniRetry(SettingsStore &s) { return s.m_iniRetry; }
};
