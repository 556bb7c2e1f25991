// Bytea columns read into the record set's blobs: every value exact to the
// byte at the sizes around the read buffer, the piece and the size from
// which fresh memory is prepared before it is filled, read again after a
// scroll back and by a second query that finds its memory reused; a link cut
// in the middle of a value raises and leaves the connection broken.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "PgTestConnection.h"
#include "core/MemData.h"
#include "postgres/PgClasses.h"
#include "postgres/PgError.h"
#include "support/Relay.h"
#include "support/TestServers.h"

using lxtest::TRelay;
using lxtest::TTestServers;

namespace {

// The value of row g: size bytes that differ from row to row and from
// position to position (the server makes the same with its SQL below).
std::string Expected(int32_t g, int32_t size) {
  std::string s(static_cast<size_t>(size), '\0');
  for (int32_t i = 0; i < size; i++) s[static_cast<size_t>(i)] = static_cast<char>((i + g * 7) % 251);
  return s;
}

// Rows (g, data) of the sizes given, one row per size; a negative size is a
// null value.
std::string RowsSql(const std::vector<int32_t>& sizes) {
  std::string values;
  for (size_t i = 0; i < sizes.size(); i++)
    values += (i ? ", (" : "(") + std::to_string(i + 1) + ", " + std::to_string(sizes[i]) + ")";
  // A block of every residue 0..250 in order, rotated for the row, repeated
  // and cut to the size.
  return "WITH s(g, n) AS (VALUES " + values +
         "), b AS (SELECT string_agg(set_byte('\\x00'::bytea, 0, k), ''::bytea ORDER BY k) AS block "
         "FROM generate_series(0, 250) k), r AS (SELECT g, n, substring(block FROM (g * 7) % 251 + 1) || "
         "substring(block FROM 1 FOR (g * 7) % 251) AS rot FROM s, b) "
         "SELECT g, CASE WHEN n >= 0 THEN substring(decode(repeat(encode(rot, 'hex'), n / 251 + 1), 'hex') "
         "FROM 1 FOR n) END AS data FROM r ORDER BY g";
}

std::unique_ptr<TPgSQLRecordSet> NewRecordSet(TPgSQLConnection& c, const std::string& sql, bool fetchAll) {
  std::unique_ptr<TLxRecordSet> base = c.NewRecordSet();
  std::unique_ptr<TPgSQLRecordSet> rs(static_cast<TPgSQLRecordSet*>(base.release()));
  rs->SetConnection(&c);
  rs->SetSQL(sql);
  rs->SetProp(prFetchAll, fetchAll);
  return rs;
}

// Every row's data column as read from its blob; "<null>" for null.
std::vector<std::string> ReadData(TPgSQLRecordSet& rs) {
  std::vector<std::string> out;
  TFieldDesc* f = rs.GetFields().GetItems(1);
  EXPECT_EQ(f->GetDataType(), dtBlob);
  void* rec = nullptr;
  rs.AllocRecBuf(rec);
  rs.SetToBegin();
  for (;;) {
    rs.GetNextRecord(rec);
    if (rs.GetEOF()) break;
    if (rs.GetNull(f, rec)) {
      out.push_back("<null>");
      continue;
    }
    auto* blob = dynamic_cast<TBlob*>(rs.GetFieldObject(f, rec));
    EXPECT_NE(blob, nullptr);
    if (blob == nullptr) break;
    std::string bytes(static_cast<size_t>(blob->GetSize()), '\0');
    if (!bytes.empty()) {
      EXPECT_EQ(blob->Read(0, blob->GetSize(), bytes.data()), blob->GetSize());
    }
    out.push_back(bytes);
  }
  rs.FreeRecBuf(rec);
  return out;
}

void ExpectRows(const std::vector<std::string>& got, const std::vector<int32_t>& sizes) {
  ASSERT_EQ(got.size(), sizes.size());
  for (size_t i = 0; i < sizes.size(); i++) {
    SCOPED_TRACE(sizes[i]);
    if (sizes[i] < 0) {
      EXPECT_EQ(got[i], "<null>");
      continue;
    }
    ASSERT_EQ(got[i].size(), static_cast<size_t>(sizes[i]));
    EXPECT_TRUE(got[i] == Expected(static_cast<int32_t>(i + 1), sizes[i]));
  }
}

TEST(PgByteaReadTest, ValuesOfEverySizeExactAfterAScrollAndInASecondQuery) {
  LX_SERVERS(servers);
  auto c = OpenAdminConnection(servers);
  const std::vector<int32_t> sizes = {
      0, -1, 1, 4095, 4096, 32767, 32768, 32769, 50000,     // around the size prepared in advance
      65536 - 64, 65535, 65536, 65537, 131072 + 3,           // around the read buffer and the piece
      -1, 1114112 + 11, 3 * 1024 * 1024 + 5, 0, 50000};      // past the large piece, several MB
  for (bool fetchAll : {true, false}) {
    SCOPED_TRACE(fetchAll);
    // The second round reads into memory that the first one gave back.
    for (int round = 0; round < 2; round++) {
      auto rs = NewRecordSet(*c, RowsSql(sizes), fetchAll);
      rs->Open();
      ExpectRows(ReadData(*rs), sizes);
      ExpectRows(ReadData(*rs), sizes);  // from the start once more: the store kept every value
      rs->Close();
    }
  }
  EXPECT_EQ(c->QueryValue("SELECT 9"), "9");
}

TEST(PgByteaReadTest, ALinkCutInsideAValueRaisesAndBreaksTheConnection) {
  LX_SERVERS(servers);
  const std::vector<int32_t> sizes = {100000, 300000, 100000};
  // Server bytes after the query is sent: inside the first value's read
  // buffer, past it, inside the second value and in its last bytes.
  for (int64_t cutAt : {200, 40000, 70000, 250000, 400000}) {
    SCOPED_TRACE(cutAt);
    for (bool fetchAll : {true, false}) {
      SCOPED_TRACE(fetchAll);
      TRelay relay(servers.PgHost(), servers.PgPort());
      auto c = NewAdminConnection(servers);
      c->SetProp(prServer, std::string("127.0.0.1"));
      c->SetProp(prPort, static_cast<int32_t>(relay.Port()));
      c->Connect("");
      auto rs = NewRecordSet(*c, RowsSql(sizes), fetchAll);
      rs->Prepare();  // the description is read before the cut
      relay.CutAfterServerBytes(cutAt);
      try {
        rs->Open();
        ReadData(*rs);
        ADD_FAILURE() << "no error";
      } catch (const EPgError& e) {
        EXPECT_EQ(e.GetSeverity(), esFatal) << e.GetMessage();
      }
      // Rows read as the cursor asks run on a connection of their own
      // outside a transaction: only the fetch-all read used the main one.
      if (fetchAll) {
        EXPECT_THROW(c->QueryValue("SELECT 1"), EPgError);
      }
      rs.reset();
    }
  }
}

}  // namespace
