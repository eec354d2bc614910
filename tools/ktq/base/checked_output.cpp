#include "checked_output.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>

#include "exit_status.h"

namespace ktq {

CheckedOutput::~CheckedOutput() { drain(); }

bool CheckedOutput::write_all(const char* text, size_t size) {
  while (size > 0 && error_ == 0) {
    ssize_t done = ::write(fd_, text, size);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) {
      // A write that takes nothing would never finish: count it as no space.
      error_ = done < 0 ? errno : ENOSPC;
      break;
    }
    text += done;
    size -= static_cast<size_t>(done);
  }
  return error_ == 0;
}

bool CheckedOutput::drain() {
  bool written = write_all(pbase(), static_cast<size_t>(pptr() - pbase()));
  setp(buffer_, buffer_ + sizeof buffer_);
  return written;
}

CheckedOutput::int_type CheckedOutput::overflow(int_type c) {
  if (!drain()) return traits_type::eof();
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  *pptr() = traits_type::to_char_type(c);
  pbump(1);
  return c;
}

std::streamsize CheckedOutput::xsputn(const char* text, std::streamsize size) {
  if (error_ != 0) return 0;
  auto room = static_cast<std::streamsize>(epptr() - pptr());
  if (size <= room) {
    std::memcpy(pptr(), text, static_cast<size_t>(size));
    pbump(static_cast<int>(size));
    return size;
  }
  if (!drain() || !write_all(text, static_cast<size_t>(size))) return 0;
  return size;
}

int CheckedOutput::sync() { return drain() ? 0 : -1; }

std::string system_reason(int error_number) { return std::strerror(error_number); }

int finish_output(int status, std::ostream& out, const CheckedOutput& out_buffer, std::ostream& err,
                  const CheckedOutput& err_buffer) {
  out.flush();
  if (out_buffer.error() != 0) {
    err << "ktq: cannot write to standard output: " << system_reason(out_buffer.error()) << '\n';
    status = kExitUnreadable;
  }
  err.flush();
  if (err_buffer.error() != 0) status = kExitUnreadable;
  return status;
}

}  // namespace ktq
