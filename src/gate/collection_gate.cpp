#include "gate/collection_gate.h"

// Every call is let through until the install-date window and the OS cut-off
// are in place.
int IsCollectionAllowed(void) { return 1; }
