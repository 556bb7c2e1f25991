/*
 * Checks how a parameter descriptor stores its value and how a list of descriptors finds one by
 * name. A descriptor holds a single value, an array cell with one slot per row, or a
 * reference-counted blob, and the item calls address all three by row number. Type and size are
 * set before values, because changing either drops what is stored. An encryptor, once set, sees a
 * value on its way in, so reads return the encrypted form. Each test builds its own descriptors,
 * so the tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "access/LxAccess.h"

namespace {

// Passes only if f throws an Exception with exactly this text. A call that returns normally is
// recorded as a failure without ending the test, and an exception of another type is not caught
// here.
void ExpectIndexError(const std::function<void()>& f) {
  try {
    f();
    ADD_FAILURE() << "no error";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Array index out of range");
  }
}

// A new descriptor reports null while its value reads as Empty, not Null: the flag and the value
// are separate states. It also counts as one row, so item 0 can be read before anything is set.
TEST(ParamDesc, FreshDescriptor) {
  TParamDesc p;
  EXPECT_TRUE(p.GetNull());
  EXPECT_EQ(p.GetArraySize(), 1);
  EXPECT_EQ(p.GetDataType(), 0);
  EXPECT_TRUE(p.GetValueFlag());
  EXPECT_EQ(p.GetBaseSize(), 0);
  EXPECT_FALSE(p.GetExtraFlag1());
  Variant v;
  p.GetItemValue(0, v);
  EXPECT_TRUE(VarIsEmpty(v));
}

TEST(ParamDesc, ScalarValuesAndNull) {
  TParamDesc p;
  p.SetDataType(dtInt32);
  p.SetValue(42);
  EXPECT_FALSE(p.GetNull());
  Variant v;
  p.GetValue(v);
  EXPECT_EQ(v.AsInteger(), 42);
  p.SetValue(VarNull());
  EXPECT_TRUE(p.GetNull());
  p.SetItemValue(0, "x");
  EXPECT_FALSE(p.GetNull());
  p.SetNull(true);
  p.GetValue(v);
  EXPECT_TRUE(VarIsNull(v));
  // Clearing the flag does not bring back the earlier "x": the value becomes Empty, and the
  // descriptor is no longer null.
  p.SetNull(false);
  p.GetValue(v);
  EXPECT_TRUE(VarIsEmpty(v));
  EXPECT_FALSE(p.GetNull());
  ExpectIndexError([&] { p.GetItemValue(1, v); });
  ExpectIndexError([&] { p.GetItemValue(-1, v); });
}

TEST(ParamDesc, ArrayRows) {
  TParamDesc p;
  p.SetDataType(dtString);
  p.SetArraySize(3);
  EXPECT_EQ(p.GetRawValue().VType(), varParamArray);
  EXPECT_TRUE(VarIsArray(p.GetRawValue()));
  // Rows count from 0, so three rows give a high bound of 2 and index 3 is the first one refused.
  EXPECT_EQ(VarArrayHighBound(p.GetRawValue(), 1), 2);
  Variant v;
  p.GetItemValue(2, v);
  EXPECT_TRUE(VarIsEmpty(v));
  ExpectIndexError([&] { p.GetItemValue(3, v); });
  ExpectIndexError([&] { p.SetItemValue(3, 1); });
  p.SetItemValue(0, "a");
  p.SetItemValue(1, VarNull());
  p.SetItemValue(2, "c");
  EXPECT_FALSE(p.GetItemNull(0));
  EXPECT_TRUE(p.GetItemNull(1));
  p.SetItemNull(2, true);
  EXPECT_TRUE(p.GetItemNull(2));
  p.GetItemValue(0, v);
  EXPECT_EQ(v.AsString(), "a");

  // The same type keeps the rows; another type empties them.
  p.SetDataType(dtString);
  p.GetItemValue(0, v);
  EXPECT_EQ(v.AsString(), "a");
  p.SetDataType(dtWideString);
  EXPECT_EQ(p.GetArraySize(), 3);
  p.GetItemValue(0, v);
  EXPECT_TRUE(VarIsEmpty(v));
  p.SetItemValue(1, "b");
  // A new size empties the rows just as a new type does, so the "b" written to row 1 is gone.
  p.SetSize(10);
  p.GetItemValue(1, v);
  EXPECT_TRUE(VarIsEmpty(v));

  p.Clear();
  EXPECT_EQ(p.GetArraySize(), 1);
  EXPECT_FALSE(VarIsArray(p.GetRawValue()));
}

TEST(ParamDesc, ArrayValueHandedOver) {
  TParamDesc p;
  TParamArrayCell* cell = NewParamArrayCell(5);
  p.SetValue(ParamArrayCellToVariant(cell));  // the descriptor takes the cell
  EXPECT_EQ(p.GetArraySize(), 5);
  EXPECT_FALSE(p.GetNull());
  p.SetItemValue(4, 7);
  Variant v;
  p.GetItemValue(4, v);
  EXPECT_EQ(v.AsInteger(), 7);
  // A scalar value replaces the array form (the cell is freed).
  p.SetValue(1);
  EXPECT_EQ(p.GetArraySize(), 1);
  p.GetValue(v);
  EXPECT_EQ(v.AsInteger(), 1);

  TParamDesc empty;
  empty.SetArrayValue(NewParamArrayCell(0));
  // With no rows even index 0 is out of range, unlike a fresh descriptor, which has one.
  EXPECT_EQ(empty.GetArraySize(), 0);
  ExpectIndexError([&] { empty.SetItemValue(0, 1); });

  // A one-row array keeps its cell: row 0 is the row, not the value itself.
  TParamDesc one;
  one.SetArrayValue(NewParamArrayCell(1));
  one.SetItemValue(0, "r");
  EXPECT_EQ(one.GetRawValue().VType(), varParamArray);
  one.GetItemValue(0, v);
  EXPECT_EQ(v.AsString(), "r");

  // A cell of another shape is refused (and freed).
  Variant twoDim = VarArrayCreate({0, 1, 0, 1}, varVariant);
  auto* bad = new TParamArrayCell(twoDim.Data().VArray);
  twoDim.Data() = TVarData{};
  TParamDesc q;
  EXPECT_THROW(q.SetArrayValue(bad), Exception);
  EXPECT_EQ(q.GetArraySize(), 1);
}

TEST(ParamDesc, BlobObjects) {
  TParamDesc p;
  p.SetDataType(dtWideMemo);
  EXPECT_TRUE(p.IsObjectDataType());
  p.CreateObjects();
  auto* blob = dynamic_cast<TBlob*>(p.GetObject());
  ASSERT_NE(blob, nullptr);
  EXPECT_EQ(blob, p.GetParamObject());
  EXPECT_TRUE(blob->GetIsUnicode());
  EXPECT_EQ(p.GetItemObject(0), blob);
  p.FreeObjects();
  EXPECT_EQ(p.GetParamObject(), nullptr);
  EXPECT_EQ(p.GetObject(), nullptr);  // no pointer to the freed blob is left

  // A scalar object set by row: the descriptor holds its own reference.
  auto* mine = new TBlob(false);
  p.SetItemObject(0, mine);
  // One reference belongs to the test and one to the descriptor. Setting the row to nullptr drops
  // only the descriptor's, which leaves the test to release its own.
  EXPECT_EQ(mine->GetRefCount(), 2);
  EXPECT_EQ(p.GetObject(), mine);
  p.SetNull(false);  // object form: only the flag changes
  EXPECT_EQ(p.GetObject(), mine);
  p.SetItemObject(0, nullptr);
  EXPECT_EQ(mine->GetRefCount(), 1);
  mine->Release();

  TParamDesc rows;
  rows.SetDataType(dtBlob);
  rows.SetArraySize(3);
  rows.CreateObjects();
  for (int i = 0; i < 3; ++i) {
    auto* b = dynamic_cast<TBlob*>(rows.GetItemObject(i));
    ASSERT_NE(b, nullptr);
    // A count of 1 means only the descriptor holds the blob: GetItemObject hands out a plain
    // pointer and adds no reference.
    EXPECT_EQ(b->GetRefCount(), 1);
    EXPECT_FALSE(b->GetIsUnicode());
  }
  EXPECT_TRUE(rows.GetItemNull(0));  // an empty blob is null
  // This extra reference keeps the blob alive past SetArraySize below, where the count falls from
  // 2 to 1 and can still be read.
  rows.GetItemObject(1)->AddRef();
  TBlob* kept = dynamic_cast<TBlob*>(rows.GetItemObject(1));
  kept->SetAsString("data");
  EXPECT_FALSE(rows.GetItemNull(1));
  rows.SetItemNull(1, true);  // the blob is cleared and stays
  EXPECT_EQ(rows.GetItemObject(1), kept);
  EXPECT_TRUE(rows.GetItemNull(1));
  rows.SetArraySize(1);  // releases every row's object
  EXPECT_EQ(kept->GetRefCount(), 1);
  kept->Release();
}

// Stands in for an encryptor and keeps the last type code and bytes it was given. The size
// argument works both ways: it arrives as the byte count of data and leaves as that of result, and
// 0 on return tells the descriptor to keep the value as it was.
struct EncryptRecorder {
  uint16_t LastType = 0;
  std::string LastBytes;
  bool Encrypt = true;
  void Handle(const void* data, uint16_t typeCode, Variant& result, int32_t& size) {
    LastType = typeCode;
    LastBytes.assign(static_cast<const char*>(data), static_cast<size_t>(size));
    if (!Encrypt) {
      size = 0;
      return;
    }
    std::string out = "enc:" + LastBytes;
    result = BytesToVarArray(out.data(), out.size());
    size = static_cast<int32_t>(out.size());
  }
};

TEST(ParamDesc, EncryptedValues) {
  EncryptRecorder rec;
  TParamDesc p;
  // The encryptor calls back into rec through a pointer, so rec is declared before p and outlives
  // it.
  p.SetEncryptor(TParamEncryptor::Of<EncryptRecorder, &EncryptRecorder::Handle>(&rec));
  // Each case pairs a value with the type code and bytes the encryptor must receive. The number 12
  // arrives as the text "12", and "ab" in a wide type as four bytes, low byte first. Those strings
  // give their length explicitly, because a plain literal would stop at the first zero byte.
  struct {
    uint16_t DataType;
    Variant Value;
    uint16_t TypeCode;
    std::string Bytes;
  } cases[] = {
      {dtString, "abc", 1, "abc"},
      {dtExtString, 12, 1, "12"},
      {dtWideString, "ab", 3, std::string("a\0b\0", 4)},
      {dtVarBytes, BytesToVarArray("\x01\x02", 2), 27, "\x01\x02"},
      {dtMemo, "memo", 32, "memo"},
      {dtWideMemo, "ab", 33, std::string("a\0b\0", 4)},
  };
  for (auto& c : cases) {
    p.SetDataType(c.DataType);
    p.SetValue(c.Value);
    EXPECT_EQ(rec.LastType, c.TypeCode) << c.DataType;
    EXPECT_EQ(rec.LastBytes, c.Bytes) << c.DataType;
    Variant v;
    p.GetValue(v);
    std::vector<uint8_t> stored = VarArrayToBytes(v);
    EXPECT_EQ(std::string(stored.begin(), stored.end()), "enc:" + c.Bytes);
  }
  // Null is stored as it is; an untouched value too.
  rec.LastType = 0;
  p.SetValue(VarNull());
  EXPECT_EQ(rec.LastType, 0);
  EXPECT_TRUE(p.GetNull());
  rec.Encrypt = false;
  p.SetDataType(dtString);
  p.SetValue("clear");
  Variant v;
  p.GetValue(v);
  EXPECT_EQ(v.AsString(), "clear");
  p.SetDataType(dtExtBytes);
  try {
    p.SetValue("x");
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Data type can't be encrypted: 29");
  }
}

TEST(ParamDesc, EncryptedBlob) {
  EncryptRecorder rec;
  TParamDesc p;
  p.SetDataType(dtBlob);
  p.SetEncryptor(TParamEncryptor::Of<EncryptRecorder, &EncryptRecorder::Handle>(&rec));
  auto* blob = new TBlob(false);
  blob->SetAsString("secret");
  p.SetObject(blob);
  auto* stored = dynamic_cast<TBlob*>(p.GetObject());
  ASSERT_NE(stored, nullptr);
  // The encrypted bytes go into a separate blob, and the test still has to release the reference
  // it created.
  EXPECT_NE(stored, blob);
  EXPECT_EQ(rec.LastType, 27);
  EXPECT_EQ(stored->GetAsString(), "enc:secret");
  blob->Release();
}

TEST(ParamDesc, AssignAndFind) {
  TParamDesc a;
  a.SetName("P1");
  a.SetDataType(dtInt32);
  a.SetParamType(2);
  a.SetSize(4);
  a.SetValue(5);
  a.SetKeyFlag(true);
  TParamDesc b;
  b.Assign(a);
  EXPECT_EQ(b.GetName(), "P1");
  EXPECT_EQ(b.GetDataType(), dtInt32);
  EXPECT_EQ(b.GetParamType(), 2);
  EXPECT_EQ(b.GetSize(), 4);
  EXPECT_TRUE(b.GetKeyFlag());
  // The null flag is copied though the value is not, so b is not null while its value is Empty.
  EXPECT_FALSE(b.GetNull());
  EXPECT_TRUE(VarIsEmpty(b.GetRawValue()));  // the value is not copied

  TParamDescs list;
  auto* x = new TParamDesc();
  x->SetName("alpha");
  auto* y = new TParamDesc();
  y->SetName("P1");
  list.AddObject(x);
  list.AddObject(y);
  EXPECT_EQ(list.FindParamIndex("p1"), 1);
  EXPECT_EQ(list.FindParam("ALPHA"), x);
  EXPECT_EQ(list.FindParamIndex("none"), -1);
}

// Long lists are looked up through an index of the names: every change of
// the list, of its order or of a name must show in the next lookup, which
// answers what the one-by-one search answers (the first of a name, a..z
// folded).
TEST(ParamDesc, FindInLongListsFollowsEveryChange) {
  TParamDescs list;
  auto add = [&](const std::string& name) {
    auto* p = new TParamDesc();
    p->SetName(name);
    list.AddObject(p);
    return p;
  };
  // Names p0 to p39 land on the index of the same number, and the second P7 on 40.
  for (int i = 0; i < 40; i++) add("p" + std::to_string(i));
  TParamDesc* dupe = add("P7");  // a second of one name
  // The reference answer: a plain scan from the front that skips empty slots and gives -1 when
  // nothing matches.
  auto linear = [&](const std::string& name) {
    for (int32_t i = 0; i < list.Count(); i++)
      if (list.GetItem(i) && CompareKeysAscii(list.GetItem(i)->GetName(), name) == 0) return i;
    return -1;
  };
  // Compares both searches after each change. The names include some that are absent at first and
  // appear later, such as "renamed" and "p40", so an outdated miss shows as well as an outdated
  // hit.
  auto same = [&](const char* step) {
    for (const char* name : {"p0", "P7", "p7", "p39", "P39", "renamed", "p40", "x", "p20", "p21"})
      EXPECT_EQ(list.FindParamIndex(name), linear(name)) << step << " " << name;
  };
  same("built");
  EXPECT_EQ(list.FindParamIndex("p7"), 7);
  list.GetItem(3)->SetName("renamed");
  same("renamed");
  list.Delete(7);  // the first P7 goes: the second one is found
  same("deleted");
  EXPECT_EQ(list.FindParam("p7"), dupe);
  // After the deletion the second P7 is last, at index 39, and this brings it to the front. The
  // exchange below then swaps it with p20.
  list.Move(list.Count() - 1, 0);
  same("moved");
  EXPECT_EQ(list.FindParamIndex("p7"), 0);
  list.Exchange(0, 20);
  same("exchanged");
  add("p40");
  same("added");
  // The arguments are compared in reverse, which sorts the names in descending order and moves
  // most entries.
  list.Sort([](void* a, void* b) {
    return CompareKeysAscii(static_cast<TParamDesc*>(b)->GetName(), static_cast<TParamDesc*>(a)->GetName());
  });
  same("sorted");
  list.Clear();
  EXPECT_EQ(list.FindParamIndex("p0"), -1);
}

}  // namespace
