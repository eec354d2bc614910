// ktq's exit statuses, the same for every command.
#ifndef KTQ_EXIT_STATUS_H
#define KTQ_EXIT_STATUS_H

namespace ktq {

// Exit status: 0 every record ok, 1 some record has findings, 2 a usage
// error, 3 some input could not be read (3 wins over 1).
enum ExitStatus { kExitOk = 0, kExitFindings = 1, kExitUsage = 2, kExitUnreadable = 3 };

// Combines two statuses of one run: unreadable over findings over ok.
inline int worse_status(int a, int b) {
  auto rank = [](int status) {
    return status == kExitUnreadable ? 2 : status == kExitFindings ? 1 : 0;
  };
  return rank(a) >= rank(b) ? a : b;
}

}  // namespace ktq

#endif
