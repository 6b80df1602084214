// Byte ring over caller-supplied storage.
//
// A Queue never allocates: the caller hands it storage (typically a buffer
// inside the record that embeds the queue) and keeps that storage alive as
// long as the queue is used.  When the ring is full, new bytes are dropped
// (never overwriting unread ones) and counted in `lost`.  One thread only;
// every operation takes constant time.
#ifndef VOK_UTIL_QUEUE_H
#define VOK_UTIL_QUEUE_H

#include <stdint.h>

// Largest usable capacity: positions are 16-bit.
enum { QUEUE_MAX_CAPACITY = 65536 };

struct Queue {
  uint16_t in_pos;      // where the next byte is stored
  uint16_t out_pos;     // where the next byte is taken from
  int32_t buf_size;     // capacity (0 ... QUEUE_MAX_CAPACITY)
  unsigned char *buf;   // the caller's storage, not owned
  int32_t data_count;   // bytes held (0 ... buf_size)
  uint8_t lost;         // bytes dropped while full, saturating at 255
};

// Binds `storage` (at least `capacity` bytes, owned by the caller) to q and
// empties it.  A negative capacity counts as 0 (the queue holds nothing); a
// capacity above QUEUE_MAX_CAPACITY uses only the first QUEUE_MAX_CAPACITY
// bytes, since positions cannot address more.  Returns q.
Queue *QueueCreate(Queue *q, unsigned char *storage, int capacity);
// Empties q: both positions, the byte count and `lost` become 0.  The
// storage is not touched.  Returns q.
Queue *QueueClear(Queue *q);
// Appends `byte`.  When q is full the byte is dropped and `lost` is
// incremented (unless already 255); nothing held is overwritten.
void QueueInput(Queue *q, unsigned char byte);
// Takes the oldest byte out and returns it (0 ... 255).  An empty queue
// returns 0 and changes nothing, so ask QueueGetDataCount() first when a
// zero byte must be told from "empty".
int QueueOutput(Queue *q);
// Number of bytes held.
int QueueGetDataCount(const Queue *q);

#endif
