/*
 * Keeps an array of untyped pointers whose capacity follows the item count, growing by one step on
 * append and shrinking on removal. Apart from delete_array_list, the functions that take a list
 * pass it through checkList first, and reallocation goes through resize. A null list or a failed
 * allocation thus ends in fatal, which does not return, so the code after these calls needs no
 * error path. An index outside the items is no misuse and yields null or false.
 */
#include "protocol_server/engine/array_list.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

[[noreturn]] void defaultFatal() { std::exit(1); }

ARRAY_LIST_FATAL g_fatal = nullptr;

// Flushes first, since a handler may end the process without writing out buffered text. Should a
// handler return, defaultFatal still ends the process and keeps the [[noreturn]] promise.
[[noreturn]] void fatal() {
  std::fflush(stdout);
  if (g_fatal != nullptr) g_fatal();
  defaultFatal();
}

[[noreturn]] void missingList() {
  std::printf("Die angegebene Arraylist wurde nicht initialisiert.");
  fatal();
}

[[noreturn]] void noMemory(const char* operation) {
  std::printf("%s : not enough memory\n", operation);
  fatal();
}

void checkList(const ARRAY_LIST* list) {
  if (list == nullptr) missingList();
}

// Callers must not pass a capacity below the count, or items would be cut off. Added slots are
// uninitialised, so only those below the count may be read.
void resize(ARRAY_LIST* list, int32_t capacity, const char* operation) {
  void* grown = std::realloc(list->items, sizeof(void*) * static_cast<size_t>(capacity));
  if (grown == nullptr) noMemory(operation);
  list->items = static_cast<void**>(grown);
  list->capacity = capacity;
}

// The callback gets the slot's address, not the item. The count stays as it is; the caller closes
// the gap or resets the count.
void freeItem(ARRAY_LIST* list, int32_t index) {
  if (list->free != nullptr) {
    list->free(&list->items[index]);
  } else {
    list->items[index] = nullptr;
  }
}

}  // namespace

void array_list_set_fatal_handler(ARRAY_LIST_FATAL handler) { g_fatal = handler; }

bool array_list_identity(const void* key, const void* item) { return key == item; }

// Either function may be null: without `compare`, array_list_find answers -1 for every key;
// without `freeFn`, removed items are dropped but not released.
ARRAY_LIST* new_array_list(bool (*compare)(const void*, const void*), void (*freeFn)(void**)) {
  auto* list = static_cast<ARRAY_LIST*>(std::calloc(1, sizeof(ARRAY_LIST)));
  if (list == nullptr) noMemory("new_array_list");
  list->items = static_cast<void**>(std::calloc(ARRAY_LIST_STEP, sizeof(void*)));
  if (list->items == nullptr) {
    std::free(list);
    noMemory("new_array_list - elements");
  }
  list->capacity = ARRAY_LIST_STEP;
  list->compare = compare;
  list->free = freeFn;
  return list;
}

// Nulls the caller's pointer at the end, so a second call on the same variable does nothing.
void delete_array_list(ARRAY_LIST** list) {
  if (list == nullptr || *list == nullptr) return;
  array_list_clear(*list);
  std::free((*list)->items);
  std::free(*list);
  *list = nullptr;
}

void array_list_add_append(ARRAY_LIST* list, void* item) {
  checkList(list);
  if (list->count == list->capacity) resize(list, list->capacity + ARRAY_LIST_STEP, "array_list_add_append");
  list->items[list->count++] = item;
}

void array_list_clear(ARRAY_LIST* list) {
  checkList(list);
  for (int32_t i = 0; i < list->count; ++i) freeItem(list, i);
  list->count = 0;
  if (list->capacity > ARRAY_LIST_STEP) resize(list, ARRAY_LIST_STEP, "array_list_clear");
}

void* array_list_get(ARRAY_LIST* list, int32_t index) {
  checkList(list);
  if (index < 0 || index >= list->count) return nullptr;
  return list->items[index];
}

// Returns the index of the first match, so later duplicates stay unseen, or -1.
int32_t array_list_find(ARRAY_LIST* list, const void* key) {
  checkList(list);
  if (list->count == 0 || list->compare == nullptr) return -1;
  for (int32_t i = 0; i < list->count; ++i) {
    if (list->compare(key, list->items[i])) return i;
  }
  return -1;
}

bool array_list_remove_index(ARRAY_LIST* list, int32_t index) {
  checkList(list);
  if (index < 0 || index >= list->count) return false;
  freeItem(list, index);
  // Keeps the order of the rest: removing index 1 of 4 items moves 4 - 1 - 1 = 2 pointers,
  // removing the last moves none.
  std::memmove(&list->items[index], &list->items[index + 1],
               sizeof(void*) * static_cast<size_t>(list->count - index - 1));
  --list->count;
  // Waits for six free slots, so that one is left after the shrink: at capacity 10, falling to 4
  // items gives capacity 5, and the next append needs no reallocation.
  if (list->capacity - list->count >= ARRAY_LIST_STEP + 1) {
    resize(list, list->capacity - ARRAY_LIST_STEP, "array_list_remove_index");
  }
  return true;
}

bool array_list_remove_range(ARRAY_LIST* list, int32_t first, int32_t last) {
  checkList(list);
  if (first < 0 || last >= list->count || first > last) return false;
  if (first == last) return array_list_remove_index(list, first);
  for (int32_t i = first; i <= last; ++i) freeItem(list, i);
  int32_t removed = last - first + 1;
  std::memmove(&list->items[first], &list->items[last + 1],
               sizeof(void*) * static_cast<size_t>(list->count - last - 1));
  list->count -= removed;
  if (list->capacity - list->count > ARRAY_LIST_STEP) {
    // With capacity 15 and 11 items, removing 2 to 7 leaves 5 items and a capacity of 15 - (6 - 1)
    // = 10.
    int32_t capacity = list->capacity - (removed - 1);
    // Never below the items held nor below one step.
    if (capacity < list->count) capacity = list->count;
    if (capacity < ARRAY_LIST_STEP) capacity = ARRAY_LIST_STEP;
    resize(list, capacity, "array_list_remove_range");
  }
  return true;
}

int32_t array_list_size(ARRAY_LIST* list) {
  checkList(list);
  return list->count;
}
