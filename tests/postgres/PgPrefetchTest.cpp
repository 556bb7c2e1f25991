// Row prefetch: the statement's row stream on its own, and the background
// reader against the real PostgreSQL server, with results of a million rows,
// rows longer than a block, a server error in the middle of the rows,
// notices met by the reader's thread, and engines destroyed while the
// reader runs. This binary is also built with ThreadSanitizer.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "postgres/PgSQLProtocol.h"
#include "support/PgSession.h"
#include "support/TestServers.h"

using lxtest::TTestServers;

namespace {

#if defined(__SANITIZE_THREAD__)
// Every memory access is instrumented: a smaller result keeps the run short.
const int32_t BigRows = 200000;
#else
const int32_t BigRows = 1000000;
#endif

// Reads the values as text.
struct TTextRows {
  std::vector<std::vector<std::string>> Rows;
  static void On(void* data, TPgBufferProvider* provider, int32_t size, int32_t field, int32_t, void*) {
    auto* self = static_cast<TTextRows*>(data);
    if (field == 0) self->Rows.emplace_back();
    std::string s = "<null>";
    if (size >= 0) provider->ReadString(size, s);
    self->Rows.back().push_back(s);
  }
  TPgRowCallback Callback() { return TPgRowCallback{this, &TTextRows::On}; }
};

// ---- the stream on its own

// Stores rows of (Int32 length, bytes) columns as a producer would.
void StoreRow(TPgSQLReadStream& stream, const std::vector<std::string>& values) {
  for (const std::string& v : values) {
    if (v == "<null>") {
      stream.WriteInt32(-1);
      continue;
    }
    stream.WriteInt32(static_cast<int32_t>(v.size()));
    stream.Write(v.data(), static_cast<int32_t>(v.size()));
  }
  stream.EndRow();
}

TEST(PgPrefetchTest, StreamKeepsRowsAcrossBlocks) {
  TPgSQLStatement st;
  st.FieldCount = 3;
  TPgSQLReadStream& stream = *st.ReadStream;
  EXPECT_FALSE(stream.HasData());
  // Rows of every size up to three blocks, so that values and length
  // fields fall on the block boundaries.
  std::vector<std::vector<std::string>> rows;
  for (int32_t i = 0; i < 40; i++) {
    size_t big = static_cast<size_t>(i) * 4999 + static_cast<size_t>(i % 3);
    rows.push_back({std::to_string(i), std::string(big, static_cast<char>('a' + i % 26)), i % 4 ? "" : "<null>"});
  }
  rows.push_back({"x", std::string(3 * TPgSQLReadStream::BlockData + 17, 'q'), "y"});
  for (const auto& r : rows) StoreRow(stream, r);
  stream.SetEndOfData(true);
  EXPECT_TRUE(stream.HasData());
  TTextRows back;
  EXPECT_EQ(stream.FetchRows(nullptr, 1000, back.Callback(), nullptr), static_cast<int32_t>(rows.size()));
  EXPECT_EQ(back.Rows, rows);
  EXPECT_FALSE(stream.HasData());
  // With the end of data set and nothing stored, at once 0.
  EXPECT_EQ(stream.FetchRows(nullptr, 10, back.Callback(), nullptr), 0);
  // Read blocks are reused; Clear keeps one empty block.
  stream.Clear();
  EXPECT_LE(stream.GetBlockCount(), 1);
  EXPECT_FALSE(stream.HasData());
  EXPECT_EQ(stream.GetPendingBytes(), 0);
}

TEST(PgPrefetchTest, StreamRowsAppearWhole) {
  TPgSQLStatement st;
  st.FieldCount = 1;
  TPgSQLReadStream& stream = *st.ReadStream;
  stream.WriteInt32(70000);
  std::string big(70000, 'z');
  stream.Write(big.data(), 35000);
  EXPECT_FALSE(stream.HasData());  // not yet a whole row
  stream.Write(big.data() + 35000, 35000);
  stream.EndRow();
  EXPECT_EQ(stream.GetPendingBytes(), 70004);
  // A row written in part and dropped leaves no trace.
  stream.WriteInt32(5);
  stream.Write("abc", 3);
  stream.CancelRow();
  StoreRow(stream, {"tail"});
  stream.SetEndOfData(true);
  TTextRows back;
  EXPECT_EQ(stream.FetchRows(nullptr, 10, back.Callback(), nullptr), 2);
  ASSERT_EQ(back.Rows.size(), 2u);
  EXPECT_EQ(back.Rows[0][0], big);
  EXPECT_EQ(back.Rows[1][0], "tail");
}

TEST(PgPrefetchTest, ValueReadsStayInsideTheValue) {
  TPgSQLStatement st;
  st.FieldCount = 2;
  TPgSQLReadStream& stream = *st.ReadStream;
  StoreRow(stream, {"ab", "cd"});
  StoreRow(stream, {"ef", "gh"});
  stream.SetEndOfData(true);
  // A reader that wants more than the value holds raises; the rest of the
  // row is skipped and the next row reads in step.
  struct TGreedy {
    std::vector<std::string> Seen;
    static void On(void* data, TPgBufferProvider* provider, int32_t size, int32_t, int32_t, void*) {
      auto* self = static_cast<TGreedy*>(data);
      if (self->Seen.empty()) {
        self->Seen.push_back("first");
        provider->ReadInt32();  // 4 bytes of a 2-byte value
      }
      std::string s;
      provider->ReadString(size, s);
      self->Seen.push_back(s);
    }
  } greedy;
  EXPECT_THROW(stream.FetchRows(nullptr, 1, TPgRowCallback{&greedy, &TGreedy::On}, nullptr), EPgError);
  TTextRows back;
  EXPECT_EQ(stream.FetchRows(nullptr, 10, back.Callback(), nullptr), 1);
  ASSERT_EQ(back.Rows.size(), 1u);
  EXPECT_EQ(back.Rows[0], (std::vector<std::string>{"ef", "gh"}));
}

TEST(PgPrefetchTest, StreamWithoutAProducerRaisesInsteadOfWaiting) {
  TPgSQLStatement st;
  st.FieldCount = 1;
  TTextRows back;
  EXPECT_THROW(st.ReadStream->FetchRows(nullptr, 1, back.Callback(), nullptr), EPgError);
}

// ---- against the server

// The session with a longer connect time-out; its queries wait for the
// background reader.
struct TSession : lxtest::TPgSession {
  explicit TSession(const TTestServers& s) : lxtest::TPgSession(s, "lx_utf8", 30) {}
  std::string Scalar(const std::string& sql) {
    P->Lock();
    TPgSQLResultSet rs(P.get());
    try {
      rs.Open(sql);
    } catch (...) {
      P->Unlock();
      throw;
    }
    P->Unlock();
    return rs.GetRowCount() ? rs.GetValue(0, 0) : std::string();
  }
  // Sends sql and hands its rows to the background reader.
  void StartPrefetch(TPgSQLStatement& st, const std::string& sql) {
    P->SendQuery(&st, sql, true);
    st.ReadStream->Reset(P.get());
    st.ReadStream->SetEncoding(P->GetNet()->GetEncoding());
    st.ReadStream->SetUseUnicode(true);
    P->GetReader()->Start(st.ReadStream.get());
  }
};

// Checks every row of the big query as it goes.
struct TBigCheck {
  int64_t Count = 0;
  int64_t Sum = 0;
  int64_t LongRows = 0;
  int64_t Nulls = 0;
  int64_t Errors = 0;
  int64_t Current = 0;
  std::string Text;
  static void On(void* data, TPgBufferProvider* provider, int32_t size, int32_t field, int32_t, void*) {
    auto* self = static_cast<TBigCheck*>(data);
    if (field == 0) {
      provider->ReadString(size, self->Text);
      self->Current = std::stoll(self->Text);
      self->Count++;
      self->Sum += self->Current;
      return;
    }
    if (field == 1) {
      int32_t expected = self->Current % 100000 == 0 ? 70000 : static_cast<int32_t>(self->Current % 20);
      if (size != expected) self->Errors++;
      provider->ReadString(size, self->Text);
      if (self->Text.find_first_not_of('x') != std::string::npos) self->Errors++;
      if (size > 65536) self->LongRows++;
      return;
    }
    if (size < 0) {
      self->Nulls++;
      if (self->Current % 7 != 0) self->Errors++;
      return;
    }
    provider->ReadString(size, self->Text);
    if (self->Text != std::to_string(self->Current)) self->Errors++;
  }
};

std::string BigQuery(int32_t rows) {
  return "SELECT g, repeat('x', CASE WHEN g % 100000 = 0 THEN 70000 ELSE g % 20 END), CASE WHEN g % 7 = 0 THEN "
         "NULL ELSE g::text END FROM generate_series(1, " +
         std::to_string(rows) + ") g";
}

TEST(PgPrefetchTest, AMillionRowsThroughTheReader) {
  LX_SERVERS(servers);
  TSession s(servers);
  TPgSQLStatement st;
  s.StartPrefetch(st, BigQuery(BigRows));
  TBigCheck check;
  TPgRowCallback callback{&check, &TBigCheck::On};
  for (;;) {
    int32_t n = st.ReadStream->FetchRows(s.P.get(), 997, callback, nullptr);
    if (n == 0) break;
  }
  EXPECT_TRUE(st.ReadStream->GetEndOfData());
  EXPECT_EQ(check.Count, BigRows);
  EXPECT_EQ(check.Sum, static_cast<int64_t>(BigRows) * (BigRows + 1) / 2);
  EXPECT_EQ(check.LongRows, BigRows / 100000);
  EXPECT_EQ(check.Nulls, BigRows / 7);
  EXPECT_EQ(check.Errors, 0);
  EXPECT_EQ(s.P->GetState(), pstReady);
  EXPECT_EQ(st.CommandTag, "SELECT");
  EXPECT_EQ(s.Scalar("SELECT 'in step'"), "in step");
  s.P->ReleaseStatement(&st);
}

TEST(PgPrefetchTest, StoredAtOnceOrReadByTheConsumerItself) {
  LX_SERVERS(servers);
  TSession s(servers);
  for (bool all : {true, false}) {
    SCOPED_TRACE(all ? "ReadAllRows" : "consumer reads");
    TPgSQLStatement st;
    s.P->SendQuery(&st, BigQuery(30000), true);
    st.ReadStream->Reset(s.P.get());
    // Without a reader thread: all rows now, or row by row as the consumer
    // asks for them.
    if (all) {
      EXPECT_EQ(st.ReadStream->ReadAllRows(s.P.get()), 30000);
    }
    TBigCheck check;
    while (st.ReadStream->FetchRows(s.P.get(), 1000, TPgRowCallback{&check, &TBigCheck::On}, nullptr) > 0) {
    }
    EXPECT_EQ(check.Count, 30000);
    EXPECT_EQ(check.Errors, 0);
    EXPECT_FALSE(s.P->GetReader()->HasThread());
    EXPECT_EQ(s.Scalar("SELECT 'in step'"), "in step");
    s.P->ReleaseStatement(&st);
  }
}

TEST(PgPrefetchTest, AServerErrorInTheMiddleReachesTheConsumer) {
  LX_SERVERS(servers);
  TSession s(servers);
  TPgSQLStatement st;
  int32_t half = BigRows / 2;
  s.StartPrefetch(st, "SELECT 1/(g - " + std::to_string(half) + "), g FROM generate_series(1, " +
                          std::to_string(BigRows) + ") g");
  struct TCount {
    int64_t Rows = 0;
    static void On(void* data, TPgBufferProvider*, int32_t, int32_t field, int32_t, void*) {
      if (field == 0) static_cast<TCount*>(data)->Rows++;
    }
  } count;
  int64_t& rows = count.Rows;
  try {
    for (;;) {
      int32_t n = st.ReadStream->FetchRows(s.P.get(), 1000, TPgRowCallback{&count, &TCount::On}, nullptr);
      if (n == 0) break;
    }
    ADD_FAILURE() << "no error after " << rows << " rows";
  } catch (const EPgError& e) {
    EXPECT_EQ(e.GetCode(), "22012") << e.GetMessage();
  }
  // Every row before the failing one arrived first.
  EXPECT_EQ(rows, half - 1);
  EXPECT_TRUE(st.ReadStream->GetEndOfData());
  EXPECT_EQ(s.P->GetState(), pstReady);
  EXPECT_EQ(s.Scalar("SELECT 'in step'"), "in step");
  s.P->ReleaseStatement(&st);
}

TEST(PgPrefetchTest, NoticesOfTheReaderArriveOnTheConsumersThread) {
  LX_SERVERS(servers);
  TSession s(servers);
  struct TLog {
    std::thread::id Consumer = std::this_thread::get_id();
    std::vector<std::string> Events;
    int32_t WrongThread = 0;
    static void Notice(void* data, TPgErrors* list) {
      auto* self = static_cast<TLog*>(data);
      if (std::this_thread::get_id() != self->Consumer) self->WrongThread++;
      for (int32_t i = 0; i < list->Count(); i++) self->Events.push_back("notice " + list->GetItem(i)->GetMessage());
    }
    static void Notification(void* data, const std::string& channel, int32_t, const std::string& payload) {
      auto* self = static_cast<TLog*>(data);
      if (std::this_thread::get_id() != self->Consumer) self->WrongThread++;
      self->Events.push_back("notify " + channel + " " + payload);
    }
  } log;
  s.P->OnNotice = TPgNoticeEvent{&log, &TLog::Notice};
  s.P->OnNotification = TPgNotificationEvent{&log, &TLog::Notification};
  s.Scalar(
      "CREATE FUNCTION pg_temp.lx_note(n int) RETURNS int LANGUAGE plpgsql AS $$ BEGIN IF n % 5000 = 0 THEN "
      "RAISE NOTICE 'row %', n; END IF; RETURN n; END $$");
  s.Scalar("LISTEN lx_prefetch");
  TPgSQLStatement st;
  s.StartPrefetch(st, "SELECT pg_temp.lx_note(g), pg_notify('lx_prefetch', 'done') FROM generate_series(1, 20000) g "
                      "WHERE g % 2 = 0 OR g = 20000");
  int64_t rows = 0;
  for (;;) {
    int32_t n = st.ReadStream->FetchRows(s.P.get(), 100, TPgRowCallback(), nullptr);
    if (n == 0) break;
    rows += n;
  }
  EXPECT_EQ(rows, 10000);
  s.P->Lock();
  s.P->Unlock();
  EXPECT_EQ(log.WrongThread, 0);
  EXPECT_EQ(log.Events, (std::vector<std::string>{"notice row 5000", "notice row 10000", "notice row 15000",
                                                  "notice row 20000", "notify lx_prefetch done"}));
  s.P->ReleaseStatement(&st);
}

TEST(PgPrefetchTest, AStatementReleasedWhileTheReaderRunsLeavesTheSessionInStep) {
  LX_SERVERS(servers);
  TSession s(servers);
  for (bool release : {true, false}) {
    SCOPED_TRACE(release ? "released" : "left open");
    auto st = std::make_unique<TPgSQLStatement>();
    s.StartPrefetch(*st, "SELECT i, repeat('r', 50) FROM generate_series(1, 200000) i");
    TBigCheck check;
    EXPECT_EQ(st->ReadStream->FetchRows(s.P.get(), 10, TPgRowCallback{&check, &TBigCheck::On}, nullptr), 10);
    if (release) s.P->ReleaseStatement(st.get());
    // The next statement reads its own answer, not the rows left behind.
    EXPECT_EQ(s.Scalar("SELECT 'new'"), "new");
    EXPECT_EQ(s.Scalar("SELECT 'next'"), "next");
    EXPECT_FALSE(s.P->IsBroken());
    if (!release) s.P->ReleaseStatement(st.get());
  }
}

TEST(PgPrefetchTest, DestroyingTheEngineWhileTheReaderRuns) {
  LX_SERVERS(servers);
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    auto s = std::make_unique<TSession>(servers);
    auto st = std::make_unique<TPgSQLStatement>();
    s->StartPrefetch(*st, BigQuery(BigRows));
    EXPECT_EQ(st->ReadStream->FetchRows(s->P.get(), 10 + round * 5000, TPgRowCallback(), nullptr),
              10 + round * 5000);
    if (round == 1) {
      // The statement goes first: its stream takes itself away from the
      // reader.
      s->P->ReleaseStatement(st.get());
      st.reset();
    }
    // The engine goes while the reader is in the middle of the rows.
    s->P.reset();
    st.reset();
  }
}

}  // namespace
