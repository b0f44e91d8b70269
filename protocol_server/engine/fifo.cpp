/*
 * Links messages through their own next field, so a message can stand in one queue only once at a
 * time; references are the callers' concern.
 */
#include "protocol_server/engine/fifo.h"

void queue_init(FIFO* queue) {
  queue->head = nullptr;
  queue->tail = nullptr;
  queue->count = 0;
}

void queue_append(FIFO* queue, USER_MSG* node) {
  node->next = nullptr;
  if (queue->tail == nullptr) {
    queue->head = node;
  } else {
    queue->tail->next = node;
  }
  queue->tail = node;
  ++queue->count;
}

USER_MSG* queue_pop(FIFO* queue) {
  if (queue->count == 0) return nullptr;
  USER_MSG* node = queue->head;
  queue->head = node->next;
  --queue->count;
  // The tail must be cleared too, because queue_append tests it for emptiness.
  if (queue->count == 0) {
    queue->head = nullptr;
    queue->tail = nullptr;
  }
  node->next = nullptr;
  return node;
}

USER_MSG* queue_peek(FIFO* queue) { return queue->count == 0 ? nullptr : queue->head; }
