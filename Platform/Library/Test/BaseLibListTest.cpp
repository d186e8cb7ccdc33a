// Doubly linked lists: order after inserts, removes and swaps, with every
// back link checked.
#include <Library/BaseLib.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// Exercises the circular doubly linked list through nodes that embed their link and carry a
// letter. Tests build a list from the fixture's nodes, change it, and compare the letters read by
// Order with an expected string. Order also checks the back links, so a change that repairs only
// the forward chain fails.
struct Node {
  LIST_ENTRY Link;
  char Name;
};

struct ListFixture : ::testing::Test {
  LIST_ENTRY Head;
  Node Nodes[5];

  // The nodes' links are left unset; insertion fills them in.
  void SetUp() override {
    InitializeListHead(&Head);
    for (int Index = 0; Index < 5; Index++) {
      Nodes[Index].Name = (char)('A' + Index);
    }
  }
  void FillABCDE() {
    for (Node &N : Nodes) {
      InsertTailList(&Head, &N.Link);
    }
  }
  // The names in forward order; fails the test when a back link disagrees.
  std::string Order() {
    std::string Names;
    for (LIST_ENTRY *Link = GetFirstNode(&Head); !IsNull(&Head, Link); Link = GetNextNode(&Head, Link)) {
      EXPECT_EQ(Link->ForwardLink->BackLink, Link);
      // Goes from the embedded link back to the Node that contains it.
      Names += BASE_CR(Link, Node, Link)->Name;
    }
    // The loop never checks the first node's back link, so it is checked here; on an empty list
    // this tests the head against itself.
    EXPECT_EQ(Head.ForwardLink->BackLink, &Head);
    return Names;
  }
};

TEST_F(ListFixture, InsertAtHeadAndTail) {
  EXPECT_TRUE(IsListEmpty(&Head));
  // In an empty list the head is its own neighbour.
  EXPECT_EQ(GetFirstNode(&Head), &Head);
  InsertTailList(&Head, &Nodes[1].Link);
  InsertHeadList(&Head, &Nodes[0].Link);
  InsertTailList(&Head, &Nodes[2].Link);
  EXPECT_FALSE(IsListEmpty(&Head));
  EXPECT_EQ(Order(), "ABC");
  EXPECT_TRUE(IsNodeAtEnd(&Head, &Nodes[2].Link));
  EXPECT_FALSE(IsNodeAtEnd(&Head, &Nodes[1].Link));
  // The head is not a node at the end, though it follows the last one.
  EXPECT_FALSE(IsNodeAtEnd(&Head, &Head));
  EXPECT_EQ(GetPreviousNode(&Head, &Nodes[0].Link), &Head);
}

TEST_F(ListFixture, RemoveReturnsTheFollowingNode) {
  FillABCDE();
  EXPECT_EQ(RemoveEntryList(&Nodes[2].Link), &Nodes[3].Link);
  // Removing the last node returns the head, as the ring continues there.
  EXPECT_EQ(RemoveEntryList(&Nodes[4].Link), &Head);
  EXPECT_EQ(Order(), "ABD");
  RemoveEntryList(&Nodes[0].Link);
  RemoveEntryList(&Nodes[1].Link);
  RemoveEntryList(&Nodes[3].Link);
  EXPECT_TRUE(IsListEmpty(&Head));
}

TEST_F(ListFixture, SwapInEveryArrangement) {
  struct Case {
    int First, Second;
    const char *Expected;
  } Cases[] = {
      {1, 3, "ADCBE"},  // apart
      {1, 2, "ACBDE"},  // first right before second
      {2, 1, "ACBDE"},  // first right after second
      {0, 4, "EBCDA"},  // the ends
      {4, 0, "EBCDA"},
      {2, 2, "ABCDE"},  // itself
  };
  for (const Case &C : Cases) {
    // Resets the head so that links left by the previous case do not matter.
    SetUp();
    FillABCDE();
    // The return value is the second argument, even when both are the same entry.
    EXPECT_EQ(SwapListEntries(&Nodes[C.First].Link, &Nodes[C.Second].Link), &Nodes[C.Second].Link);
    EXPECT_EQ(Order(), C.Expected) << C.First << "<->" << C.Second;
  }
}

}  // namespace
