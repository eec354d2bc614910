#include "ktq_runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pty.h>
#include <spawn.h>
#include <sys/stat.h>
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

void remove_tree(const fs::path& top) {
  int top_fd = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (top_fd < 0) {
    std::error_code ignored;
    fs::remove(top, ignored);
    return;
  }
  std::vector<std::string> folders;  // folders directly in the top, still to empty
  size_t moved = 0;
  auto take_entries = [&](int dir_fd, bool is_top) {
    int list_fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = list_fd < 0 ? nullptr : fdopendir(list_fd);
    if (dir == nullptr) return;
    std::vector<std::pair<std::string, bool>> entries;
    while (const dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") entries.emplace_back(name, entry->d_type == DT_DIR);
    }
    closedir(dir);
    for (const auto& [name, is_dir] : entries) {
      if (!is_dir) {
        unlinkat(dir_fd, name.c_str(), 0);
      } else if (is_top) {
        folders.push_back(name);
      } else {
        std::string flat = ".removing-" + std::to_string(moved++);
        if (renameat(dir_fd, name.c_str(), top_fd, flat.c_str()) == 0) folders.push_back(flat);
      }
    }
  };
  take_entries(top_fd, true);
  while (!folders.empty()) {
    std::string name = folders.back();
    folders.pop_back();
    fchmodat(top_fd, name.c_str(), 0700, 0);
    int fd = openat(top_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      take_entries(fd, false);
      close(fd);
    }
    unlinkat(top_fd, name.c_str(), AT_REMOVEDIR);
  }
  close(top_fd);
  std::error_code ignored;
  fs::remove(top, ignored);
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
    if (!it->is_symlink())
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
  remove_tree(root_);
}

namespace {

// Starts ktq, or with a `wrapper` (a program and its arguments) that program
// with ktq's path and arguments after its own.
pid_t spawn(const fs::path& root, const std::vector<std::string>& args, const fs::path& in,
            const fs::path& out, const fs::path& err,
            const std::vector<std::string>& wrapper = {}) {
  std::vector<std::string> env_text = {"ZENTOR_ROOT=" + root.string()};
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::string(*entry).rfind("ZENTOR_ROOT=", 0) != 0) env_text.push_back(*entry);
  }
  std::vector<char*> env, argv;
  for (std::string& entry : env_text) env.push_back(entry.data());
  env.push_back(nullptr);
  std::vector<std::string> arg_text = wrapper;
  arg_text.emplace_back(KTQ_PATH);
  arg_text.insert(arg_text.end(), args.begin(), args.end());
  for (std::string& arg : arg_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  int spawned =
      wrapper.empty()
          ? posix_spawn(&pid, KTQ_PATH, &actions, nullptr, argv.data(), env.data())
          : posix_spawnp(&pid, wrapper[0].c_str(), &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
}

}  // namespace

Outcome KtqTest::run_ktq(const std::vector<std::string>& args,
                         const std::optional<std::string>& input) {
  return run_ktq_under({}, args, input);
}

