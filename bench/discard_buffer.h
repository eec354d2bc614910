// An output that swallows what it is given, so that a benchmark measures the
// formatting of ktq's output but not a terminal or a file.
#ifndef KTQ_BENCH_DISCARD_BUFFER_H
#define KTQ_BENCH_DISCARD_BUFFER_H

#include <streambuf>

namespace ktq_bench {

class DiscardBuffer : public std::streambuf {
 protected:
  int overflow(int c) override { return c; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

}  // namespace ktq_bench

#endif
