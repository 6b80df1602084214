// Byte ring over caller-supplied storage; never allocates, drops bytes when full.
#ifndef VOK_UTIL_QUEUE_H
#define VOK_UTIL_QUEUE_H

#include <stdint.h>

struct Queue {
  uint16_t in_pos;      // where the next byte is stored
  uint16_t out_pos;     // where the next byte is taken from
  int32_t buf_size;     // capacity (at most 65536)
  unsigned char *buf;   // the caller's storage, not owned
  int32_t data_count;   // bytes held
  uint8_t lost;         // bytes dropped while full, saturating at 255
};

// Binds storage and capacity, then clears.  Returns q.
Queue *QueueCreate(Queue *q, unsigned char *storage, int capacity);
// Empties the queue (storage untouched).  Returns q.
Queue *QueueClear(Queue *q);
// Appends a byte, or counts it in lost when full.
void QueueInput(Queue *q, unsigned char byte);
// Takes the oldest byte out; 0 when empty (ask QueueGetDataCount first).
int QueueOutput(Queue *q);
int QueueGetDataCount(const Queue *q);

#endif
