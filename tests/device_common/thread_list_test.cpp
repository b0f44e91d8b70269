/*
 * Follows the list's cursor through creating, walking and removing items.
 */
#include <gtest/gtest.h>

#include "device_tools/common/thread_list.h"

namespace {
struct Node {
  uint32_t key = 0;
  uint32_t extra = 0;
  Node* next = nullptr;
};
using List = zv::device::CThreadList<Node, &Node::key, &Node::next>;
}  // namespace

TEST(ThreadList, AppendsMakesCursorAndRemoves) {
  List l;
  EXPECT_EQ(l.First(), nullptr);
  // With no cursor, Next gives null and does not start at the front.
  EXPECT_EQ(l.Next(), nullptr);
  Node* a = l.CreateItem(std::make_unique<Node>(), 1);
  EXPECT_EQ(l.Cursor(), a);
  Node* b = l.CreateItem(std::make_unique<Node>(), 2);
  Node* c = l.CreateItem(std::make_unique<Node>(), 3);
  EXPECT_EQ(l.Cursor(), c);
  EXPECT_EQ(l.First(), a);
  EXPECT_EQ(l.Next(), b);
  EXPECT_EQ(l.Find(3), c);
  // First and Next left the cursor on 2. After the removal a walk has to begin again with First,
  // which now leads from 1 to 3.
  l.Remove(2);  // the cursor item: the cursor becomes null
  EXPECT_EQ(l.Cursor(), nullptr);
  EXPECT_EQ(l.Next(), nullptr);
  EXPECT_EQ(l.First(), a);
  EXPECT_EQ(l.Next(), c);
  EXPECT_EQ(l.Next(), nullptr);
  l.Remove(99);
  EXPECT_EQ(l.Find(2), nullptr);
}
