// A throw-away machine directory for one test: $ZENTOR_ROOT points at it
// while the test runs, and it is removed with everything in it afterwards.
#ifndef ZENTOR_TESTS_PORT_SCRATCH_MACHINE_H
#define ZENTOR_TESTS_PORT_SCRATCH_MACHINE_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// Sets an environment variable for the life of the object, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

class ScratchMachine : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  const std::filesystem::path& root() const { return root_; }
  // Writes bytes to <root>/relative, making its folders.
  void write_file(const std::string& relative, const std::string& bytes);
  // One settings value of the key Software\Kestrin\Zentor.
  void write_setting(const std::string& name, const std::string& bytes);

 private:
  std::filesystem::path root_;
  std::optional<ScopedEnv> root_env_;
};

// A UTF-16LE registry text with its terminator.
std::string utf16le_text(const std::u16string& text);
// An integer's little-endian bytes.
std::string little_endian(uint64_t value, size_t width);
// Widens an ASCII text to UTF-16, unit for unit.
std::u16string to_u16(const std::string& ascii);

// Sets the process umask for the life of the object.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask);
  ~ScopedUmask();

 private:
  mode_t saved_;
};

#endif
