// Fields mapped to another type by a map rule: the record buffer keeps the
// stored form through every slot routine (edit, cached update, revert, sort,
// variant read and write, close), and only the mapped reads and writes
// convert. Run under the sanitizers, a slot read in the mapped form shows as
// a heap overflow, a reference added to text bytes or a leak.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "TestDriver.h"

using namespace lx_test;

namespace {

struct TStorage {
  const char* Name;
  uint16_t Type;
  uint16_t Length;
};

// Each storage kind holds the same numbers; sorted in the stored form the
// rows come back in StoredOrder.
const TStorage Storages[] = {
    {"fixed", dtInt64, 0},          {"heap string", dtExtString, 20}, {"wide string", dtWideString, 20},
    {"blob", dtBlob, 0},            {"memo", dtMemo, 0},              {"complex object", dtVariant, 0},
};

struct TTarget {
  const char* Name;
  uint16_t Type;
};
const TTarget Targets[] = {{"integer", dtInt32}, {"text", dtString}, {"float", dtFloat}};

class MappedFieldsTest : public ::testing::Test {
 protected:
  void SetUp() override { conn = NewConnection<TTestConnection>(); }
  void TearDown() override {
    FreeBufs();
    rs.reset();
    conn.reset();
  }
  // Rows (k, pad, v): the odd-sized text before v puts a wide string on an
  // odd offset, which the layout pads.
  // 8-bit text storage read as text is its own form: those are mapped to
  // 16-bit text instead.
  void Open(const TStorage& s, const TTarget& t) {
    Open(s, t.Type);
    if (field->Converter || t.Type != dtString) return;
    FreeBufs();
    rs.reset();
    Open(s, dtWideString);
  }
  void Open(const TStorage& s, uint16_t target) {
    rs = std::make_unique<TTestRecordSet>(1);
    rs->Init();
    rs->SetConnection(conn.get());
    rs->SetSQL("select k, pad, v from t");
    rs->Cmd().Columns = {{"k", dtInt32}, {"pad", dtString, 4}, {"v", s.Type, s.Length}};
    const bool number = s.Type == dtInt64 || s.Type == dtVariant;
    // A blob read as a number holds the number's bytes.
    binaryTarget = s.Type == dtBlob && target != dtString && target != dtWideString ? target : 0;
    for (int k = 1; k <= 4; ++k) {
      const int value = Values[k - 1];
      rs->Cmd().Rows.push_back({Variant(k), Variant("p"),
                                binaryTarget ? Bytes(value)
                                : number     ? Variant(value)
                                             : Variant(std::to_string(value))});
    }
    rs->GetMapRules().AddRule("v", 0, -1, -1, -1, -1, target, -1, -1, false, "");
    rs->Open();
    while (rs->FetchNext(false)) {
    }
    field = static_cast<TLxFieldDesc*>(rs->FieldByName("v"));
    rs->AllocRecBuf(rec);
  }
  void FreeBufs() {
    if (rs && rec) rs->FreeRecBuf(rec);
    rec = nullptr;
  }
  bool Goto(int k) {
    rs->SetToBegin();
    for (rs->GetNextRecord(rec); !rs->GetEOF(); rs->GetNextRecord(rec)) {
      Variant v;
      rs->GetFieldAsVariant(rs->FieldByName("k"), rec, v);
      if (v.AsInteger() == k) return true;
    }
    return false;
  }
  // The mapped value of row k as text, through the variant read.
  std::string Mapped(int k) {
    EXPECT_TRUE(Goto(k));
    Variant v;
    rs->GetFieldAsVariant(field, rec, v);
    return Text(v);
  }
  // The stored value of row k as text, through the raw variant read.
  std::string Stored(int k) {
    EXPECT_TRUE(Goto(k));
    Variant v;
    rs->GetFieldAsVariantRaw(field, rec, v);
    return Text(v);
  }
  // The bytes of a number in the binary target's form.
  Variant Bytes(int value) const {
    if (binaryTarget == dtInt32) {
      const int32_t n = value;
      return BytesToVarArray(&n, sizeof n);
    }
    const double d = value;
    return BytesToVarArray(&d, sizeof d);
  }
  std::string Text(const Variant& v) const {
    if (VarIsNull(v)) return "null";
    if (VarIsArray(v)) {
      const std::vector<uint8_t> b = VarArrayToBytes(v);
      if (binaryTarget == dtInt32 && b.size() == 4) {
        int32_t n;
        std::memcpy(&n, b.data(), 4);
        return std::to_string(n);
      }
      if (binaryTarget == dtFloat && b.size() == 8) {
        double d;
        std::memcpy(&d, b.data(), 8);
        return std::to_string(static_cast<int>(d));
      }
      return std::string(b.begin(), b.end());
    }
    std::string s = v.AsString();
    // A float prints as the integer it holds.
    if (s.size() > 2 && s.compare(s.size() - 2, 2, ".0") == 0) s.resize(s.size() - 2);
    return s;
  }
  // Edits row k through a copy of its record, as a data set edits: the copy
  // gets its own references, the new value goes in through the mapping.
  void Edit(int k, int value) {
    ASSERT_TRUE(Goto(k));
    void* buf = nullptr;
    rs->AllocRecBuf(buf);
    std::memcpy(buf, TBlockManager::GetRecordPtr(rs->GetCurrentItem()), static_cast<size_t>(rs->GetRecordSize()));
    rs->AddRefComplexFields(buf);
    if (field->GetStoredDataType() == dtVariant) {
      // A variant object is written in place: the edit gets its own copy.
      void* shared = nullptr;
      std::memcpy(&shared, static_cast<uint8_t*>(buf) + field->GetDataOffset(), sizeof shared);
      TSharedObject::FromHandle(shared)->Free();
      void* none = nullptr;
      std::memcpy(static_cast<uint8_t*>(buf) + field->GetDataOffset(), &none, sizeof none);
      rs->CopyComplexField(TBlockManager::GetRecordPtr(rs->GetCurrentItem()), buf, field);
    }
    const std::string text = std::to_string(value);
    if (field->GetDataType() == dtString) {
      rs->PutField(field, buf, text.data(), static_cast<int32_t>(text.size()), true);
    } else if (field->GetDataType() == dtWideString) {
      const std::u16string wide(text.begin(), text.end());
      rs->PutField(field, buf, wide.data(), static_cast<int32_t>(wide.size()), true);
    } else if (field->GetDataType() == dtInt32) {
      int32_t n = value;
      rs->PutField(field, buf, &n, 4, true);
    } else {
      double d = value;
      rs->PutField(field, buf, &d, 8, true);
    }
    rs->PostRecord(buf);
    rs->FreeRecBuf(buf);
  }
  std::vector<int> Order() {
    std::vector<int> keys;
    rs->SetToBegin();
    for (rs->GetNextRecord(rec); !rs->GetEOF(); rs->GetNextRecord(rec)) {
      Variant v;
      rs->GetFieldAsVariant(rs->FieldByName("k"), rec, v);
      keys.push_back(v.AsInteger());
    }
    return keys;
  }

