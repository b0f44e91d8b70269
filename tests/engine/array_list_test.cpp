/*
 * Checks the growable pointer list and the message queue of the protocol server. The list tests
 * store small integers as pointers and follow count, capacity and the free callback through
 * adding, removing and clearing. The queue test links two messages and takes them out in order
 * until both ends are empty.
 */
#include <gtest/gtest.h>

#include <vector>

#include "protocol_server/engine/array_list.h"
#include "protocol_server/engine/fifo.h"

namespace {

std::vector<intptr_t> g_freed;
// Notes the value before clearing the slot, so a test can see which items were freed and in what
// order.
void recordFree(void** slot) {
  g_freed.push_back(reinterpret_cast<intptr_t>(*slot));
  *slot = nullptr;
}
// The result is only compared or stored, never dereferenced.
void* item(intptr_t v) { return reinterpret_cast<void*>(v); }

TEST(ArrayList, GrowsAndShrinksInStepsOfFive) {
  ARRAY_LIST* list = new_array_list(array_list_identity, nullptr);
  EXPECT_EQ(list->capacity, 5);
  // The first five items fill the initial capacity; the sixth makes it 10.
  for (intptr_t i = 1; i <= 6; ++i) array_list_add_append(list, item(i));
  EXPECT_EQ(list->capacity, 10);
  EXPECT_EQ(array_list_size(list), 6);
  EXPECT_EQ(array_list_get(list, 5), item(6));
  EXPECT_EQ(array_list_get(list, 6), nullptr);
  EXPECT_EQ(array_list_get(list, -1), nullptr);
  EXPECT_TRUE(array_list_remove_index(list, 0));  // 5 items, 5 free: stays
  EXPECT_EQ(list->capacity, 10);
  EXPECT_TRUE(array_list_remove_index(list, 0));  // 4 items, 6 free: shrinks
  EXPECT_EQ(list->capacity, 5);
  EXPECT_EQ(array_list_get(list, 0), item(3));
  // Four items are left, so index 4 is just past the end.
  EXPECT_FALSE(array_list_remove_index(list, 4));
  delete_array_list(&list);
  EXPECT_EQ(list, nullptr);
}

TEST(ArrayList, FindUsesTheCompareFunction) {
  ARRAY_LIST* list = new_array_list(array_list_identity, nullptr);
  EXPECT_EQ(array_list_find(list, item(1)), -1);
  array_list_add_append(list, item(7));
  array_list_add_append(list, item(9));
  EXPECT_EQ(array_list_find(list, item(9)), 1);
  EXPECT_EQ(array_list_find(list, item(8)), -1);
  // Without a compare function nothing can be found, not even an item that is there.
  list->compare = nullptr;
  EXPECT_EQ(array_list_find(list, item(9)), -1);
  delete_array_list(&list);
}

TEST(ArrayList, RemoveRangeFreesEachItemAndChecksItsBounds) {
  g_freed.clear();
  ARRAY_LIST* list = new_array_list(array_list_identity, recordFree);
  for (intptr_t i = 1; i <= 12; ++i) array_list_add_append(list, item(i));
  // Both bounds are inclusive: with 12 items the last valid index is 11, and a start above the end
  // is refused too.
  EXPECT_FALSE(array_list_remove_range(list, 3, 12));
  EXPECT_FALSE(array_list_remove_range(list, 5, 4));
  // Removing 2 to 11 frees ten items and leaves the values 1 and 2.
  EXPECT_TRUE(array_list_remove_range(list, 2, 11));
  EXPECT_EQ(array_list_size(list), 2);
  EXPECT_EQ(g_freed.size(), 10u);
  EXPECT_GE(list->capacity, list->count);
  // Twelve items had needed a capacity of 15, so a smaller one shows that the range removal
  // shrinks the list.
  EXPECT_LT(list->capacity, 15);
  EXPECT_TRUE(array_list_remove_range(list, 1, 1));
  EXPECT_EQ(g_freed.back(), 2);
  array_list_clear(list);
  EXPECT_EQ(g_freed.back(), 1);
  EXPECT_EQ(array_list_size(list), 0);
  EXPECT_EQ(list->capacity, 5);
  delete_array_list(&list);
}

TEST(ArrayListDeathTest, MissingListEndsTheProcessWithCodeOne) {
  // The call runs in a child process, so its exit does not end the test program.
  EXPECT_EXIT(array_list_add_append(nullptr, nullptr), ::testing::ExitedWithCode(1),
              "");
}

TEST(Fifo, KeepsOrderAndResetsWhenEmpty) {
  FIFO q;
  queue_init(&q);
  USER_MSG a{}, b{};
  EXPECT_EQ(queue_pop(&q), nullptr);
  queue_append(&q, &a);
  queue_append(&q, &b);
  EXPECT_EQ(q.count, 2);
  EXPECT_EQ(queue_peek(&q), &a);
  EXPECT_EQ(queue_pop(&q), &a);
  EXPECT_EQ(queue_pop(&q), &b);
  // The tail must be cleared with the last message, or the next append would link to one that has
  // already left.
  EXPECT_EQ(q.tail, nullptr);
  EXPECT_EQ(queue_peek(&q), nullptr);
}

}  // namespace
