// Version, architecture, clock, zone and locale of the posix backend.
#include <sys/utsname.h>
#include <time.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/platform.h"
#include "platform/posix/machine_root.h"
#include "platform/posix/system_info.h"
#include "scratch_machine.h"

namespace {

TEST(KernelRelease, GivesMajorMinorAndBuild) {
  struct Case {
    const char* release;
    uint32_t major, minor, build;
  };
  const Case cases[] = {
      {"6.1.0-18-amd64", 6, 1, 0},
      {"5.15.153.1-microsoft-standard-WSL2", 5, 15, 153},
      {"3.10.0-1160.el7.x86_64", 3, 10, 0},
      {"6.8.12+bpo-amd64", 6, 8, 12},
      {"4.19", 4, 19, 0},
      {"10", 10, 0, 0},
      {"6.1-rc3", 6, 1, 0},
      {"", 0, 0, 0},
      {"weird", 0, 0, 0},
  };
  for (const Case& c : cases) {
    // The odd start value shows that all three results are written, even for an empty or wordy
    // release.
    uint32_t major = 77, minor = 77, build = 77;
    parse_kernel_release(c.release, &major, &minor, &build);
    EXPECT_EQ(major, c.major) << c.release;
    EXPECT_EQ(minor, c.minor) << c.release;
    EXPECT_EQ(build, c.build) << c.release;
  }
}

TEST(MachineName, GivesTheArchitectureCode) {
  struct Case {
    const char* machine;
    uint16_t code;
  };
  const Case cases[] = {
      {"x86_64", 9}, {"aarch64", 12}, {"arm64", 12},  {"i386", 0},    {"i686", 0},      {"ia64", 6},
      {"armv7l", 5}, {"arm", 5},      {"riscv64", 0}, {"ppc64le", 0}, {"x86_64_v2", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(architecture_from_machine(c.machine), c.code) << c.machine;
}

TEST(OsVersion, IsTheKernelReleaseOfAnNtFamilySystem) {
  struct utsname names;
  ASSERT_EQ(uname(&names), 0);
  unsigned major = 0, minor = 0;
  ASSERT_EQ(std::sscanf(names.release, "%u.%u", &major, &minor), 2);
  PlatOsVersion version;
  // Every byte is set beforehand, so a service pack field that the call left alone would not
  // compare equal to 0.
  std::memset(&version, 0xFF, sizeof version);
  ASSERT_EQ(plat_os_version(&version), 1);
  EXPECT_EQ(version.major, major);
  EXPECT_EQ(version.minor, minor);
  EXPECT_EQ(version.platform_id, static_cast<uint32_t>(PLAT_FAMILY_NT));
  EXPECT_EQ(version.service_pack_major, 0);
  EXPECT_EQ(version.service_pack_minor, 0);
}

// The base bias alone, daylight time left out. New York keeps daylight time
// from March to November and Sydney from October to April, so whenever the
// test runs one of the two is in it.
TEST(ZoneBias, IsTheStandardOffsetInMinutesWestOfUtc) {
  struct Case {
    const char* zone;
    int32_t bias;
  };
  const Case cases[] = {
      {"Asia/Kolkata", -330},    {"America/St_Johns", 210},  {"UTC", 0},
      {"America/New_York", 300}, {"Australia/Sydney", -600},
  };
  for (const Case& c : cases) {
    ScopedEnv tz("TZ", c.zone);
    int32_t bias = 12345;
    EXPECT_EQ(plat_zone_bias(&bias), 1);
    EXPECT_EQ(bias, c.bias) << c.zone;
  }
}

// Seconds since 1970 of a local wall-clock reading in a zone without
// daylight time, bias minutes west of UTC.
time_t seconds_of(const PlatLocalTime& t, int32_t bias) {
  struct tm fields = {};
  // struct tm counts years from 1900 and months from 0.
  fields.tm_year = t.year - 1900;
  fields.tm_mon = t.month - 1;
  fields.tm_mday = t.day;
  fields.tm_hour = t.hour;
  fields.tm_min = t.minute;
  fields.tm_sec = t.second;
  // timegm takes the fields as UTC, and the bias then moves them to the true instant. For
  // 1970-01-01 05:30 in Kolkata it gives 19800, and -330 * 60 brings that to 0.
  return timegm(&fields) + bias * 60;
}

// The reading has to fall between two calls of time(), which allows for a second that turns over
// during the test. Kolkata has no daylight time, so one fixed bias undoes the zone.
TEST(LocalTime, IsTheWallClockOfTheZone) {
  ScopedEnv tz("TZ", "Asia/Kolkata");
  time_t before = time(nullptr);
  PlatLocalTime now = {};
  plat_local_time(&now);
  time_t after = time(nullptr);
  time_t read = seconds_of(now, -330);
  EXPECT_GE(read, before);
  EXPECT_LE(read, after);
}

// Read against the same fine clock: time() may lag it by a tick.
uint64_t realtime_ticks() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return (static_cast<uint64_t>(now.tv_sec) + 11644473600ull) * 10000000ull +
         static_cast<uint64_t>(now.tv_nsec) / 100;
}

TEST(UtcFileTime, CountsHundredsOfNanosecondsSince1601) {
  uint64_t before = realtime_ticks();
  uint64_t now = plat_utc_file_time();
  uint64_t after = realtime_ticks();
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
}

TEST(LocaleFile, YieldsTheLangAssignment) {
  struct Case {
    const char* text;
    const char* lang;  // null: none found
  };
  // Quotes, blanks around the assignment and a carriage return are stripped, and the last LANG
  // wins. A commented line, LANGUAGE and an empty value do not count as a LANG.
  const Case cases[] = {
      {"LANG=de_DE.UTF-8\n", "de_DE.UTF-8"},
      {"LANG=\"fr_FR.UTF-8\"\n", "fr_FR.UTF-8"},
      {"  LANG='ru_RU.KOI8-R'  \r\n", "ru_RU.KOI8-R"},
      {"# LANG=ja_JP.UTF-8\nLC_TIME=en_GB.UTF-8\n", nullptr},
      {"LANGUAGE=de:en\nLANG=nl_NL.UTF-8", "nl_NL.UTF-8"},
      {"LANG=en_US.UTF-8\nLANG=sv_SE.UTF-8\n", "sv_SE.UTF-8"},
      {"LANG=\n", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    char lang[64] = "untouched";
    int found = lang_from_locale_file(c.text, lang, sizeof lang);
    EXPECT_EQ(found, c.lang != nullptr) << c.text;
    // The text is compared only when both sides agree that there is one; a disagreement has
    // already been reported above.
    if (c.lang != nullptr && found) {
      EXPECT_STREQ(lang, c.lang) << c.text;
    }
  }
}

TEST(LangValue, SplitsIntoLocaleAndCodeset) {
  struct Case {
    const char* lang;
    const char* locale;
    const char* codeset;
  };
  // A modifier such as "@euro" belongs to neither part, and a value without a dot gives an empty
  // codeset rather than a failure.
  const Case cases[] = {
      {"de_DE.ISO-8859-1", "de_DE", "ISO-8859-1"},
      {"de_DE.ISO-8859-15@euro", "de_DE", "ISO-8859-15"},
      {"sr_RS@latin", "sr_RS", ""},
      {"C.UTF-8", "C", "UTF-8"},
      {"ja_JP", "ja_JP", ""},
  };
  for (const Case& c : cases) {
    char locale[32], codeset[32];
    ASSERT_EQ(split_lang(c.lang, locale, sizeof locale, codeset, sizeof codeset), 1);
    EXPECT_STREQ(locale, c.locale) << c.lang;
    EXPECT_STREQ(codeset, c.codeset) << c.lang;
  }
}

class DefaultLcid : public ScratchMachine {};

TEST_F(DefaultLcid, ComesFromTheMachinesLang) {
  struct Case {
    const char* locale_conf;     // null: no such file
    const char* default_locale;  // null: no such file
    uint32_t lcid;
  };
  const Case cases[] = {
      {"LANG=de_DE.UTF-8\n", nullptr, 0x0407},
      {nullptr, "LANG=\"fr_FR.UTF-8\"\n", 0x040C},
      {"LANG=ja_JP.UTF-8\n", "LANG=de_DE.UTF-8\n", 0x0411},
      {"# nothing set here\n", "LANG=ru_RU.KOI8-R\n", 0x0419},
      {"LANG=pt_BR\n", nullptr, 0x0416},
      {nullptr, nullptr, 0x0409},
      {"LANG=xx_YY.UTF-8\n", nullptr, 0x0409},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(root() / "etc");
    if (c.locale_conf) write_file("etc/locale.conf", c.locale_conf);
    if (c.default_locale) write_file("etc/default/locale", c.default_locale);
    EXPECT_EQ(plat_default_lcid(), c.lcid) << (c.locale_conf ? c.locale_conf : "-") << " / "
                                           << (c.default_locale ? c.default_locale : "-");
  }
}

}  // namespace
