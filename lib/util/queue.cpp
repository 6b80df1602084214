// Byte ring over caller-supplied storage.
#include "lib/util/queue.h"

#include <stddef.h>

Queue *QueueCreate(Queue *q, unsigned char *storage, int capacity) {
  if (capacity < 0) capacity = 0;
  // 16-bit positions would wrap before a larger ring does and overwrite
  // unread bytes; use only what they can address.
  if (capacity > QUEUE_MAX_CAPACITY) capacity = QUEUE_MAX_CAPACITY;
  q->buf = storage;
  q->buf_size = capacity;
  return QueueClear(q);
}

Queue *QueueClear(Queue *q) {
  q->in_pos = 0;
  q->out_pos = 0;
  q->data_count = 0;
  q->lost = 0;
  return q;
}

void QueueInput(Queue *q, unsigned char byte) {
  if (q->data_count >= q->buf_size) {
    if (q->lost < 255) q->lost++;
    return;
  }
  q->buf[q->in_pos] = byte;
  q->in_pos = static_cast<uint16_t>((q->in_pos + 1) % q->buf_size);
  q->data_count++;
}

int QueueOutput(Queue *q) {
  if (q->data_count <= 0) return 0;
  int byte = q->buf[q->out_pos];
  q->out_pos = static_cast<uint16_t>((q->out_pos + 1) % q->buf_size);
  q->data_count--;
  return byte;
}

int QueueGetDataCount(const Queue *q) { return q->data_count; }
