// Cursors, rows, COPY, function calls and large objects against the scripted
// server of tests/support/pgpeer.py: protocol 2.0, which no current server
// speaks, and function results that no real server sends.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "PgPeer.h"
#include "PgWireBytes.h"
#include "postgres/PgSQLProtocol.h"
#include "support/PgSession.h"

using lxtest::TPgPeer;

using lxtest::Cat;
using lxtest::Hex;
using lxtest::Int32Bytes;
using lxtest::Msg;
using lxtest::S;

namespace {

// Runs the protocol engine against a scripted peer, in protocol 2.0, 3.0 or both. A test starts a
// TPgPeer, connects a TSession to its port and sends a query whose text tells the peer what to
// answer. Rows come back through FetchRows, either straight from the protocol or from a read
// stream that a reader thread or ReadAllRows fills, and a callback gathers them in a TCollector. A
// further Query after an exchange shows that client and peer are still in step. What the peer saw
// is read only after Terminate, because its report ends when the connections are done.
struct TSession : lxtest::TPgEngineSession<TPgSQLProtocol> {
  explicit TSession(bool v20) : TPgEngineSession(lxtest::NewPgProtocol(v20)) {}
  // The peer's one database and user.
  void Connect(uint16_t port) { TPgEngineSession::Connect("127.0.0.1", port, "dave", "", smDisable, "db"); }
  // A simple query whose rows are dropped; the message of its error ("" for
  // none).
  std::string Query(const std::string& sql) {
    // The loop fetches until the state leaves pstFetching, so the link is free for the next
    // command. The empty callback drops the rows.
    TPgSQLStatement st;
    std::string error;
    try {
      P->SendQuery(&st, sql, true);
      while (P->GetState() == pstFetching) P->FetchRows(&st, INT32_MAX, 0, nullptr, TPgRowCallback());
    } catch (const EPgError& e) {
      error = e.GetMessage();
    }
    // Stands after the try block so that the statement is released on the error path as well.
    P->ReleaseStatement(&st);
    return error;
  }
};

using TRow = std::vector<std::optional<std::string>>;
// The callback runs once per field, in column order, so field 0 opens a new row. The callback
// record keeps a plain pointer to the collector, which therefore has to stay in place until the
// last fetch.
struct TCollector {
  std::vector<TRow> Rows;
  static void On(void* data, TPgBufferProvider* provider, int32_t size, int32_t field, int32_t, void*) {
    auto* self = static_cast<TCollector*>(data);
    if (field == 0) self->Rows.emplace_back();
    // A negative size is NULL and has no bytes to read. Size 0 is an empty string and goes on to
    // ReadString, so the two stay distinct.
    if (size < 0) {
      self->Rows.back().push_back(std::nullopt);
      return;
    }
    std::string s;
    provider->ReadString(size, s);
    self->Rows.back().push_back(s);
  }
  TPgRowCallback Callback() { return TPgRowCallback{this, &TCollector::On}; }
};

// The rows pgpeer.py makes for "rows:N[:W]".
TRow PeerRow(int32_t i, int32_t width = -1) {
  std::optional<std::string> v;
  // Rows 2, 5, 8 and so on have NULL in the second column. PeerRow(4) is {"4", "v4"} and
  // PeerRow(5) is {"5", NULL}; with a width the value is that many x characters.
  if (i % 3 != 2) v = width >= 0 ? std::string(static_cast<size_t>(width), 'x') : "v" + std::to_string(i);
  return TRow{std::to_string(i), v};
}

TEST(PgPeerFlowTest, Protocol20CursorsReadRowsInBlocks) {
  TPgPeer peer({"--proto", "2"});
  TSession s(true);
  s.Connect(peer.Port());
  TPgSQLStatement st;
  // With FetchAll off, the query goes out as a named cursor and is read in blocks of FetchRows
  // rows.
  st.FetchAll = false;
  st.FetchRows = 25;
  st.WithHold = true;
  s.P->ExecuteSimpleQuery(&st, "rows:60", 2);
  // Copied now for the comparison with the peer's report, which comes after the cursor is closed
  // and the statement released.
  std::string name = st.Name;
  EXPECT_EQ(name.rfind("ST", 0), 0u);
  TCollector rows;
  // FetchRows takes the row number to reach and the rows already read, and returns the new total:
  // 25, 50, 60. The third block brings only 10 rows and sets Eof, so no fourth FETCH is sent.
  int32_t total = 0;
  // Limits the loop to ten rounds in case Eof is never set.
  int32_t fetches = 0;
  while (!st.Eof && fetches++ < 10) total = s.P->FetchRows(&st, total + 25, total, nullptr, rows.Callback());
  EXPECT_EQ(total, 60);
  ASSERT_EQ(rows.Rows.size(), 60u);
  for (int32_t i = 0; i < 60; i++) EXPECT_EQ(rows.Rows[static_cast<size_t>(i)], PeerRow(i)) << i;
  s.P->CloseCursor(&st);
  s.P->ReleaseStatement(&st);

  // FetchAll: a plain query. Kind 3: all rows of an open cursor.
  TPgSQLStatement plain;
  s.P->ExecuteSimpleQuery(&plain, "rows:5", 2);
  EXPECT_TRUE(plain.Name.empty());
  TCollector five;
  EXPECT_EQ(s.P->FetchRows(&plain, INT32_MAX, 0, nullptr, five.Callback()), 5);
  s.P->ReleaseStatement(&plain);
  EXPECT_EQ(s.Query("DECLARE c1 CURSOR FOR rows:4"), "");
  TPgSQLStatement fetch;
  s.P->ExecuteSimpleQuery(&fetch, "c1", 3);
  TCollector four;
  EXPECT_EQ(s.P->FetchRows(&fetch, INT32_MAX, 0, nullptr, four.Callback()), 4);
  s.P->ReleaseStatement(&fetch);
  // The link has to be closed before peer.Lines(), which reads until the peer reports its end.
  s.P->Terminate();

  std::vector<std::string> queries;
  for (const std::string& l : peer.Lines())
    if (l.rfind("QUERY ", 0) == 0) queries.push_back(l.substr(6));
  // Entry 0 precedes the DECLARE of this test and is not compared. The peer reports each query on
  // one line with its line breaks written out, hence the literal backslashes below.
  ASSERT_EQ(queries.size(), 8u);
  // The declaration and the first block travel together; a line break
  // keeps a trailing comment of the query off the ";".
  EXPECT_EQ(queries[1], "DECLARE " + name + " CURSOR WITH HOLD FOR rows:60\\r\\n;FETCH FORWARD 25 FROM " + name);
  EXPECT_EQ(queries[2], "FETCH FORWARD 25 FROM " + name);
  EXPECT_EQ(queries[3], "FETCH FORWARD 25 FROM " + name);
  EXPECT_EQ(queries[4], "CLOSE " + name);
  EXPECT_EQ(queries[5], "rows:5");
  EXPECT_EQ(queries[7], "FETCH ALL FROM c1");
}

TEST(PgPeerFlowTest, Protocol20NullBitmapAndEmptyValues) {
  TPgPeer peer({"--proto", "2"});
  TSession s(true);
  s.Connect(peer.Port());
  TPgSQLStatement st;
  s.P->SendQuery(&st, "nine", true);
  EXPECT_EQ(st.FieldCount, 9);
  // Protocol 2.0 sends one bit per field, so nine fields take (9 + 7) / 8 = 2 bytes.
  EXPECT_EQ(st.NullBitmap.size(), 2u);
  struct TSizes {
    std::vector<int32_t> Sizes;
    static void On(void* data, TPgBufferProvider* provider, int32_t size, int32_t, int32_t, void*) {
      static_cast<TSizes*>(data)->Sizes.push_back(size);
      if (size > 0) provider->ReadByte();  // the rest is skipped
    }
  } sizes;
  EXPECT_EQ(s.P->FetchRows(&st, INT32_MAX, 0, nullptr, TPgRowCallback{&sizes, &TSizes::On}), 1);
  // The second field is empty, size 0, and the ninth is NULL, size -1. The ninth is the one whose
  // bit lies in the second byte of the bitmap.
  EXPECT_EQ(sizes.Sizes, (std::vector<int32_t>{1, 0, 1, 1, 1, 1, 1, 1, -1}));
  s.P->ReleaseStatement(&st);
  EXPECT_EQ(s.Query("rows:2"), "");  // in step
}

TEST(PgPeerFlowTest, RowsThroughTheStreamInBothProtocols) {
  int64_t stored[2] = {0, 0};
  for (bool v20 : {true, false}) {
    SCOPED_TRACE(v20 ? "2.0" : "3.0");
    for (bool thread : {false, true}) {
      SCOPED_TRACE(thread ? "reader thread" : "stored at once");
      TPgPeer peer({"--proto", v20 ? "2" : "3"});
      TSession s(v20);
      s.Connect(peer.Port());
      TPgSQLStatement st;
      // Values longer than a block.
      s.P->SendQuery(&st, "rows:40:70000", true);
      TPgSQLReadStream& stream = *st.ReadStream;
      stream.Reset(s.P.get());
      stream.SetEncoding(s.P->GetNet()->GetEncoding());
      // With the thread, rows are fetched while the reader is still storing them. Without it, all
      // 40 are stored first, which is what lets the pending bytes be measured before a fetch
      // consumes them.
      if (thread) {
        s.P->GetReader()->Start(&stream);
      } else {
        EXPECT_EQ(stream.ReadAllRows(s.P.get()), 40);
        stored[v20 ? 0 : 1] = stream.GetPendingBytes();
      }
      TCollector rows;
      // Blocks of 7 do not divide 40, so the last one is short; a result of 0 ends the loop.
      while (stream.FetchRows(s.P.get(), 7, rows.Callback(), nullptr) > 0) {
      }
      ASSERT_EQ(rows.Rows.size(), 40u);
      for (int32_t i = 0; i < 40; i++) EXPECT_EQ(rows.Rows[static_cast<size_t>(i)], PeerRow(i, 70000)) << i;
      // The reader thread works on the same protocol object, so the state is looked at only after
      // passing through its lock.
      s.P->Lock();
      s.P->Unlock();
      EXPECT_EQ(s.P->GetState(), pstReady);
      s.P->ReleaseStatement(&st);
      EXPECT_EQ(s.Query("rows:1"), "");
      s.P->Terminate();
    }
  }
  // 2.0 rows are stored in the 3.0 column layout.
  EXPECT_EQ(stored[0], stored[1]);
  // Each column takes a 4-byte length and its bytes, and NULL the length alone. Row 0 needs 4 + 1
  // + 4 + 70000 = 70009 bytes, row 2 only 9.
  int64_t expected = 0;
  for (int32_t i = 0; i < 40; i++)
    expected += 4 + static_cast<int64_t>(std::to_string(i).size()) + 4 + (i % 3 != 2 ? 70000 : 0);
  EXPECT_EQ(stored[0], expected);
}

TEST(PgPeerFlowTest, AnErrorInTheMiddleOfTheRowsOfAReader) {
  for (bool v20 : {true, false}) {
    SCOPED_TRACE(v20 ? "2.0" : "3.0");
    TPgPeer peer({"--proto", v20 ? "2" : "3"});
    TSession s(v20);
    s.Connect(peer.Port());
    TPgSQLStatement st;
    s.P->SendQuery(&st, "rowserr:1000", true);
    st.ReadStream->Reset(s.P.get());
    s.P->GetReader()->Start(st.ReadStream.get());
    TCollector rows;
    // The reader thread meets the server's error, but it has to surface here, in the thread that
    // fetches, and only after the 500 rows sent before it were delivered in blocks of 100.
    try {
      while (st.ReadStream->FetchRows(s.P.get(), 100, rows.Callback(), nullptr) > 0) {
      }
      ADD_FAILURE();
    } catch (const EPgError& e) {
      EXPECT_EQ(e.GetMessage(), "division by zero");
    }
    EXPECT_EQ(rows.Rows.size(), 500u);
    s.P->ReleaseStatement(&st);
    // A server error ends the query, not the session, so the next query must work.
    EXPECT_EQ(s.Query("rows:1"), "");
    s.P->Terminate();
  }
}

TEST(PgPeerFlowTest, Protocol20CopyIn) {
  TPgPeer peer({"--proto", "2"});
  TSession s(true);
  s.Connect(peer.Port());
  TPgSQLStatement st;
  s.P->SendQuery(&st, "COPY t FROM STDIN", true);
  ASSERT_EQ(s.P->GetState(), pstCopyIn);
  for (int chunk = 0; chunk < 10; chunk++) {
    TPgSQLNet* net = s.P->BeginCopyData();
    for (int i = 0; i < 10000; i++) {
      std::string line = std::to_string(chunk * 10000 + i) + "\tname\n";
      net->WriteBytes(line.data(), 0, static_cast<int32_t>(line.size()));
    }
    s.P->EndCopyData();
  }
  // In 2.0 the caller ends the data itself.
  s.P->BeginCopyData()->WriteBytes("\\.\n", 0, 3);
  s.P->EndCopy();
  EXPECT_EQ(s.P->GetState(), pstReady);
  EXPECT_EQ(st.CommandTag, "COPY");
  s.P->ReleaseStatement(&st);
  EXPECT_EQ(s.Query("rows:1"), "");
  s.P->Terminate();
  // The peer counts 100000 data lines; the end marker is not among them.
  EXPECT_EQ(peer.Line("COPY "), "100000");
}

TEST(PgPeerFlowTest, LargeObjectsInBothProtocols) {
  for (bool v20 : {true, false}) {
    for (bool truncate : {true, false}) {
      SCOPED_TRACE(std::string(v20 ? "2.0" : "3.0") + (truncate ? "" : " without lo_truncate"));
      std::vector<std::string> options = {"--proto", v20 ? "2" : "3"};
      if (!truncate) options.push_back("--no-lo-truncate");
      TPgPeer peer(options);
      TSession s(v20);
      s.Connect(peer.Port());
      uint32_t oid = s.P->LoCreat(0x60000);
      EXPECT_EQ(oid, 16001u);
      int32_t fd = s.P->LoOpen(oid, 0x60000);
      std::string data;
      // The pattern repeats every 251 bytes, which fits no power-of-two block size, so a block
      // that is lost, repeated or swapped on the way shows up in the comparison.
      for (int i = 0; i < 100000; i++) data += static_cast<char>(i % 251);
      EXPECT_EQ(s.P->LoWrite(fd, data.data(), static_cast<int32_t>(data.size())), 100000);
      EXPECT_EQ(s.P->LoSeek(fd, 0, 0), 0);
      std::string back(100000, '\0');
      EXPECT_EQ(s.P->LoRead(fd, back.data(), 100000), 100000);
      EXPECT_EQ(back, data);
      EXPECT_EQ(s.P->LoSeek(fd, 1000, 0), 1000);
      EXPECT_EQ(s.P->LoTruncate(fd, 1000), 0);
      // Seeking to the end returns the size. LoTruncate gives 0 in both runs, but without
      // lo_truncate on the server the object keeps its 100000 bytes.
      EXPECT_EQ(s.P->LoSeek(fd, 0, 2), truncate ? 1000 : 100000);
      s.P->LoClose(fd);
      EXPECT_EQ(s.P->GetState(), pstReady);
      EXPECT_EQ(s.Query("rows:1"), "");
      s.P->Terminate();
      // The peer sees the truncate call once when it offers the function and not at all when it
      // does not.
      EXPECT_EQ(peer.Count("FUNCTION 1004 "), truncate ? 1 : 0);
    }
  }
}

TEST(PgPeerFlowTest, FunctionResultsOfUnexpectedSizes) {
  for (bool v20 : {true, false}) {
    SCOPED_TRACE(v20 ? "2.0" : "3.0");
    TPgPeer peer({"--proto", v20 ? "2" : "3"});
    TSession s(v20);
    s.Connect(peer.Port());
    // Twice the bytes asked for: the buffer gets what it holds, no more.
    uint8_t buffer[16];
    // The fill pattern makes a write past the 8 bytes given as the result's size visible in the
    // upper half of the array.
    std::memset(buffer, 0xEE, sizeof buffer);
    TPgSQLFuncParams params(2);
    params[0].Size = 4;
    params[1].Size = 4;
    params[1].Value = 8;
    TPgSQLFuncParam result;
    result.IsBuffer = true;
    result.Buffer = buffer;
    result.Size = 8;
    try {
      s.P->FunctionCall(99999, params, result);
      ADD_FAILURE();
    } catch (const EPgError& e) {
      EXPECT_NE(e.GetMessage().find("16 bytes, more than the 8"), std::string::npos) << e.GetMessage();
    }
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 8), "yyyyyyyy");
    for (int i = 8; i < 16; i++) EXPECT_EQ(buffer[i], 0xEE) << i;
    EXPECT_EQ(result.Size, 8);
    // The 8 bytes that did not fit must still be taken off the link; otherwise the next query
    // would read them as its answer.
    EXPECT_EQ(s.P->GetState(), pstReady);
    EXPECT_EQ(s.Query("rows:1"), "");
    // An integer result of 3 bytes is skipped; the value stays.
    TPgSQLFuncParam odd;
    // Size reports the 3 bytes received, while the preset 5 shows that Value was not touched.
    odd.Value = 5;
    s.P->FunctionCall(99998, {}, odd);
    EXPECT_EQ(odd.Size, 3);
    EXPECT_EQ(odd.Value, 5);
    // A function the server does not have: its error, the session goes on.
    TPgSQLFuncParam none;
    EXPECT_THROW(s.P->FunctionCall(4242, {}, none), EPgError);
    EXPECT_EQ(s.Query("rows:1"), "");
    s.P->Terminate();
  }
}

