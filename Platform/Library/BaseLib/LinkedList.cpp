/** @file
  Circular doubly linked lists with a head node.
**/
#include <Library/BaseLib.h>

LIST_ENTRY *EFIAPI InitializeListHead(LIST_ENTRY *ListHead) {
  ListHead->ForwardLink = ListHead;
  ListHead->BackLink = ListHead;
  return ListHead;
}

LIST_ENTRY *EFIAPI InsertHeadList(LIST_ENTRY *ListHead, LIST_ENTRY *Entry) {
  Entry->ForwardLink = ListHead->ForwardLink;
  Entry->BackLink = ListHead;
  Entry->ForwardLink->BackLink = Entry;
  ListHead->ForwardLink = Entry;
  return ListHead;
}

LIST_ENTRY *EFIAPI InsertTailList(LIST_ENTRY *ListHead, LIST_ENTRY *Entry) {
  Entry->ForwardLink = ListHead;
  Entry->BackLink = ListHead->BackLink;
  Entry->BackLink->ForwardLink = Entry;
  ListHead->BackLink = Entry;
  return ListHead;
}

LIST_ENTRY *EFIAPI GetFirstNode(CONST LIST_ENTRY *List) { return List->ForwardLink; }

LIST_ENTRY *EFIAPI GetNextNode(CONST LIST_ENTRY *List, CONST LIST_ENTRY *Node) { return Node->ForwardLink; }

LIST_ENTRY *EFIAPI GetPreviousNode(CONST LIST_ENTRY *List, CONST LIST_ENTRY *Node) { return Node->BackLink; }

BOOLEAN EFIAPI IsListEmpty(CONST LIST_ENTRY *ListHead) { return ListHead->ForwardLink == ListHead; }

BOOLEAN EFIAPI IsNull(CONST LIST_ENTRY *List, CONST LIST_ENTRY *Node) { return Node == List; }

BOOLEAN EFIAPI IsNodeAtEnd(CONST LIST_ENTRY *List, CONST LIST_ENTRY *Node) {
  return !IsNull(List, Node) && List->BackLink == Node;
}

LIST_ENTRY *EFIAPI RemoveEntryList(CONST LIST_ENTRY *Entry) {
  LIST_ENTRY *Next = Entry->ForwardLink;
  Next->BackLink = Entry->BackLink;
  Entry->BackLink->ForwardLink = Next;
  return Next;
}

LIST_ENTRY *EFIAPI SwapListEntries(LIST_ENTRY *FirstEntry, LIST_ENTRY *SecondEntry) {
  if (FirstEntry == SecondEntry) {
    return SecondEntry;
  }
  // Unlink FirstEntry, remembering the node that followed it (its old place is before Next).
  LIST_ENTRY *Next = RemoveEntryList(FirstEntry);
  if (Next->BackLink == SecondEntry) {
    // FirstEntry came right after SecondEntry: it goes right before it.
    InsertTailList(SecondEntry, FirstEntry);
    return SecondEntry;
  }
  // FirstEntry takes SecondEntry's place (right after it)...
  InsertHeadList(SecondEntry, FirstEntry);
  if (Next == SecondEntry) {
    // ...which, when SecondEntry came right after FirstEntry, is the whole swap.
    return SecondEntry;
  }
  // ...and SecondEntry moves to FirstEntry's old place, before Next.
  RemoveEntryList(SecondEntry);
  InsertTailList(Next, SecondEntry);
  return SecondEntry;
}
