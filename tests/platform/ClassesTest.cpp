/*
 * Checks the base classes of the platform layer: the notifications and bounds of TList, the text
 * of a failed assertion, class names along the ancestor chain, and the default Assign of
 * TPersistent. The list tests store only addresses of three global integers, whose values play no
 * part.
 */
#include <gtest/gtest.h>

#include "platform/Classes.h"

namespace {

class CountingList : public TList {
 public:
  // Clearing here still reaches the Notify below; once the base destructor runs, virtual calls no
  // longer go to this class.
  ~CountingList() override { Clear(); }
  int added = 0, deleted = 0, extracted = 0;

 protected:
  void Notify(void*, TListNotification action) override {
    if (action == lnAdded) ++added;
    if (action == lnDeleted) ++deleted;
    if (action == lnExtracted) ++extracted;
  }
};

int a, b, c;

TEST(TList, NotifiesEveryWayAnItemLeaves) {
  CountingList list;
  list.Add(&a);
  list.Add(&b);
  list.Insert(0, &c);
  EXPECT_EQ(list.added, 3);
  EXPECT_EQ(list.Get(0), &c);
  list.Extract(&b);
  EXPECT_EQ(list.extracted, 1);
  list.Delete(0);
  EXPECT_EQ(list.deleted, 1);
  list.Put(0, &b);  // replaces &a
  EXPECT_EQ(list.deleted, 2);
  list.Add(&c);
  // The list holds b and c here, so shrinking to one item deletes c.
  list.SetCount(1);
  EXPECT_EQ(list.deleted, 3);
  list.Clear();
  EXPECT_EQ(list.deleted, 4);
  EXPECT_EQ(list.Count(), 0);
}

TEST(TList, IndexOutOfBoundsRaisesListError) {
  TList list;
  list.Add(&a);
  for (int32_t bad : {-1, 1, 5}) {
    try {
      list.Get(bad);
      FAIL() << bad;
    } catch (const EListError& e) {
      EXPECT_EQ(e.GetMessage(), Format("List index out of bounds (%d)", bad));
    }
  }
  // Insert accepts an index equal to the count, which appends, so with one item 1 works and 2
  // fails.
  EXPECT_THROW(list.Insert(2, &b), EListError);
  list.Insert(1, &b);
  EXPECT_EQ(list.Count(), 2);
}

TEST(SysUtils, AssertionTextNamesUnitAndLine) {
  try {
    LX_ASSERT(1 + 1 == 3, "Broken sum");
    FAIL();
  } catch (const EAssertionFailed& e) {
    // The assertion stands three lines above this one; keep that distance when editing.
    EXPECT_EQ(e.GetMessage(), Format("Broken sum (ClassesTest, line %d)", __LINE__ - 3));
  }
}

TEST(SysUtils, ClassNamesFollowTheAncestorChain) {
  EConvertError e("x");
  EXPECT_EQ(e.ClassName(), "EConvertError");
  EXPECT_TRUE(e.InheritsFromName("Exception"));
  EXPECT_TRUE(e.InheritsFromName("TObject"));
  EXPECT_FALSE(e.InheritsFromName("EListError"));
  EXPECT_EQ(Format("%s-%d", std::string("ab"), 7), "ab-7");
}

class TNamed : public TPersistent {
 public:
  LX_CLASS(TNamed, TPersistent)
};

TEST(TPersistent, AssignWithoutSupportRaisesConvertError) {
  TNamed x, y;
  try {
    x.Assign(&y);
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.GetMessage(), "Cannot assign a TNamed to a TNamed.");
  }
}

}  // namespace
