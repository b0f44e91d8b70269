// CThreadList: a singly linked list of caller-defined items with a 32-bit
// key and a cursor, guarded by its own recursive lock. The list owns its
// items: Remove and the destructor free them.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/sync.h"

namespace zv::device {

template <typename Item, uint32_t Item::*Key, Item* Item::*Link>
class CThreadList {
 public:
  CThreadList() = default;
  CThreadList(const CThreadList&) = delete;
  CThreadList& operator=(const CThreadList&) = delete;
  virtual ~CThreadList() {
    platform::CriticalSectionLock g(lock_);
    while (head_ != nullptr) {
      Item* next = head_->*Link;
      delete head_;
      head_ = next;
    }
    cursor_ = nullptr;
  }

  // The list lock, for walks the users do in place.
  platform::CriticalSection& Lock() { return lock_; }

  // Sets the key and a null link, appends the item, makes it the cursor.
  Item* CreateItem(std::unique_ptr<Item> item, uint32_t key) {
    platform::CriticalSectionLock g(lock_);
    Item* it = item.release();
    it->*Key = key;
    it->*Link = nullptr;
    if (head_ == nullptr) {
      head_ = it;
    } else {
      Item* tail = head_;
      while (tail->*Link != nullptr) tail = tail->*Link;
      tail->*Link = it;
    }
    cursor_ = it;
    return it;
  }

  // Unlinks and frees the first item with `key`; a removed cursor becomes null.
  void Remove(uint32_t key) {
    platform::CriticalSectionLock g(lock_);
    Item** link = &head_;
    while (*link != nullptr && (*link)->*Key != key) link = &((*link)->*Link);
    Item* it = *link;
    if (it == nullptr) return;
    *link = it->*Link;
    if (cursor_ == it) cursor_ = nullptr;
    delete it;
  }

  // Moves the cursor to its successor when there is a cursor.
  Item* Next() {
    platform::CriticalSectionLock g(lock_);
    if (cursor_ != nullptr) cursor_ = cursor_->*Link;
    return cursor_;
  }

  // Sets the cursor to the head and returns it.
  Item* First() {
    platform::CriticalSectionLock g(lock_);
    cursor_ = head_;
    return cursor_;
  }

  Item* Cursor() {
    platform::CriticalSectionLock g(lock_);
    return cursor_;
  }

  // The first item with `key`, or null; the cursor stays.
  Item* Find(uint32_t key) {
    platform::CriticalSectionLock g(lock_);
    for (Item* it = head_; it != nullptr; it = it->*Link) {
      if (it->*Key == key) return it;
    }
    return nullptr;
  }

 private:
  Item* head_ = nullptr;
  Item* cursor_ = nullptr;
  platform::CriticalSection lock_;
};

}  // namespace zv::device
