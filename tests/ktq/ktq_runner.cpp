#include "ktq_runner.h"

#include <fcntl.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

extern char** environ;

namespace ktq_test {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void KtqTest::SetUp() {
  std::string pattern = (fs::temp_directory_path() / "ktq-test-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  root_ = pattern;
}

void KtqTest::TearDown() {
  // Restore permissions a test took away, so that everything can be removed.
  std::error_code ignored;
  for (fs::recursive_directory_iterator it(root_, ignored), end; it != end; it.increment(ignored)) {
    if (!it->is_symlink()) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
  fs::remove_all(root_, ignored);
}

namespace {

pid_t spawn(const fs::path& root, const std::vector<std::string>& args, const fs::path& in, const fs::path& out,
            const fs::path& err) {
  std::vector<std::string> env_text = {"ZENTOR_ROOT=" + root.string()};
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::string(*entry).rfind("ZENTOR_ROOT=", 0) != 0) env_text.push_back(*entry);
  }
  std::vector<char*> env, argv = {const_cast<char*>(KTQ_PATH)};
  for (std::string& entry : env_text) env.push_back(entry.data());
  env.push_back(nullptr);
  std::vector<std::string> arg_text = args;
  for (std::string& arg : arg_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, KTQ_PATH, &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
}

}  // namespace

Outcome KtqTest::run_ktq(const std::vector<std::string>& args, const std::optional<std::string>& input) {
  fs::path in = "/dev/null", out = root_ / "stdout", err = root_ / "stderr";
  if (input) {
    in = root_ / "stdin";
    write_file(in, *input);
  }
  Outcome run;
  pid_t pid = spawn(root_, args, in, out, err);
  if (pid < 0) {
    ADD_FAILURE() << "cannot start " << KTQ_PATH;
    return run;
  }
  int wait_status = 0;
  waitpid(pid, &wait_status, 0);
  run.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  run.out = read_file(out);
  run.err = read_file(err);
  fs::remove(out);
  fs::remove(err);
  if (input) fs::remove(in);
  return run;
}

Outcome KtqTest::run_ktq_on_terminal(const std::vector<std::string>& args) {
  Outcome run;
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    ADD_FAILURE() << "cannot open a pseudo-terminal";
    return run;
  }
  std::string slave_path = ttyname(slave);
  fs::path out = root_ / "stdout";
  pid_t pid = spawn(root_, args, "/dev/null", out, slave_path);
  close(slave);
  // Drain the terminal while ktq runs, so that it never blocks on it.
  int wait_status = 0;
  char buffer[4096];
  fcntl(master, F_SETFL, O_NONBLOCK);
  for (bool running = pid > 0; running;) {
    running = waitpid(pid, &wait_status, WNOHANG) == 0;
    for (ssize_t got; (got = read(master, buffer, sizeof buffer)) > 0;) run.err.append(buffer, static_cast<size_t>(got));
    if (running) usleep(20'000);
  }
  close(master);
  if (pid <= 0) ADD_FAILURE() << "cannot start " << KTQ_PATH;
  run.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  run.out = read_file(out);
  fs::remove(out);
  return run;
}

pid_t KtqTest::start_ktq(const std::vector<std::string>& args) {
  pid_t pid = spawn(root_, args, "/dev/null", "/dev/null", "/dev/null");
  if (pid < 0) ADD_FAILURE() << "cannot start " << KTQ_PATH;
  return pid;
}

fs::path KtqTest::setting(const std::string& name) const { return root_ / "etc/Kestrin/Zentor" / name; }

}  // namespace ktq_test
