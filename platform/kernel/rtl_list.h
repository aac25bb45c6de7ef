// Doubly linked lists of LIST_ENTRY records, as the kernel's inline helpers
// have them.
#pragma once

#include <cstddef>

#include "platform/kernel/nt_types.h"

// Steps back from a field's address by that field's offset to reach the enclosing record.
#define CONTAINING_RECORD(address, type, field) \
  (reinterpret_cast<type*>(reinterpret_cast<char*>(address) - offsetof(type, field)))

// An empty list is a head that points to itself both ways; a list must be set up like this before
// any insert.
inline void InitializeListHead(PLIST_ENTRY head) {
  head->Flink = head->Blink = head;
}
inline bool IsListEmpty(const LIST_ENTRY* head) {
  return head->Flink == head;
}
// TRUE when the list is empty afterwards.
inline BOOLEAN RemoveEntryList(PLIST_ENTRY entry) {
  PLIST_ENTRY next = entry->Flink;
  PLIST_ENTRY previous = entry->Blink;
  previous->Flink = next;
  next->Blink = previous;
  // Both neighbours are the head only when the removed entry was the last one. The entry's own
  // links are left unchanged.
  return next == previous ? TRUE : FALSE;
}
// On an empty list this returns the head itself, so callers check IsListEmpty first.
inline PLIST_ENTRY RemoveHeadList(PLIST_ENTRY head) {
  PLIST_ENTRY entry = head->Flink;
  RemoveEntryList(entry);
  return entry;
}
// Adding at the tail and removing from the head gives first-in, first-out order.
inline void InsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry) {
  PLIST_ENTRY last = head->Blink;
  entry->Flink = head;
  entry->Blink = last;
  last->Flink = entry;
  head->Blink = entry;
}
inline void InsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry) {
  PLIST_ENTRY first = head->Flink;
  entry->Flink = first;
  entry->Blink = head;
  first->Blink = entry;
  head->Flink = entry;
}
