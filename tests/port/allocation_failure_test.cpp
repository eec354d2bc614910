// Fails the 1st, 2nd, ... allocation of one call of the port's library, in a
// process of its own each time, until the call runs without a failure, and
// checks what each failure left: no crash, no leak, a result of 0 with the
// earlier state intact or a whole record, and no temporary file.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "failing_allocator.h"
#include "crypto_primitives.h"
#include "scratch_machine.h"
#include "test_hex.h"
#include "zentor/appinfo.h"

namespace fs = std::filesystem;

// Present in the sanitized build only.
extern "C" int __lsan_do_recoverable_leak_check(void) __attribute__((weak));

namespace {

const uint64_t kTicksPerSecond = 10000000ull;
const uint64_t kSecondsTo1970 = 11644473600ull;
const char kEarlier[] = "EARLIER RECORD";
const std::string kPlain = "caf\xC3\xA9 survey";
const long kMostAllocations = 100000;
const char kUtf8[] = "de_DE.UTF-8";
const char kLatin[] = "de_DE.ISO-8859-1";

struct Scenario {
  const char* name;
  const char* lang;  // the machine's LANG
  bool ansi;
  bool warm;     // the process has made a call before the one that fails
  bool earlier;  // a record of the same name is already there
  bool every_later;  // the failed allocation and every one after it fail
};

// What the child reports through its pipe.
struct Outcome {
  int result;
  int injected;
  int leaked;
  long allocations;
};

std::string content_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every file under root, by its path relative to root.
std::map<std::string, std::string> files_under(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root))
    if (!entry.is_directory())
      files[fs::relative(entry.path(), root).string()] = content_of(entry.path());
  return files;
}

// "" for a whole record carrying kPlain, else what is wrong with it.
std::string fault_of_record(const std::string& file) {
  static const std::regex pattern(
      "<\\?xml version=\"1\\.0\" encoding=\"utf-8\"\\?>"
      "<KestrinLumoApplication SUM=\"([0-9A-F]{32})\">"
      "(<Version>3\\.2</Version>"
      "<OSVersion>W(?:\\.\\d+){6}</OSVersion>"
      "<Date>([^<]*)</Date>"
      "<Locale>\\d+</Locale>"
      "<ID>(?:\\{GUID-1\\})?</ID>"
      "<Encrypted C=\"([RX])\">([0-9A-F]*)</Encrypted>)"
      "</KestrinLumoApplication>");
  std::smatch pieces;
  if (!std::regex_match(file, pieces, pattern)) return "ill-formed record: " + file;
  std::string body = pieces[2].str(), date = pieces[3].str();
  uint8_t digest[16];
  if (!md5_digest(body.data(), body.size(), digest)) return "no md5";
  if (HexOf(digest, 16) != pieces[1].str()) return "wrong SUM: " + file;
  if (!md5_digest(date.data(), date.size(), digest)) return "no md5";
  // RC4 keyed with the date text's MD5, or that MD5 as a repeated XOR mask.
  std::vector<uint8_t> payload = BytesOfHex(pieces[5].str());
  if (pieces[4].str() == "R") {
    Rc4State state;
    rc4_init(&state, digest, sizeof digest);
    rc4_apply(&state, payload.data(), payload.size());
  } else {
    for (size_t i = 0; i < payload.size(); ++i) payload[i] ^= digest[i % 16];
  }
  if (std::string(payload.begin(), payload.end()) != kPlain) return "wrong payload: " + file;
  return "";
}

// kPlain in the ANSI code page of a LANG this test uses.
const char* ansi_text(const char* lang) {
  return strstr(lang, "ISO-8859-1") != nullptr ? "caf\xE9 survey" : "caf\xC3\xA9 survey";
}

int call_library(const Scenario& scenario, bool warm_up) {
  if (scenario.ansi)
    return WriteAppInfoA(warm_up ? "warmup.xml" : "app.xml", "", ansi_text(scenario.lang));
  return WriteAppInfoW(warm_up ? u"warmup.xml" : u"app.xml", nullptr, u"caf\u00E9 survey");
}

// In the child: at most one warm-up call, then the call whose allocation
// fail_at fails; the outcome goes to the parent through fd.
[[noreturn]] void run_child(const Scenario& scenario, long fail_at, int fd) {
  Outcome outcome = {};
  if (scenario.warm && call_library(scenario, true) != 1) _exit(3);
  failing_allocator_arm(fail_at, scenario.every_later);
  outcome.result = call_library(scenario, false);
  outcome.injected = failing_allocator_disarm();
  outcome.allocations = failing_allocator_count();
  if (__lsan_do_recoverable_leak_check != nullptr)
    outcome.leaked = __lsan_do_recoverable_leak_check() != 0;
  ssize_t written = write(fd, &outcome, sizeof outcome);
  _exit(written == static_cast<ssize_t>(sizeof outcome) ? 0 : 4);
}

// Names the scenario in test listings.
void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

