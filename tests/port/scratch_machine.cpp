/*
 * Gives a test a temporary folder as its machine's root and puts the process's environment back
 * afterwards. SetUp makes the folder and ZENTOR_ROOT names it until TearDown; settings are files
 * below it, holding raw bytes such as the encoders here build. Environment and umask belong to the
 * whole process, so nested scoped changes must end in reverse order.
 */
#include "scratch_machine.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <fstream>

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  // Copied before setenv can overwrite it; saved_ stays empty for an unset variable, which the
  // destructor then unsets again.
  if (const char* old = getenv(name)) saved_ = old;
  setenv(name, value, 1);
  tzset();
}

ScopedEnv::~ScopedEnv() {
  if (saved_)
    setenv(name_.c_str(), saved_->c_str(), 1);
  else
    unsetenv(name_.c_str());
  tzset();
}

void ScratchMachine::SetUp() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "zentor-port-XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern holds the real path afterwards.
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  root_ = pattern;
  root_env_.emplace("ZENTOR_ROOT", root_.c_str());
}

void ScratchMachine::TearDown() {
  root_env_.reset();
  std::error_code ignored;
  // root_ is still empty if SetUp failed to make the folder.
  if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
}

void ScratchMachine::write_file(const std::string& relative,
                                const std::string& bytes) {
  std::filesystem::path path = root_ / relative;
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

void ScratchMachine::write_setting(const std::string& name,
                                   const std::string& bytes) {
  write_file("etc/Kestrin/Zentor/" + name, bytes);
}

// Low byte first, then a two-byte terminator: u"A" gives 41 00 00 00.
std::string utf16le_text(const std::u16string& text) {
  std::string bytes;
  for (char16_t unit : text) {
    bytes += static_cast<char>(unit & 0xFF);
    bytes += static_cast<char>(unit >> 8);
  }
  bytes.append(2, '\0');
  return bytes;
}

// width is at most 8; 258 in 4 bytes gives 02 01 00 00.
std::string little_endian(uint64_t value, size_t width) {
  std::string bytes;
  for (size_t i = 0; i < width; ++i)
    bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
  return bytes;
}

std::u16string to_u16(const std::string& ascii) {
  return std::u16string(ascii.begin(), ascii.end());
}

ScopedUmask::ScopedUmask(mode_t mask) : saved_(umask(mask)) {}
ScopedUmask::~ScopedUmask() { umask(saved_); }
