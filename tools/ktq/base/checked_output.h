// Standard output and standard error written with write(2) and checked: the
// first failed or short write is kept with its errno, so that a run whose
// output was lost (a full disk, a closed pipe) can say so and fail instead
// of reporting success.
#ifndef KTQ_CHECKED_OUTPUT_H
#define KTQ_CHECKED_OUTPUT_H

#include <iosfwd>
#include <streambuf>
#include <string>

namespace ktq {

class CheckedOutput : public std::streambuf {
 public:
  explicit CheckedOutput(int fd) : fd_(fd) { setp(buffer_, buffer_ + sizeof buffer_); }
  CheckedOutput(const CheckedOutput&) = delete;
  CheckedOutput& operator=(const CheckedOutput&) = delete;
  ~CheckedOutput() override;

  // The errno of the first write that failed, 0 while none has.
  int error() const { return error_; }

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* text, std::streamsize size) override;
  int sync() override;

 private:
  bool drain();
  bool write_all(const char* text, size_t size);

  int fd_;
  int error_ = 0;
  char buffer_[1 << 16];
};

// The exit status of a run once its output is flushed: `status`, or 3 with a
// message on `err` when standard output could not be written, or 3 when
// standard error could not be written (nowhere left to say so).
int finish_output(int status, std::ostream& out, const CheckedOutput& out_buffer, std::ostream& err,
                  const CheckedOutput& err_buffer);

// "ktq: MESSAGE: REASON" for an errno value.
std::string system_reason(int error_number);

}  // namespace ktq

#endif