class AllocationFailure : public ScratchMachine,
                          public ::testing::WithParamInterface<Scenario> {
 protected:
  void SetUp() override {
    ScratchMachine::SetUp();
    uint64_t now = (static_cast<uint64_t>(time(nullptr)) + kSecondsTo1970) * kTicksPerSecond;
    write_setting("InstallDate", little_endian(now - 86400 * kTicksPerSecond, 8));
    write_setting("guid", utf16le_text(u"{GUID-1}"));
    write_file("etc/locale.conf", std::string("LANG=") + GetParam().lang + "\n");
  }

  fs::path data_folder() const { return root() / "var/lib/KestrinZentor"; }

  // The machine as each child finds it: no data folder, or one holding only
  // the earlier record.
  void arrange() {
    fs::remove_all(data_folder());
    if (GetParam().earlier) write_file("var/lib/KestrinZentor/app.KTQ", kEarlier);
  }

  // Runs one child; false when it did not report (a crash or an exit).
  bool run(long fail_at, Outcome* outcome) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    pid_t child = fork();
    if (child == 0) {
      close(fds[0]);
      run_child(GetParam(), fail_at, fds[1]);
    }
    close(fds[1]);
    ssize_t got = child > 0 ? read(fds[0], outcome, sizeof *outcome) : -1;
    close(fds[0]);
    int status = 0;
    if (child > 0) waitpid(child, &status, 0);
    if (child < 0)
      ADD_FAILURE() << "allocation " << fail_at << ": no child process";
    else if (WIFSIGNALED(status))
      ADD_FAILURE() << "allocation " << fail_at << ": killed by signal " << WTERMSIG(status)
                    << " (" << strsignal(WTERMSIG(status)) << ")";
    else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      ADD_FAILURE() << "allocation " << fail_at << ": exit status " << WEXITSTATUS(status)
                    << " (a crash the sanitizer caught, when it reports one above)";
    return got == static_cast<ssize_t>(sizeof *outcome) && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
  }
};

}  // namespace

// The checks in this process touch nothing the library sets up on first use
// (the MD5 and RC4 here keep no global state), so each child's call is the
// first call of its process unless the scenario makes one before it.
TEST_P(AllocationFailure, EveryFailureGivesZeroOrAWholeRecordAndLeavesNothing) {
  const Scenario& scenario = GetParam();
  arrange();
  std::map<std::string, std::string> before = files_under(root());
  before.erase("var/lib/KestrinZentor/app.KTQ");
  long zeros = 0, wholes = 0, unreported = 0, fail_at = 1;
  for (; fail_at <= kMostAllocations; ++fail_at) {
    arrange();
    Outcome outcome;
    if (!run(fail_at, &outcome)) {
      if (++unreported == 20) break;  // enough to show the fault
      continue;
    }
    SCOPED_TRACE("allocation " + std::to_string(fail_at) + " of the call failed");
    EXPECT_FALSE(outcome.leaked) << "the call leaked memory";
    std::map<std::string, std::string> after = files_under(root());
    after.erase("var/lib/KestrinZentor/warmup.KTQ");
    auto record = after.find("var/lib/KestrinZentor/app.KTQ");
    if (outcome.result == 1) {
      ASSERT_NE(record, after.end());
      EXPECT_EQ(fault_of_record(record->second), "");
    } else {
      EXPECT_EQ(outcome.result, 0);
      if (scenario.earlier) {
        ASSERT_NE(record, after.end()) << "the earlier record was lost";
        EXPECT_EQ(record->second, kEarlier);
      } else {
        EXPECT_EQ(record, after.end()) << "a record although the call returned 0";
      }
    }
    if (record != after.end()) after.erase(record);
    EXPECT_EQ(after, before) << "files other than the record changed";
    if (!outcome.injected) {
      EXPECT_EQ(outcome.result, 1) << "the call failed with no failure injected";
      EXPECT_EQ(outcome.allocations, fail_at - 1) << "every allocation point was tried";
      break;
    }
    (outcome.result == 1 ? wholes : zeros) += 1;
    if (::testing::Test::HasFatalFailure()) break;
  }
  ASSERT_LT(unreported, 20) << "children stopped reporting";
  ASSERT_LE(fail_at, kMostAllocations) << "the call never ran without a failure";
  std::cout << scenario.name << ": " << fail_at - 1 << " allocation points failed in turn, "
            << zeros << " gave 0, " << wholes << " gave a whole record\n";
  EXPECT_GT(fail_at, 1) << "the call allocated nothing, so nothing was tried";
}

// A first call in a process (the libraries it uses set themselves up on
// first use) and a later one; a lone failure and a machine that stays out of
// memory from then on.
INSTANTIATE_TEST_SUITE_P(
    Calls, AllocationFailure,
    ::testing::Values(
        Scenario{"WideFirstCall", kUtf8, false, false, false, false},
        Scenario{"WideFirstCallOverARecord", kUtf8, false, false, true, false},
        Scenario{"WideLaterCall", kUtf8, false, true, true, false},
        Scenario{"WideFirstCallOutOfMemory", kUtf8, false, false, true, true},
        Scenario{"WideLaterCallOutOfMemory", kUtf8, false, true, true, true},
        Scenario{"AnsiFirstCall", kUtf8, true, false, false, false},
        Scenario{"AnsiFirstCallOverARecord", kUtf8, true, false, true, false},
        Scenario{"AnsiLaterCall", kUtf8, true, true, true, false},
        Scenario{"AnsiFirstCallOutOfMemory", kUtf8, true, false, true, true},
        Scenario{"AnsiLaterCallOutOfMemory", kUtf8, true, true, true, true},
        Scenario{"LatinFirstCallOutOfMemory", kLatin, true, false, true, true},
        Scenario{"LatinLaterCallOutOfMemory", kLatin, true, true, true, true}),
    [](const ::testing::TestParamInfo<Scenario>& info) { return info.param.name; });

// A Latin-1 LANG: reading the machine's LANG allocates nothing, so no lone
// failed allocation can make the call read its ANSI text as UTF-8.
INSTANTIATE_TEST_SUITE_P(
    LatinCodePage, AllocationFailure,
    ::testing::Values(Scenario{"LatinFirstCall", kLatin, true, false, false, false},
                      Scenario{"LatinLaterCall", kLatin, true, true, true, false}),
    [](const ::testing::TestParamInfo<Scenario>& info) { return info.param.name; });
