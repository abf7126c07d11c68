// LinkedList and Queue: doubly linked lists and FIFO queues of item pointers,
// with nodes from WAllocator. The last-node field is kept only while a list
// holds two or more nodes, which every link and unlink below preserves.

#include "Libs/LinkedList.h"

#include "Libs/WAllocator.h"

namespace {

// Links a free node at the front and counts it.
void LinkFirst(LinkedList *list, LinkedListNode *node)
{
    node->previous = nullptr;
    node->next = nullptr;
    // An empty list takes the node as first and keeps last null. Otherwise the shared insert
    // relinks the old first node and, if that was alone, records it as last: putting A before a
    // lone B gives first A, last B.
    if (!list->first)
        list->first = node;
    else
        LinkedList__Internal_InsertBefore(list, list->first, node);
    list->count++;
    list->changed = 1;
}

// Links a free node at the end and counts it.
void LinkLast(LinkedList *list, LinkedListNode *node)
{
    node->next = nullptr;
    node->previous = nullptr;
    // A first node leaves last null, which is why the append below falls back to first when it
    // looks for the tail.
    if (!list->first) {
        list->first = node;
    } else {
        // With one node the first is also the last; the new one becomes the
        // recorded last either way.
        LinkedListNode *tail = list->last ? list->last : list->first;
        tail->next = node;
        node->previous = tail;
        list->last = node;
    }
    list->count++;
    list->changed = 1;
}

// Unlinks a node of the list without freeing it.
void Unlink(LinkedList *list, LinkedListNode *node)
{
    LinkedListNode *prev = node->previous;
    LinkedListNode *next = node->next;
    // A node without a predecessor is the first one, so first moves on to its successor, or to
    // null when the list runs empty.
    if (prev)
        prev->next = next;
    else
        list->first = next;
    if (next)
        next->previous = prev;
    // The count drops before last is settled, because the test asks how many nodes remain.
    // Removing either node of A, B leaves count 1 and last null; removing C from A, B, C leaves
    // count 2 and last B.
    list->count--;
    if (list->count < 2)
        list->last = nullptr;
    else if (node == list->last)
        list->last = prev;
    node->previous = nullptr;
    node->next = nullptr;
    list->changed = 1;
}

// Reads the item before the node is freed, since the node's memory is gone afterwards. A node
// pointer that a caller still holds to it is invalid from here on.
void *UnlinkAndFree(LinkedList *list, LinkedListNode *node)
{
    void *item = node->item;
    Unlink(list, node);
    WAllocator_Free(node);
    return item;
}

// Walks from the front, so the cost grows with the index. It checks the list and the range itself,
// which lets LinkedList_Get and LinkedList_RemoveAt pass their arguments straight through.
LinkedListNode *NodeAt(const LinkedList *list, int32_t index)
{
    if (!list || index < 0 || index >= list->count)
        return nullptr;
    LinkedListNode *node = list->first;
    for (int32_t i = 0; i < index && node; i++)
        node = node->next;
    return node;
}

// Gives the node instead of its index, so that removing and moving can unlink it without a second
// walk. A null item is compared like any other pointer.
LinkedListNode *FindNode(const LinkedList *list, const void *item)
{
    if (!list)
        return nullptr;
    LinkedListNode *node = list->first;
    for (int32_t i = 0; i < list->count && node; i++, node = node->next) {
        if (node->item == item)
            return node;
    }
    return nullptr;
}

}  // namespace

// Overwrites the fields without reading them, so it works on memory that was never set up. A list
// that still holds nodes needs LinkedList_Clear first, or those nodes can no longer be reached.
int LinkedList_Initialize(LinkedList *list)
{
    if (!list)
        return -3;
    list->first = nullptr;
    list->last = nullptr;
    list->count = 0;
    list->changed = 0;
    return 0;
}

