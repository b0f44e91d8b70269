// Singly linked FIFO of USER_MSG records (linked through their `next`).
#pragma once

#include <cstdint>

#include "protocol_server/engine/user_msg.h"

struct FIFO {
  USER_MSG* head;
  USER_MSG* tail;
  int32_t count;
};

void queue_init(FIFO* queue);
void queue_append(FIFO* queue, USER_MSG* node);
USER_MSG* queue_pop(FIFO* queue);
USER_MSG* queue_peek(FIFO* queue);