  void RunCase(const TStorage& s, const TTarget& t);

  static constexpr int Values[4] = {12, 3, 256, 1};
  std::unique_ptr<TTestConnection> conn;
  std::unique_ptr<TTestRecordSet> rs;
  TLxFieldDesc* field = nullptr;
  void* rec = nullptr;
  uint16_t binaryTarget = 0;
};

TEST_F(MappedFieldsTest, EveryStorageKindMappedToEveryTarget) {
  for (const TStorage& s : Storages) {
    for (const TTarget& t : Targets) {
      SCOPED_TRACE(std::string(s.Name) + " mapped to " + t.Name);
      try {
        RunCase(s, t);
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
      FreeBufs();
      rs.reset();
    }
  }
}

void MappedFieldsTest::RunCase(const TStorage& s, const TTarget& t) {
  {
    {  // edit, cached update, revert, sort, variant read and write, close
      Open(s, t);
      ASSERT_NE(field->Converter, nullptr);
      EXPECT_TRUE(field->GetDataType() == t.Type || (t.Type == dtString && field->GetDataType() == dtWideString));
      EXPECT_EQ(field->GetStoredDataType(), s.Type);
      if (s.Type == dtWideString) {
        EXPECT_EQ(field->GetOffset() % 2, 0);
      }

      // Reads: the mapped form converts, the raw form is the record's.
      EXPECT_EQ(Mapped(1), "12");
      EXPECT_EQ(Stored(3), "256");

      // Sort: by the stored values (text storage sorts as text).
      rs->SetIndexFieldNames("v");
      const bool textual = s.Type != dtInt64 && s.Type != dtVariant;
      const std::vector<int> order = Order();
      if (!binaryTarget) {
        EXPECT_EQ(order, textual ? std::vector<int>({4, 1, 3, 2}) : std::vector<int>({4, 2, 1, 3}));
      }
      rs->SetIndexFieldNames("");

      // Cached update: the edit keeps the old value intact for revert.
      rs->SetCachedUpdates(true);
      Edit(1, 77);
      EXPECT_EQ(Mapped(1), "77");
      EXPECT_EQ(Stored(1), "77");
      ASSERT_TRUE(Goto(1));
      rs->RevertRecord();
      EXPECT_EQ(Mapped(1), "12");
      Edit(2, 40);
      rs->SetCachedUpdates(false);

      // Variant write: the stored form, never more bytes than its slot.
      ASSERT_TRUE(Goto(4));
      void* buf = nullptr;
      rs->AllocRecBuf(buf);
      std::memcpy(buf, TBlockManager::GetRecordPtr(rs->GetCurrentItem()),
                  static_cast<size_t>(rs->GetRecordSize()));
      rs->AddRefComplexFields(buf);
      rs->PutFieldAsVariant(field, buf, binaryTarget ? Bytes(1234) : Variant("1234"));
      rs->PostRecord(buf);
      rs->FreeRecBuf(buf);
      EXPECT_EQ(Stored(4), "1234");
      EXPECT_EQ(Mapped(4), "1234");
      Variant pad;
      rs->GetFieldAsVariant(rs->FieldByName("pad"), rec, pad);
      EXPECT_EQ(pad.AsString(), "p");  // the neighbour is untouched

      FreeBufs();
      rs->Close();
    }
  }
}

}  // namespace
