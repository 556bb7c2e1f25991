/*
 * Checks the exception with a code, the owning object list and the two keyed string lists. Every
 * test builds its own objects, so the tests can run in any order. Ownership is watched through a
 * counter outside the list, and change events through a static callback that gets its object as an
 * untyped pointer. The integer list changes its rules once Sort is called, so its tests do that
 * step on purpose.
 */
#include <gtest/gtest.h>

#include "core/LxTypes.h"

namespace {

TEST(ELxError, CarriesItsCode) {
  try {
    throw ELxError(28, "boom");
  } catch (const Exception& e) {
    // The exception is caught by reference to the base, so the cast succeeds only if the derived
    // part with the code survived.
    auto* lx = dynamic_cast<const ELxError*>(&e);
    ASSERT_NE(lx, nullptr);
    EXPECT_EQ(lx->GetErrorCode(), 28);
    EXPECT_EQ(e.GetMessage(), "boom");
  }
}

struct Tracked : TObject {
  // The counter belongs to the test and must outlive the object, because the destructor still
  // writes to it.
  explicit Tracked(int& alive) : FAlive(alive) { ++FAlive; }
  ~Tracked() override { --FAlive; }
  int& FAlive;
};

TEST(TLxObjectList, DeleteFreesExtractKeepsDestroyFreesTheRest) {
  int alive = 0;
  Tracked* kept = nullptr;
  {
    TLxObjectList list;
    for (int i = 0; i < 4; ++i) list.Add(new Tracked(alive));
    kept = static_cast<Tracked*>(list.Get(1));
    list.Delete(0);
    EXPECT_EQ(alive, 3);
    // Extract gives the object back to the caller without freeing it, so the counter stays at 3.
    EXPECT_EQ(list.Extract(kept), kept);
    EXPECT_EQ(alive, 3);
    list.Put(0, new Tracked(alive));  // replaces and frees the old item
    EXPECT_EQ(alive, 3);
  }
  // The list held two items when its scope ended: 3 - 2 leaves only the extracted one.
  EXPECT_EQ(alive, 1);
  delete kept;
  EXPECT_EQ(alive, 0);
}

TEST(TIntValueStringList, FindOnEmptyLists) {
  TIntValueStringList list;
  // 99 is no expected result, so the checks show that a failed Find still writes the index: -1
  // unsorted, the insertion point when sorted.
  int32_t index = 99;
  EXPECT_FALSE(list.Find("x", index));
  EXPECT_EQ(index, -1);
  list.Sort();
  EXPECT_FALSE(list.Find("x", index));
  EXPECT_EQ(index, 0);
}

TEST(TIntValueStringList, SortedFoldsOnlyAsciiAndRejectsDuplicates) {
  TIntValueStringList list;
  list.Add("abd", 2);
  list.Add("ABC", 1);
  list.Add("ABC", 3);  // unsorted lists keep duplicates
  EXPECT_EQ(list.Count(), 3);
  list.Delete(2);
  list.Sort();
  int32_t index;
  ASSERT_TRUE(list.Find("abc", index));
  EXPECT_EQ(index, 0);
  EXPECT_EQ(list.GetValue(index), 1);
  // "abcc" falls between "ABC" at 0 and "abd" at 1, so it would be inserted at 1.
  EXPECT_FALSE(list.Find("abcc", index));
  EXPECT_EQ(index, 1);  // insertion point
  try {
    list.Add("Abd", 9);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.GetMessage(), "String \"Abd\" is already in the list");
  }
  EXPECT_EQ(list.Count(), 2);
  EXPECT_EQ(list.Add("aaa", 0), 0);  // sorted add places the key
  // Non-ASCII letters are compared as bytes: "É" and "é" differ.
  list.Add("\xC3\x89", 5);
  EXPECT_FALSE(list.Find("\xC3\xA9", index));
  EXPECT_THROW(list.GetKey(10), EListError);
}

TEST(TIntValueStringList, AssignIntoSortedListRaisesOnSourceDuplicates) {
  TIntValueStringList source, target;
  source.Add("k", 1);
  source.Add("K", 2);
  // Sorting the empty target turns on duplicate rejection, and "k" and "K" are equal once case is
  // folded.
  target.Sort();
  EXPECT_THROW(target.Assign(source), Exception);
}

struct ChangeCounter {
  int count = 0;
  static void Hit(void* self, TStrValueStringList*) { ++static_cast<ChangeCounter*>(self)->count; }
  TStrValueListEvent Event() { return {this, &ChangeCounter::Hit}; }
};

TEST(TStrValueStringList, DuplicateKeysAndFirstMatchSemantics) {
  TStrValueStringList list;
  list.Add("Host", "a");
  list.Add("host", "b");
  EXPECT_EQ(list.Count(), 2);
  EXPECT_EQ(list.GetValue("HOST"), "a");
  list.SetValue("host", "c");
  EXPECT_EQ(list.GetValueFromIndex(0), "c");
  EXPECT_EQ(list.GetValueFromIndex(1), "b");
  EXPECT_EQ(list.IndexOf("nope"), -1);
  EXPECT_EQ(list.GetValue("nope"), "");
}

TEST(TStrValueStringList, ChangeEvents) {
  ChangeCounter counter;
  auto* list = new TStrValueStringList;
  list->SetOnChange(counter.Event());
  list->SetValue("new", "1");
  EXPECT_EQ(counter.count, 1);
  EXPECT_EQ(list->GetKey(list->Count() - 1), "new");

  TStrValueStringList source;
  source.Add("a", "1");
  source.Add("b", "2");
  source.Add("c", "3");
  counter.count = 0;
  list->Assign(&source);
  // Replacing the contents with three rows raises one event, not one for each row.
  EXPECT_EQ(counter.count, 1);
  EXPECT_EQ(list->Count(), 3);
  counter.count = 0;
  delete list;
  EXPECT_EQ(counter.count, 0);
}

class RefusingList : public TStrValueStringList {
 protected:
  void ValidateItem(const std::string& key, const std::string&) override {
    if (key == "bad") throw Exception("refused");
  }
};

TEST(TStrValueStringList, ValidateItemCanRefuse) {
  RefusingList list;
  EXPECT_THROW(list.Add("bad", "x"), Exception);
  // The refusal comes before the row is stored, so nothing has to be undone.
  EXPECT_EQ(list.Count(), 0);
  TIntValueStringList other;
  EXPECT_THROW(list.Assign(nullptr), EConvertError);
}

}  // namespace
