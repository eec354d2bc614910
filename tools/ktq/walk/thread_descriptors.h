// Gives a checking thread a descriptor table of its own.
//
// Threads of one process share one table, and every open and close takes
// its lock: with eight threads checking small files that lock, not the
// files, sets the pace. A thread with a table of its own opens and closes
// without waiting on the others.
#ifndef KTQ_THREAD_DESCRIPTORS_H
#define KTQ_THREAD_DESCRIPTORS_H

namespace ktq {

// Moves the calling thread to a copy of the process's descriptor table.
// From then on it sees only the descriptors it opens itself (and those
// open at the call), so it must use no descriptor another thread opens
// later, and must close what it opens before it ends. Where the system
// refuses, the thread keeps the shared table, which only costs speed.
void use_own_descriptor_table();

}  // namespace ktq

#endif
