#include "headless_browser.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <sstream>

extern char** environ;

namespace ktq_test {

namespace fs = std::filesystem;

namespace {

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

BrowserRun run_chromium(const fs::path& page, const fs::path& work,
                        const std::vector<std::string>& arguments) {
  static int runs = 0;
  fs::path profile = work / ("chromium-profile-" + std::to_string(++runs));
  fs::create_directories(profile);
  std::vector<std::string> words = {"timeout",
                                    "-k",
                                    "10",
                                    "120",
                                    "chromium",
                                    "--headless",
                                    "--disable-gpu",
                                    "--no-first-run",
                                    "--no-default-browser-check",
                                    "--disable-background-networking",
                                    "--disable-component-update",
                                    "--disable-extensions",
                                    "--disable-sync",
                                    "--hide-scrollbars",
                                    "--user-data-dir=" + profile.string()};
  // Chromium's sandbox refuses to run as root.
  if (geteuid() == 0) words.emplace_back("--no-sandbox");
  words.insert(words.end(), arguments.begin(), arguments.end());
  words.push_back("file://" + fs::absolute(page).string());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  fs::path out = work / "chromium.out", err = work / "chromium.err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  int spawned = posix_spawnp(&pid, "timeout", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  BrowserRun run;
  if (spawned != 0) {
    run.log = "cannot start timeout";
    return run;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  run.out = contents(out);
  run.log = contents(err);
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.finished = code == 0;
  if (code == 124 || code == 137) run.log += "\nchromium did not finish within 120 s";
  if (code == 127) run.log += "\nchromium is not installed: tools/install-deps.sh all installs it";
  std::error_code ignored;
  fs::remove_all(profile, ignored);
  return run;
}

std::vector<DomElement> dom_elements(const std::string& dom) {
  std::vector<DomElement> elements;
  for (size_t at = dom.find('<'); at != std::string::npos; at = dom.find('<', at + 1)) {
    size_t n = at + 1;
    if (n < dom.size() && (dom[n] == '/' || dom[n] == '!')) continue;
    DomElement element;
    while (n < dom.size() && !std::isspace(static_cast<unsigned char>(dom[n])) && dom[n] != '>' &&
           dom[n] != '/')
      element.tag += dom[n++];
    element.tag = lower(element.tag);
    while (n < dom.size() && dom[n] != '>') {
      while (n < dom.size() && (std::isspace(static_cast<unsigned char>(dom[n])) || dom[n] == '/'))
        ++n;
      std::string name;
      while (n < dom.size() && dom[n] != '=' && dom[n] != '>' &&
             !std::isspace(static_cast<unsigned char>(dom[n])))
        name += dom[n++];
      std::string value;
      if (n < dom.size() && dom[n] == '=' && n + 1 < dom.size() && dom[n + 1] == '"') {
        size_t end = dom.find('"', n + 2);
        if (end == std::string::npos) end = dom.size();
        value = dom.substr(n + 2, end - n - 2);
        n = end + 1;
      }
      if (!name.empty()) element.attributes.emplace_back(lower(name), value);
    }
    elements.push_back(std::move(element));
  }
  return elements;
}

}  // namespace ktq_test