Outcome KtqTest::run_ktq_under(const std::vector<std::string>& wrapper,
                               const std::vector<std::string>& args,
                               const std::optional<std::string>& input) {
  fs::path in = "/dev/null", out = root_ / "stdout", err = root_ / "stderr";
  if (input) {
    in = root_ / "stdin";
    write_file(in, *input);
  }
  Outcome run;
  pid_t pid = spawn(root_, args, in, out, err, wrapper);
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

pid_t KtqTest::start_ktq_writing(const std::vector<std::string>& args, const fs::path& out,
                                 const fs::path& err) {
  pid_t pid = spawn(root_, args, "/dev/null", out, err);
  if (pid < 0) ADD_FAILURE() << "cannot start " << KTQ_PATH;
  return pid;
}

Outcome KtqTest::finish_ktq(pid_t pid, const fs::path& out, const fs::path& err) {
  Outcome run;
  int wait_status = 0;
  if (pid > 0) waitpid(pid, &wait_status, 0);
  run.status = pid > 0 && WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  run.out = read_file(out);
  run.err = read_file(err);
  fs::remove(out);
  fs::remove(err);
  return run;
}

Outcome KtqTest::run_ktq_writing_to(const std::vector<std::string>& args,
                                    const fs::path& out_path) {
  fs::path err = root_ / "stderr";
  Outcome run;
  pid_t pid = spawn(root_, args, "/dev/null", out_path, err);
  if (pid < 0) {
    ADD_FAILURE() << "cannot start " << KTQ_PATH;
    return run;
  }
  int wait_status = 0;
  waitpid(pid, &wait_status, 0);
  run.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  run.err = read_file(err);
  fs::remove(err);
  return run;
}

Outcome KtqTest::run_ktq_on_terminal(const std::vector<std::string>& args, const fs::path& in) {
  Outcome run;
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    ADD_FAILURE() << "cannot open a pseudo-terminal";
    return run;
  }
  std::string slave_path = ttyname(slave);
  fs::path out = root_ / "stdout";
  pid_t pid = spawn(root_, args, in, out, slave_path);
  close(slave);
  // Drain the terminal while ktq runs, so that it never blocks on it.
  int wait_status = 0;
  char buffer[4096];
  fcntl(master, F_SETFL, O_NONBLOCK);
  for (bool running = pid > 0; running;) {
    running = waitpid(pid, &wait_status, WNOHANG) == 0;
    for (ssize_t got; (got = read(master, buffer, sizeof buffer)) > 0;)
      run.err.append(buffer, static_cast<size_t>(got));
    if (running) usleep(20'000);
  }
  close(master);
  if (pid <= 0) ADD_FAILURE() << "cannot start " << KTQ_PATH;
  run.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  run.out = read_file(out);
  fs::remove(out);
  return run;
}

pid_t KtqTest::start_ktq_on(const std::vector<std::string>& args, const fs::path& in,
                            const fs::path& out, const fs::path& err) {
  pid_t pid = spawn(root_, args, in, out, err);
  if (pid < 0) ADD_FAILURE() << "cannot start " << KTQ_PATH;
  return pid;
}

pid_t KtqTest::start_ktq(const std::vector<std::string>& args) {
  pid_t pid = spawn(root_, args, "/dev/null", "/dev/null", "/dev/null");
  if (pid < 0) ADD_FAILURE() << "cannot start " << KTQ_PATH;
  return pid;
}

Outcome KtqTest::run_ktq_unprivileged(const std::vector<std::string>& args) {
  if (geteuid() != 0) return run_ktq(args);
  constexpr uid_t kNobody = 65534;
  fs::permissions(root_, fs::perms::all, fs::perm_options::add);
  // nobody may not reach the build tree (a clone under /root, say), so it
  // runs a copy of ktq and of the library ktq loads, from the scratch root.
  fs::path bin = root_ / "unprivileged-bin";
  fs::create_directories(bin);
  fs::copy_file(KTQ_PATH, bin / "ktq", fs::copy_options::overwrite_existing);
  fs::copy_file(KTQ_LIBRARY, bin / KTQ_LIBRARY_NAME, fs::copy_options::overwrite_existing);
  fs::permissions(bin, fs::perms::all, fs::perm_options::add);
  const std::string program = (bin / "ktq").string();
  std::string library_setting = "LD_LIBRARY_PATH=" + bin.string();
  fs::path out = root_ / "stdout", err = root_ / "stderr";
  std::vector<std::string> arg_text = args;
  std::vector<char*> argv = {const_cast<char*>(program.c_str())};
  for (std::string& arg : arg_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::string root_setting = "ZENTOR_ROOT=" + root_.string();
  Outcome run;
  pid_t pid = fork();
  if (pid == 0) {
    int in_fd = open("/dev/null", O_RDONLY);
    int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in_fd < 0 || out_fd < 0 || err_fd < 0 || dup2(in_fd, 0) < 0 || dup2(out_fd, 1) < 0 ||
        dup2(err_fd, 2) < 0 || setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 ||
        setuid(kNobody) != 0) {
      _exit(127);
    }
    putenv(root_setting.data());
    putenv(library_setting.data());
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  if (pid < 0) {
    ADD_FAILURE() << "cannot fork";
    return run;
  }
  int wait_status = 0;
  waitpid(pid, &wait_status, 0);
  run.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  run.out = read_file(out);
  run.err = read_file(err);
  fs::remove(out);
  fs::remove(err);
  return run;
}

fs::path KtqTest::setting(const std::string& name) const {
  return root_ / "etc/Kestrin/Zentor" / name;
}

}  // namespace ktq_test
