// Debian's chromium, started headless on a page from disk and stopped
// again by the test that needs it: each run has a scratch profile and is
// bounded in time (coreutils' timeout kills its whole process group).
#ifndef KTQ_TEST_HEADLESS_BROWSER_H
#define KTQ_TEST_HEADLESS_BROWSER_H

#include <filesystem>
#include <string>
#include <vector>

namespace ktq_test {

struct BrowserRun {
  bool finished = false;  // exited with status 0 within the time allowed
  std::string out;        // standard output: the DOM with --dump-dom
  std::string log;        // standard error, and why it did not finish
};

// Runs chromium with `arguments` (besides those every run needs) on the
// page, with `work` for its profile and output files.
BrowserRun run_chromium(const std::filesystem::path& page, const std::filesystem::path& work,
                        const std::vector<std::string>& arguments);

// An element of a serialized DOM: its tag name and its attributes' names,
// all in lower case. Serialized text never holds a raw '<', so every '<'
// starts a tag.
struct DomElement {
  std::string tag;
  std::vector<std::pair<std::string, std::string>> attributes;  // name, value as serialized
};
std::vector<DomElement> dom_elements(const std::string& dom);

}  // namespace ktq_test

#endif