void LinkedList_Clear(LinkedList *list)
{
    if (!list)
        return;
    LinkedListNode *node = list->first;
    bool removed = node != nullptr;
    while (node) {
        // The successor is read before the free, because the node may not be touched after it.
        LinkedListNode *next = node->next;
        WAllocator_Free(node);
        node = next;
    }
    list->first = nullptr;
    list->last = nullptr;
    list->count = 0;
    // Clearing an empty list leaves the flag as it was, so it neither reports a change nor erases
    // one not yet noticed.
    if (removed)
        list->changed = 1;
}

void LinkedList_Dispose(LinkedList *list)
{
    if (!list)
        return;
    LinkedList_Clear(list);
    // LinkedList_Clear may just have set changed; this puts it back to 0.
    LinkedList_Initialize(list);
}

LinkedListNode *LinkedList_Create(void *item)
{
    LinkedListNode *node = (LinkedListNode *)WAllocator_Alloc(sizeof(LinkedListNode));
    if (!node)
        return nullptr;
    node->item = item;
    node->previous = nullptr;
    node->next = nullptr;
    return node;
}

int LinkedList_AddFirst(LinkedList *list, void *item)
{
    if (!list)
        return -3;
    // The node is allocated before the list is touched, so a failed allocation needs no undoing.
    LinkedListNode *node = LinkedList_Create(item);
    if (!node)
        return -1;
    LinkFirst(list, node);
    return 0;
}

int LinkedList_AddLast(LinkedList *list, void *item)
{
    if (!list)
        return -3;
    LinkedListNode *node = LinkedList_Create(item);
    if (!node)
        return -1;
    LinkLast(list, node);
    return 0;
}

int LinkedList_Add(LinkedList *list, void *item, int32_t index)
{
    if (!list)
        return -3;
    if (index < 0 || index > list->count)
        return -2;
    // Both ends are handled before the node lookup, since an index equal to the count has no node
    // to insert before. In an empty list index 0 is also the count, and this branch takes it.
    if (index == 0)
        return LinkedList_AddFirst(list, item);
    if (index == list->count)
        return LinkedList_AddLast(list, item);
    // With A, B, C and index 1 the lookup gives B, so the new node lands between A and B, and B
    // moves to index 2.
    return LinkedList_InsertBefore(list, NodeAt(list, index), item);
}

int LinkedList_InsertBefore(LinkedList *list, LinkedListNode *node, void *item)
{
    if (!list || !node)
        return -3;
    LinkedListNode *fresh = LinkedList_Create(item);
    if (!fresh)
        return -1;
    // All three pointers are known to be set here, so the result needs no check. The call updates
    // the links and the changed flag, which leaves the count to add.
    LinkedList__Internal_InsertBefore(list, node, fresh);
    list->count++;
    return 0;
}

int LinkedList__Internal_InsertBefore(LinkedList *list, LinkedListNode *node, LinkedListNode *newNode)
{
    if (!list || !node || !newNode)
        return -3;
    LinkedListNode *prev = node->previous;
    newNode->previous = prev;
    newNode->next = node;
    node->previous = newNode;
    if (prev) {
        prev->next = newNode;
    } else {
        list->first = newNode;
        // The old first node becomes the recorded last only when it was the
        // only node; a longer list keeps its last node.
        if (!list->last)
            list->last = node;
    }
    list->changed = 1;
    return 0;
}

// The same walk as FindNode, but keeping the position: searching A, B, A for A gives 0.
int32_t LinkedList_IndexOf(const LinkedList *list, const void *item)
{
    if (!list)
        return -1;
    const LinkedListNode *node = list->first;
    for (int32_t i = 0; i < list->count && node; i++, node = node->next) {
        if (node->item == item)
            return i;
    }
    return -1;
}

// A null result can also mean that the node at this index holds a null item.
void *LinkedList_Get(const LinkedList *list, int32_t index)
{
    LinkedListNode *node = NodeAt(list, index);
    return node ? node->item : nullptr;
}

void *LinkedList_GetFirst(const LinkedList *list)
{
    LinkedListNode *node = LinkedList_GetFirstNode(list);
    return node ? node->item : nullptr;
}

void *LinkedList_GetLast(const LinkedList *list)
{
    LinkedListNode *node = LinkedList_GetLastNode(list);
    return node ? node->item : nullptr;
}