// Rows whose layout disagrees with their description or their own length
// are refused when the stream stores them: never read past the message.
TEST(PgPeerFlowTest, MalformedRowsAreRefusedByTheStream) {
  // One column named col, with type 25 (text) and in text format. The zero byte after the name
  // ends it.
  TBytes desc = Msg('T', Cat({TBytes{0, 1}, S("col"), TBytes{0}, Int32Bytes(0), TBytes{0, 0}, Int32Bytes(25),
                                  TBytes{0xff, 0xff}, Int32Bytes(-1), TBytes{0, 0}}));
  TBytes good = Msg('D', Cat({TBytes{0, 1}, Int32Bytes(2), S("ok")}));
  // The rows break the layout in different ways: a wrong column count, a length of 100 with 3
  // bytes present, bytes left over, a length of -7 where only -1 (NULL) may be negative, and a
  // length field of 2 bytes.
  struct TCase {
    const char* Name;
    TBytes Row;
    const char* Error;
  } cases[] = {
      {"two columns for one", Msg('D', Cat({TBytes{0, 2}, Int32Bytes(1), S("a"), Int32Bytes(1), S("b")})),
       "Invalid column count in server message 'D': 2"},
      {"value beyond the message", Msg('D', Cat({TBytes{0, 1}, Int32Bytes(100), S("abc")})),
       "Invalid length in server message 'D'"},
      {"bytes after the last value", Msg('D', Cat({TBytes{0, 1}, Int32Bytes(1), S("abc")})),
       "Invalid length in server message 'D'"},
      {"negative length", Msg('D', Cat({TBytes{0, 1}, Int32Bytes(-7)})), "Invalid length in server message 'D'"},
      {"length field cut", Msg('D', Cat({TBytes{0, 1}, TBytes{0, 0}})), "Invalid length in server message 'D'"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    for (bool thread : {false, true}) {
      SCOPED_TRACE(thread ? "reader thread" : "stored at once");
      TPgPeer peer({});
      TSession s(false);
      s.Connect(peer.Port());
      TPgSQLStatement st;
      // The bad row stands between two good ones, so the test also shows that reading stops there.
      // The 9 takes in the zero byte that ends "SELECT 3".
      TBytes reply = Cat({desc, good, c.Row, good, Msg('C', S(std::string("SELECT 3", 9))),
                          Msg('Z', S("I"))});
      s.P->SendQuery(&st, "raw:" + Hex(reply), true);
      st.ReadStream->Reset(s.P.get());
      // Both ways of filling the stream run outside the try block: the bad row must not throw here
      // but be kept until FetchRows has handed out the good row before it.
      if (thread)
        s.P->GetReader()->Start(st.ReadStream.get());
      else
        st.ReadStream->ReadAllRows(s.P.get());
      TCollector rows;
      try {
        while (st.ReadStream->FetchRows(s.P.get(), 10, rows.Callback(), nullptr) > 0) {
        }
        ADD_FAILURE() << "no error";
      } catch (const EPgError& e) {
        EXPECT_NE(e.GetMessage().find(c.Error), std::string::npos) << e.GetMessage();
      }
      // The good row before it arrived; the link is marked broken.
      ASSERT_EQ(rows.Rows.size(), 1u);
      EXPECT_EQ(rows.Rows[0][0], std::string("ok"));
      s.P->Lock();
      s.P->Unlock();
      // After a malformed message the position in the byte stream can't be relied on, so the link
      // is given up and no further query is tried.
      EXPECT_TRUE(s.P->IsBroken());
      s.P->ReleaseStatement(&st);
    }
  }
}

}  // namespace
