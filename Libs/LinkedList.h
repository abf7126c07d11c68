// LinkedList and Queue: the program's collections of item pointers.
//
// LinkedList is the one list type of the system (tasks, timers, services,
// hooks, sessions, devices, messages, keys, points, blocks...): a doubly
// linked list with a count. Queue is a singly linked first-in-first-out queue,
// the message queue of a bus interface. Both hold pointers only; the items
// belong to the caller and neither type ever frees one. Nodes come from
// WAllocator, one node per held item; the same item may be held several times.
//
// Other modules walk the nodes themselves, so the record layouts and these
// invariants are part of the interface:
//   - from `first` along `next` there are exactly `count` nodes, and every
//     node's `previous` names the node before it (none for the first);
//   - `last` names the last node only while the list holds two or more nodes;
//     with fewer it is none (with one node, `first` is also the last);
//   - `changed` becomes 1 on every add, insert, remove and move; only
//     LinkedList_Initialize and LinkedList_Dispose clear it, and a user may
//     read and clear it to notice changes.
// A zero-filled record is an empty list or queue. Searches compare item
// pointers and answer the first match from the front.
#pragma once

#include <cstdint>

struct LinkedListNode {
    void *item;               // the held item, owned by the caller
    LinkedListNode *previous; // none for the first node
    LinkedListNode *next;     // none for the last node
};

struct LinkedList {
    LinkedListNode *first;  // none when empty
    LinkedListNode *last;   // set only while count >= 2
    int32_t count;          // number of nodes
    uint8_t changed;        // 1 after any change; see above
};

struct QueueNode {
    void *item;       // the held item, owned by the caller
    QueueNode *next;  // the next younger node, none for the tail
};

struct Queue {
    QueueNode *head;  // the oldest node, none when empty
    QueueNode *tail;  // the youngest node; meaningful only while head is set
    int32_t count;    // number of nodes
};

// ---- life cycle ------------------------------------------------------------

// Makes the list empty with changed 0, without touching any node it may hold.
// Returns 0; -3 when no list is given.
int LinkedList_Initialize(LinkedList *list);

// Removes every node (the items are untouched); sets changed when a node was
// removed. Safe on an empty or zero-filled list.
void LinkedList_Clear(LinkedList *list);

// LinkedList_Clear, then every field as after LinkedList_Initialize. Safe to
// call twice.
void LinkedList_Dispose(LinkedList *list);

// ---- adding ----------------------------------------------------------------

// A new unlinked node holding the item, or none when out of memory. The node
// goes into a list with LinkedList__Internal_InsertBefore or is freed with
// WAllocator_Free.
[[nodiscard]] LinkedListNode *LinkedList_Create(void *item);

// Inserts a node holding the item at the front.
// Returns 0; -1 out of memory (list unchanged); -3 no list.
int LinkedList_AddFirst(LinkedList *list, void *item);

// Appends a node holding the item at the end.
// Returns 0; -1 out of memory (list unchanged); -3 no list.
int LinkedList_AddLast(LinkedList *list, void *item);

// Inserts so that the item gets the given index: 0 adds at the front, count
// appends, anything between inserts before the node now at that index.
// Returns 0; -1 out of memory (list unchanged); -2 the index is negative or
// above the count (list unchanged); -3 no list.
int LinkedList_Add(LinkedList *list, void *item, int32_t index);

// Inserts a node holding the item before the given node of this list.
// Returns 0; -1 out of memory (list unchanged); -3 no list or no node.
int LinkedList_InsertBefore(LinkedList *list, LinkedListNode *node, void *item);

// Links an already created node before the given node of this list, keeping
// the last-node rule, and sets changed. The count is left to the caller, which
// adds one for the new node.
// Returns 0; -3 no list, node or new node.
int LinkedList__Internal_InsertBefore(LinkedList *list, LinkedListNode *node, LinkedListNode *newNode);

// ---- queries ---------------------------------------------------------------

// The index of the first node holding the item, -1 when none does.
int32_t LinkedList_IndexOf(const LinkedList *list, const void *item);

// The item at index 0..count-1, none for any other index.
void *LinkedList_Get(const LinkedList *list, int32_t index);

// The first or the last item, none when the list is empty. With one node both
// give its item.
void *LinkedList_GetFirst(const LinkedList *list);
void *LinkedList_GetLast(const LinkedList *list);

// The first or the last node, none when the list is empty. With one node both
// give it.
LinkedListNode *LinkedList_GetFirstNode(const LinkedList *list);
LinkedListNode *LinkedList_GetLastNode(const LinkedList *list);

// ---- removing --------------------------------------------------------------

// Unlinks and frees the first or the last node and returns its item; none
// when the list is empty.
void *LinkedList_RemoveFirst(LinkedList *list);
void *LinkedList_RemoveLast(LinkedList *list);

// Unlinks and frees the node at index 0..count-1 and returns its item; none
// (nothing changed) for any other index.
void *LinkedList_RemoveAt(LinkedList *list, int32_t index);

// Removes the first node holding the item and returns the item; none when no
// node holds it.
void *LinkedList_Remove(LinkedList *list, void *item);

// ---- moving ----------------------------------------------------------------

// Moves the first node holding the item to the front (also when it is there
// already). The new front node is made before the old one is freed, so the
// item is never lost.
// Returns 0; 1 the item is absent; -1 out of memory (list unchanged).
int LinkedList_MoveToStart(LinkedList *list, void *item);

// Moves the first node holding the item to the end.
// Returns 0 (also when it is already last: then nothing changes, the changed
// flag included); 1 the item is absent; -1 out of memory (list unchanged).
int LinkedList_MoveToEnd(LinkedList *list, void *item);

// ---- queue -----------------------------------------------------------------

// Makes the queue empty, without touching any node it may hold.
void Queue_Init(Queue *queue);

// Appends the item at the tail. Returns the new node, or none when out of
// memory or no queue is given (queue unchanged).
QueueNode *Queue_Enqueue(Queue *queue, void *item);

// Removes the oldest item and returns it; none when the queue is empty.
void *Queue_Pop(Queue *queue);

// The oldest item without removing it; none when the queue is empty.
void *Queue_Peek(const Queue *queue);

// Pops every item (the items are untouched) and leaves the queue empty.
void Queue_Clear(Queue *queue);

// Ends the queue's use. It never frees an item: the owner pops the items and
// disposes of them first. Nodes still held are released so that none leak.
// Safe to call twice.
void Queue_Dispose(Queue *queue);