LinkedListNode *LinkedList_GetFirstNode(const LinkedList *list)
{
    return list ? list->first : nullptr;
}

LinkedListNode *LinkedList_GetLastNode(const LinkedList *list)
{
    if (!list)
        return nullptr;
    // A single node is not recorded in last, so first stands in for it.
    return list->last ? list->last : list->first;
}

void *LinkedList_RemoveFirst(LinkedList *list)
{
    if (!list || !list->first)
        return nullptr;
    return UnlinkAndFree(list, list->first);
}

void *LinkedList_RemoveLast(LinkedList *list)
{
    LinkedListNode *node = LinkedList_GetLastNode(list);
    if (!node)
        return nullptr;
    return UnlinkAndFree(list, node);
}

void *LinkedList_RemoveAt(LinkedList *list, int32_t index)
{
    LinkedListNode *node = NodeAt(list, index);
    if (!node)
        return nullptr;
    return UnlinkAndFree(list, node);
}

void *LinkedList_Remove(LinkedList *list, void *item)
{
    LinkedListNode *node = FindNode(list, item);
    if (!node)
        return nullptr;
    return UnlinkAndFree(list, node);
}

int LinkedList_MoveToStart(LinkedList *list, void *item)
{
    LinkedListNode *node = FindNode(list, item);
    if (!node)
        return 1;
    // The replacement node is made first so that running out of memory
    // leaves the item where it was instead of dropping it from the list.
    LinkedListNode *fresh = LinkedList_Create(item);
    if (!fresh)
        return -1;
    // The item now sits in a new node, so node pointers taken before the move are invalid even if
    // the item was already in front.
    UnlinkAndFree(list, node);
    LinkFirst(list, fresh);
    return 0;
}

int LinkedList_MoveToEnd(LinkedList *list, void *item)
{
    LinkedListNode *node = FindNode(list, item);
    if (!node)
        return 1;
    // Only the first match counts as being last already: in A, B, A the match for A has a
    // successor, and the move gives B, A, A.
    if (!node->next)
        return 0;
    LinkedListNode *fresh = LinkedList_Create(item);
    if (!fresh)
        return -1;
    // The old node goes before the append so that LinkLast finds the right tail. Moving A in A, B
    // first leaves B alone with last null; the append then links behind B and records the new node
    // as last.
    UnlinkAndFree(list, node);
    LinkLast(list, fresh);
    return 0;
}

void Queue_Init(Queue *queue)
{
    if (!queue)
        return;
    queue->head = nullptr;
    queue->tail = nullptr;
    queue->count = 0;
}

QueueNode *Queue_Enqueue(Queue *queue, void *item)
{
    if (!queue)
        return nullptr;
    QueueNode *node = (QueueNode *)WAllocator_Alloc(sizeof(QueueNode));
    if (!node)
        return nullptr;
    node->item = item;
    node->next = nullptr;
    // The tail of a queue that ran empty is stale; a new chain starts here.
    if (!queue->head)
        queue->head = node;
    else
        queue->tail->next = node;
    queue->tail = node;
    queue->count++;
    return node;
}

void *Queue_Pop(Queue *queue)
{
    if (!queue || !queue->head)
        return nullptr;
    QueueNode *node = queue->head;
    void *item = node->item;
    queue->head = node->next;
    // Popping the only node clears tail too, so it does not keep pointing at the node freed below.
    if (!queue->head)
        queue->tail = nullptr;
    queue->count--;
    WAllocator_Free(node);
    return item;
}

void *Queue_Peek(const Queue *queue)
{
    if (!queue || !queue->head)
        return nullptr;
    return queue->head->item;
}

void Queue_Clear(Queue *queue)
{
    if (!queue)
        return;
    // Each pop moves head on and frees one node, so the loop ends when head is null. The popped
    // item pointers are dropped here, so an owner who needs them must pop them beforehand.
    while (queue->head)
        Queue_Pop(queue);
    Queue_Init(queue);
}

// Leaves the queue in the state Queue_Init gives, so it can be filled again.
void Queue_Dispose(Queue *queue)
{
    Queue_Clear(queue);
}
