#ifndef ZENTOR_COLLECTION_GATE_H
#define ZENTOR_COLLECTION_GATE_H

// 1 when this call may write a record, 0 when the gate is closed.
int IsCollectionAllowed(void);

#endif
