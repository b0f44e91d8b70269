// The engine's growable pointer list. It grows and shrinks in steps of 5.
// Misuse (a missing list) and exhausted memory end the process with code 1
// after their message, as the server's start-up contract says.
#pragma once

#include <cstdint>

struct ARRAY_LIST {
  void** items;
  int32_t count;
  int32_t capacity;
  bool (*compare)(const void* key, const void* item);
  void (*free)(void** slot);  // called with the item's slot; may be none
};

constexpr int32_t ARRAY_LIST_STEP = 5;

ARRAY_LIST* new_array_list(bool (*compare)(const void*, const void*), void (*freeFn)(void**));
void delete_array_list(ARRAY_LIST** list);  // clears (freeing items) and frees the list

void array_list_add_append(ARRAY_LIST* list, void* item);
void array_list_clear(ARRAY_LIST* list);
void* array_list_get(ARRAY_LIST* list, int32_t index);
int32_t array_list_find(ARRAY_LIST* list, const void* key);
bool array_list_remove_index(ARRAY_LIST* list, int32_t index);
bool array_list_remove_range(ARRAY_LIST* list, int32_t first, int32_t last);
int32_t array_list_size(ARRAY_LIST* list);

// Compare function "identity": the key is the item itself.
bool array_list_identity(const void* key, const void* item);

// The process end used for misuse and lack of memory (exit code 1). Tests
// may replace it to observe the call; it must not return.
using ARRAY_LIST_FATAL = void (*)(void);
void array_list_set_fatal_handler(ARRAY_LIST_FATAL handler);
