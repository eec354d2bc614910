// Whether a call may write at all: within 1440 days of the install date, and
// only on NT-family systems below the configured version cut-off.
#ifndef ZENTOR_COLLECTION_GATE_H
#define ZENTOR_COLLECTION_GATE_H

// 1 when this call may write a record, 0 when the gate is closed. A settings
// value that exists but cannot be read closes the gate: it cannot tell.
int IsCollectionAllowed(void);

// 1 when the operating system is cut off: the version query fails, the
// family is not NT, the version is at or above the cut-off, or a cut-off
// value exists but cannot be read.
int IsUnsupportedOS(void);

#endif
