// The settings key and the names of its values, read by the gate and by the
// ID piece. The library never writes them.
#ifndef ZENTOR_SETTINGS_KEY_H
#define ZENTOR_SETTINGS_KEY_H

inline constexpr char16_t kSettingsKeyPath[] = u"Software\\Kestrin\\Zentor";
inline constexpr char16_t kInstallDateValue[] = u"InstallDate";
inline constexpr char16_t kUnsupportMajorValue[] = u"UnsupportMajor";
inline constexpr char16_t kUnsupportMinorValue[] = u"UnsupportMinor";
inline constexpr char16_t kGuidValue[] = u"guid";

#endif
