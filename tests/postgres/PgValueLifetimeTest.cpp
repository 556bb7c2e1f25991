// The value objects a record set fills its rows with, against the real
// servers: a reference taken on them keeps them whole after the record set,
// its connection and the thread that read them are gone; released on another
// thread, they give all their memory back. Record sets read side by side and
// closed in another order keep each other's values.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pgvalues/PgObjects.h"
#include "platform/SlabAlloc.h"
#include "postgres/PgClasses.h"
#include "postgres/PgDataTypeMap.h"
#include "PgTestConnection.h"
#include "support/TestServers.h"

using lxtest::TTestServers;

namespace {

// Value objects (numeric, timestamp, date, interval) and blobs (text, bytea
// of letters), each beside the server's own text of it.
const char* const ValuesSql =
    "SELECT (g * 3.14159)::numeric(12,4) AS n, (g * 3.14159)::numeric(12,4)::text,"
    " timestamp '2020-01-01' + g * interval '1 second' AS ts, (timestamp '2020-01-01' + g * interval '1 second')::text,"
    " date '2020-01-01' + g AS d, (date '2020-01-01' + g)::text,"
    " (g % 86400) * interval '1 second' AS iv, ((g % 86400) * interval '1 second')::text,"
    " 'text value ' || lpad(g::text, 9, '0') AS t, 'text value ' || lpad(g::text, 9, '0'),"
    " decode(repeat(to_hex(65 + g % 26), g % 300), 'hex') AS b,"
    " encode(decode(repeat(to_hex(65 + g % 26), g % 300), 'hex'), 'escape')"
    " FROM generate_series(1, :n) g";

// A connection that gives numerics and date-times as value objects, as the
// Python module's does.
std::unique_ptr<TPgSQLConnection> Open(const TTestServers& s) {
  InitPgDataTypeMap();  // for the timestamp rule below
  auto c = NewAdminConnection(s);
  c->SetProp(prNumericAsObjects, true);
  c->SetProp(prDateTimeAsObjects, true);
  c->Connect("");
  return c;
}

std::unique_ptr<TPgSQLRecordSet> NewRecordSet(TPgSQLConnection& c, int32_t rows) {
  std::unique_ptr<TLxRecordSet> base = c.NewRecordSet();
  std::unique_ptr<TPgSQLRecordSet> rs(static_cast<TPgSQLRecordSet*>(base.release()));
  rs->SetConnection(&c);
  rs->SetSQL(ValuesSql);
  rs->SetProp(prFetchAll, true);
  // Timestamps as value objects too, as the Python cursor reads them.
  rs->SetTimeStampAsObjects(true);
  rs->GetCommand()->GetParams().GetItem(0)->SetValue(rows);
  return rs;
}

// The text of a value object or blob: value objects print the server's
// form; a blob's bytes are its text.
std::string ObjectText(TSharedObject* obj) {
  if (auto* pg = dynamic_cast<TPgSharedObject*>(obj)) return pg->GetAsString();
  if (auto* blob = dynamic_cast<TBlob*>(obj)) {
    std::string bytes(static_cast<size_t>(blob->GetSize()), '\0');
    if (!bytes.empty()) blob->Read(0, blob->GetSize(), bytes.data());
    return bytes;
  }
  return "?";
}

// One value object held beyond its record set, with the text it must keep.
struct THeld {
  TSharedObject* Object;
  std::string Text;
};

// Walks the rows; for every value column (even index) takes a reference on
// its object (when hold) and checks it against the server's text beside it.
void ReadRows(TPgSQLRecordSet& rs, bool hold, std::vector<THeld>& held, int32_t& rows) {
  void* rec = nullptr;
  rs.AllocRecBuf(rec);
  rs.SetToBegin();
  rows = 0;
  for (;;) {
    rs.GetNextRecord(rec);
    if (rs.GetEOF()) break;
    ++rows;
    for (int32_t i = 0; i + 1 < rs.GetFields().Count(); i += 2) {
      TFieldDesc* value = rs.GetFields().GetItems(i);
      TFieldDesc* text = rs.GetFields().GetItems(i + 1);
      TSharedObject* obj = rs.GetFieldObject(value, rec);
      if (!obj) {
        ADD_FAILURE() << "no object in column " << i << " of row " << rows;
        continue;
      }
      std::string expected = ObjectText(rs.GetFieldObject(text, rec));
      EXPECT_EQ(ObjectText(obj), expected) << "column " << i << " of row " << rows;
      if (hold) held.push_back({obj->AddRef(), expected});
    }
  }
  rs.FreeRecBuf(rec);
}

// Checks and releases the objects.
void CheckAndRelease(std::vector<THeld>& held) {
  for (THeld& h : held) {
    EXPECT_EQ(ObjectText(h.Object), h.Text);
    EXPECT_EQ(h.Object->GetRefCount(), 1);
    h.Object->Free();
  }
  held.clear();
}

}  // namespace

TEST(PgValueLifetimeTest, ValuesOutliveRecordSetConnectionAndThreadAndAreFreedElsewhere) {
  LX_SERVERS(servers);
  std::vector<THeld> held;
  int32_t rows = 0;
  // The first connection of the process fills its caches.
  {
    auto c = Open(servers);
    auto rs = NewRecordSet(*c, 10);
    rs->Open();
    ReadRows(*rs, false, held, rows);
    rs->Close();
  }
  const size_t before = LxSlab::SlabCount();
  constexpr int32_t Rows = 4000;
  std::thread reader([&] {
    auto c = Open(servers);
    auto rs = NewRecordSet(*c, Rows);
    rs->Open();
    ReadRows(*rs, true, held, rows);
    rs->Close();
    rs.reset();
    c->Disconnect();
  });
  reader.join();
  EXPECT_EQ(rows, Rows);
  ASSERT_EQ(held.size(), static_cast<size_t>(Rows) * 6);
  EXPECT_GT(LxSlab::SlabCount(), before);
  std::thread releaser([&] { CheckAndRelease(held); });
  releaser.join();
  // Every slab the rows took has gone back.
  EXPECT_EQ(LxSlab::SlabCount(), before);
}

TEST(PgValueLifetimeTest, RecordSetsReadSideBySideKeepTheirValuesWhenTheOtherCloses) {
  LX_SERVERS(servers);
  auto c = Open(servers);
  std::vector<THeld> held;
  int32_t rows = 0;
  // Opened one after the other, their values share slabs; each closes while
  // the other stays open, and its values held stay whole too.
  for (bool firstClosesFirst : {true, false}) {
    SCOPED_TRACE(firstClosesFirst);
    auto first = NewRecordSet(*c, 1500);
    auto second = NewRecordSet(*c, 2500);
    first->Open();
    second->Open();
    auto& closing = firstClosesFirst ? first : second;
    auto& staying = firstClosesFirst ? second : first;
    const int32_t stayingRows = firstClosesFirst ? 2500 : 1500;
    ReadRows(*closing, true, held, rows);
    closing->Close();
    ReadRows(*staying, false, held, rows);
    EXPECT_EQ(rows, stayingRows);
    // Read again from the start after a refresh.
    staying->Close();
    staying->Open();
    ReadRows(*staying, false, held, rows);
    EXPECT_EQ(rows, stayingRows);
    staying->Close();
    CheckAndRelease(held);
  }
}
