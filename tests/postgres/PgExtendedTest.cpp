// The extended query protocol, cursors, COPY, function calls and large
// objects against the real PostgreSQL 15 server of tests/support.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "postgres/PgSQLProtocol.h"
#include "support/PgSession.h"
#include "support/TestServers.h"

using lxtest::TTestServers;

namespace {

using TRow = std::vector<std::optional<std::string>>;

// Collects every value's raw bytes.
struct TCollector {
  // Indexed by the row and field numbers the callback receives. A field stays nullopt when the
  // value was NULL, so NULL and an empty string can be told apart.
  std::vector<TRow> Rows;
  // Values may arrive for a row or field beyond what is stored, so both vectors grow to index + 1
  // first. Starting a later fetch at a higher row number therefore appends to the rows already
  // collected.
  static void On(void* data, TPgBufferProvider* provider, int32_t size, int32_t field, int32_t row, void*) {
    auto* self = static_cast<TCollector*>(data);
    if (static_cast<size_t>(row) >= self->Rows.size()) self->Rows.resize(static_cast<size_t>(row) + 1);
    TRow& r = self->Rows[static_cast<size_t>(row)];
    if (static_cast<size_t>(field) >= r.size()) r.resize(static_cast<size_t>(field) + 1);
    // A negative size marks NULL and has no bytes to read. Returning only after the resize keeps
    // the field counted, which is why a row of five columns with a NULL in it still has size 5.
    if (size < 0) return;
    std::string v(static_cast<size_t>(size), '\0');
    // Takes exactly the size announced. Bytes left unread would be taken for the start of the next
    // value.
    provider->ReadBytes(v.data(), 0, size);
    r[static_cast<size_t>(field)] = v;
  }
  // Passes a bare pointer to this collector, so the collector must outlive the fetch that uses the
  // callback.
  TPgRowCallback Callback() { return TPgRowCallback{this, &TCollector::On}; }
};

// Network byte order, as the binary wire format has it: 258 gives 00 00 01 02. The cast to
// unsigned keeps the shifts well defined for negative values.
std::string Be32(int32_t v) {
  uint32_t u = static_cast<uint32_t>(v);
  return std::string{char(u >> 24), char(u >> 16), char(u >> 8), char(u)};
}
// The 64-bit counterpart of Be32: the shift runs from 56 bits down to 0, so the most significant
// byte comes first.
std::string Be64(int64_t v) {
  uint64_t u = static_cast<uint64_t>(v);
  std::string s;
  for (int i = 7; i >= 0; i--) s += char(u >> (8 * i));
  return s;
}

// Parameters given as (format, bytes or nullopt).
struct TParams {
  // One entry per parameter, at the zero-based index the callback is given. The lookup has no
  // bounds check, so a test must supply at least as many entries as its statement has parameters.
  std::vector<std::optional<std::string>> Values;
  // Writes one parameter as Bind carries it: a 32-bit length, then that many bytes. NULL is length
  // -1 with nothing after it, whereas an empty string would be length 0. The bytes go out as
  // given, so they must already match the format set in the parameter's description.
  static void On(void* data, TPgSQLNet* net, int32_t index, TPgSQLItemDesc*) {
    auto* self = static_cast<TParams*>(data);
    const auto& v = self->Values[static_cast<size_t>(index)];
    if (!v) {
      net->WriteInt32(-1);
      return;
    }
    net->WriteInt32(static_cast<int32_t>(v->size()));
    net->WriteBytes(v->data(), 0, static_cast<int32_t>(v->size()));
  }
  TPgParamCallback Callback() { return TPgParamCallback{this, &TParams::On}; }
};

using TSession = lxtest::TPgSession;

TEST(PgExtendedTest, ParseDescribeBindExecuteWithMixedFormats) {
  LX_SERVERS(servers);
  TSession s(servers);
  TPgSQLStatement st;
  // The trailing list gives the parameter type OIDs. The 0 for $4 leaves its type to the server,
  // which takes bytea (17) from the cast.
  s.P->PrepareStatement(&st, "SELECT $1::int4 + 1 AS a, $2::text AS b, $3 AS c, NULL::int4 AS d, $4::bytea AS e", 2,
                        {23, 25, 20, 0});
  EXPECT_EQ(s.P->GetState(), pstReady);
  ASSERT_EQ(st.ParamCount, 4);
  EXPECT_EQ(st.ParamDescs[0].TypeOid, 23u);
  EXPECT_EQ(st.ParamDescs[1].TypeOid, 25u);
  EXPECT_EQ(st.ParamDescs[2].TypeOid, 20u);
  EXPECT_EQ(st.ParamDescs[3].TypeOid, 17u);  // inferred by the server
  ASSERT_EQ(st.FieldCount, 5);
  EXPECT_EQ(st.FieldDescs[0].Name, "a");
  EXPECT_EQ(st.FieldDescs[0].TypeOid, 23u);
  EXPECT_EQ(st.FieldDescs[1].TypeOid, 25u);
  EXPECT_EQ(st.FieldDescs[2].TypeOid, 20u);
  EXPECT_TRUE(s.P->HasRowSet(&st));
  EXPECT_FALSE(s.P->IsVoidResult(&st));

  // Parameters: binary, text, binary, binary; results: binary, text,
  // binary, text, binary.
  const int16_t paramFormats[] = {1, 0, 1, 1};
  // Formats are set between prepare and execute: the descriptions come from the prepare, and the
  // execute must ask for the formats the checks below expect. 1 is binary, 0 is text.
  for (int i = 0; i < 4; i++) st.ParamDescs[static_cast<size_t>(i)].Format = paramFormats[i];
  const int16_t fieldFormats[] = {1, 0, 1, 0, 1};
  for (int i = 0; i < 5; i++) st.FieldDescs[static_cast<size_t>(i)].Format = fieldFormats[i];
  // The second round reuses the same statement with a different $1. 41 + round goes in and 42 +
  // round must come back, so a result left over from the first round would show.
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    // The bytea value is built with an explicit length because its first byte is zero; without the
    // 2, the string would end up empty.
    TParams params{{Be32(41 + round), std::string("h\xc3\xa9llo"), Be64(9000000000LL), std::string("\x00\xff", 2)}};
    s.P->ExecuteUnprepared(&st, params.Callback(), true);
    TCollector rows;
    int32_t n = s.P->FetchRows(&st, 100, 0, nullptr, rows.Callback());
    ASSERT_EQ(n, 1);
    ASSERT_EQ(rows.Rows[0].size(), 5u);
    EXPECT_EQ(rows.Rows[0][0], Be32(42 + round));
    EXPECT_EQ(rows.Rows[0][1], std::string("h\xc3\xa9llo"));
    EXPECT_EQ(rows.Rows[0][2], Be64(9000000000LL));
    EXPECT_FALSE(rows.Rows[0][3].has_value());
    EXPECT_EQ(rows.Rows[0][4], std::string("\x00\xff", 2));
    EXPECT_TRUE(st.Eof);
    // The statement stays on the server for the next round, which binds it
    // without parsing it again.
    EXPECT_FALSE(st.Name.empty());
    EXPECT_TRUE(st.OnServer);
    EXPECT_EQ(s.P->GetState(), pstReady);
    // The caller's formats stayed in force.
    EXPECT_EQ(st.FieldDescs[1].Format, 0);
    EXPECT_EQ(st.FieldDescs[2].Format, 1);
    // Still one prepared statement after the second round, so running it again did not leave a
    // second one on the server.
    EXPECT_EQ(s.Scalar("SELECT count(*) FROM pg_prepared_statements"), "1");
  }
  s.P->UnprepareStatement(&st);
  EXPECT_TRUE(st.Name.empty());
  EXPECT_EQ(s.Scalar("SELECT count(*) FROM pg_prepared_statements"), "0");
  s.P->ReleaseStatement(&st);
}

TEST(PgExtendedTest, ServerErrorsKeepTheSessionInStep) {
  LX_SERVERS(servers);
  TSession s(servers);
  struct TCase {
    const char* Name;
    const char* SQL;
    const char* Code;
  } cases[] = {
      {"parse", "SELEC 1", "42601"},
      {"bind", "SELECT $1::int4", "22P02"},
      {"execute", "SELECT 1/0", "22012"},
  };
  // The try block covers prepare, execute and fetch together, so a case passes at whichever of
  // these calls its error surfaces. The SQLSTATE tells the cases apart: 42601 is a syntax error,
  // 22P02 text that is no valid integer, 22012 division by zero.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TPgSQLStatement st;
    try {
      s.P->PrepareStatement(&st, c.SQL, 2, {});
      TParams params{{std::string("not a number")}};
      s.P->ExecuteUnprepared(&st, params.Callback(), true);
      s.P->FetchRows(&st, 10, 0, nullptr, TPgRowCallback());
      ADD_FAILURE() << "no error";
    } catch (const EPgError& e) {
      EXPECT_EQ(e.GetCode(), c.Code) << e.GetMessage();
    }
    EXPECT_EQ(s.P->GetState(), pstReady);
    // A round trip after the error: a reply left unread from the failed exchange would be taken
    // for the answer to this query.
    EXPECT_EQ(s.Scalar("SELECT 7"), "7");
    // Runs after a failed prepare too, so cleaning up must also work on a statement that the
    // server never accepted.
    s.P->UnprepareStatement(&st);
    s.P->ReleaseStatement(&st);
  }
}

TEST(PgExtendedTest, RowsInBlocksInsideATransaction) {
  LX_SERVERS(servers);
  TSession s(servers);
  s.Exec("BEGIN");
  TPgSQLStatement st;
  // The 7 fetched and 3 prefetched rows add up to the limit of 10 rows per Execute. The
  // surrounding transaction keeps the portal open between blocks, since a portal ends with its
  // transaction.
  st.FetchAll = false;
  st.FetchRows = 7;
  st.PrefetchRows = 3;
  s.P->PrepareStatement(&st, "SELECT g, 'r' || g FROM generate_series(1, 95) g", 2, {});
  s.P->ExecuteUnprepared(&st, TPgParamCallback(), true);
  TCollector rows;
  int32_t total = 0;
  int32_t blocks = 0;
  while (!st.Eof) {
    // Each call reads up to 10 rows (one Execute row limit).
    total = s.P->FetchRows(&st, total + 10, total, nullptr, rows.Callback());
    blocks++;
    // Stops the loop if Eof is never set.
    ASSERT_LT(blocks, 20);
  }
  EXPECT_EQ(total, 95);
  // Nine full blocks give 90 rows and the tenth brings the last 5, which also sets Eof.
  EXPECT_EQ(blocks, 10);
  ASSERT_EQ(rows.Rows.size(), 95u);
  for (int i = 0; i < 95; i++) {
    EXPECT_EQ(rows.Rows[static_cast<size_t>(i)][0], std::to_string(i + 1));
    EXPECT_EQ(rows.Rows[static_cast<size_t>(i)][1], "r" + std::to_string(i + 1));
  }
  s.P->UnprepareStatement(&st);
  EXPECT_TRUE(st.Name.empty());
  s.Exec("COMMIT");
  EXPECT_EQ(s.P->GetTransactionStatus(), 'I');
  EXPECT_EQ(s.Scalar("SELECT count(*) FROM pg_prepared_statements"), "0");
}

TEST(PgExtendedTest, BindThenExecuteAPreparedCommand) {
  LX_SERVERS(servers);
  TSession s(servers);
  s.Exec("DROP TABLE IF EXISTS lx_ext_bind; CREATE TABLE lx_ext_bind (a int4, b text)");
  s.Exec("BEGIN");
  TPgSQLStatement st;
  s.P->PrepareStatement(&st, "INSERT INTO lx_ext_bind VALUES ($1, $2)", 4, {23, 25});
  EXPECT_TRUE(st.PortalName.empty());  // the unnamed portal
  EXPECT_FALSE(st.StatementName.empty());
  for (int i = 0; i < 3; i++) {
    // The middle row gets a NULL for b. The explicit optional type is needed because the two
    // branches of the conditional would otherwise have no common type.
    TParams params{{std::to_string(i), i == 1 ? std::nullopt : std::optional<std::string>("t" + std::to_string(i))}};
    // Cleared before each run, so that the 1 checked below is this run's own row.
    s.P->SetRowsAffected(&st, 0);
    s.P->BindParams(&st, params.Callback());
    s.P->ExecutePortal(&st);
    EXPECT_EQ(s.P->GetRowsAffected(&st), 1);
    EXPECT_EQ(st.CommandTag, "INSERT");
  }
  s.P->UnprepareStatement(&st);
  EXPECT_TRUE(st.Name.empty());
  s.Exec("COMMIT");
  // coalesce shows the NULL of the middle row as '-', hence 1:- between the two text values.
  EXPECT_EQ(s.Scalar("SELECT string_agg(a || ':' || coalesce(b, '-'), ',' ORDER BY a) FROM lx_ext_bind"),
            "0:t0,1:-,2:t2");
  s.P->ReleaseStatement(&st);
}

TEST(PgExtendedTest, AParameterCallbackThatRaisesSendsNothing) {
  LX_SERVERS(servers);
  TSession s(servers);
  TPgSQLStatement st;
  s.P->PrepareStatement(&st, "SELECT $1::int4", 2, {23});
  struct TBad {
    static void On(void*, TPgSQLNet* net, int32_t, TPgSQLItemDesc*) {
      // Announces four bytes and then raises, which leaves a half-written message in the buffer
      // when the exception passes through ExecuteUnprepared.
      net->WriteInt32(4);
      throw Exception("no value");
    }
  };
  EXPECT_THROW(s.P->ExecuteUnprepared(&st, TPgParamCallback{nullptr, &TBad::On}, true), Exception);
  // Both must be back at zero; otherwise the next message would be written behind the unfinished
  // one and the server would misread the stream.
  EXPECT_EQ(s.P->GetNet()->GetWriteBufferSize(), 0);
  EXPECT_EQ(s.P->GetNet()->GetLengthDepth(), 0);
  EXPECT_EQ(s.Scalar("SELECT 'still in step'"), "still in step");
  s.P->ReleaseStatement(&st);
}

// The statement the server holds is refused at its Bind once it would give
// other columns: no row comes, nothing of it runs, and the caller learns that
// it may describe it again.
TEST(PgExtendedTest, ChangedResultColumnsAreRefused) {
  LX_SERVERS(servers);
  TSession s(servers);
  s.Exec("DROP TABLE IF EXISTS lx_ext_alter; CREATE TABLE lx_ext_alter (a int4); INSERT INTO lx_ext_alter "
         "VALUES (1), (2)");
  TPgSQLStatement st;
  s.P->PrepareStatement(&st, "SELECT * FROM lx_ext_alter", 2, {});
  ASSERT_EQ(st.FieldCount, 1);
  st.FieldDescs[0].Format = 1;  // the caller decodes binary int4
  {
    // A first run with the original column shows that the statement and its binary format work
    // before the table changes.
    s.P->ExecuteUnprepared(&st, TPgParamCallback(), true);
    TCollector rows;
    EXPECT_EQ(s.P->FetchRows(&st, 10, 0, nullptr, rows.Callback()), 2);
    EXPECT_EQ(rows.Rows[0][0], Be32(1));
  }
  struct TCase {
    const char* Name;
    const char* Alter;
  } cases[] = {
      {"type", "ALTER TABLE lx_ext_alter ALTER COLUMN a TYPE text"},
      {"count", "ALTER TABLE lx_ext_alter ADD COLUMN b int8"},
  };
  // The cases build on each other: the second one starts with the column already text and the
  // statement described again. Each starts from a description of one column, so the order matters.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    s.Exec(c.Alter);
    TCollector rows;
    try {
      s.P->ExecuteUnprepared(&st, TPgParamCallback(), true);
      s.P->FetchRows(&st, 10, 0, nullptr, rows.Callback());
      ADD_FAILURE() << "the old description was used";
    } catch (const EPgError& e) {
      // 0A000 is the server's refusal to run a prepared statement whose result type has changed.
      EXPECT_EQ(e.GetCode(), "0A000") << e.GetMessage();
    }
    EXPECT_TRUE(st.FailedBeforeRun);
    EXPECT_TRUE(rows.Rows.empty());
    EXPECT_EQ(s.P->GetState(), pstReady);
    // The old description is still in place after the refusal. In the second case the table has
    // two columns by now, yet the count stays 1 until the caller prepares again.
    EXPECT_EQ(st.FieldCount, 1);
    EXPECT_EQ(s.Scalar("SELECT 'in step'"), "in step");
    // Described again, the statement runs.
    s.P->UnprepareStatement(&st);
    // The old descriptions are dropped before the new prepare, and with them the binary format set
    // above. The value then comes back as the text "1" rather than four bytes.
    st.FieldDescs.clear();
    st.FieldCount = 0;
    s.P->PrepareStatement(&st, "SELECT * FROM lx_ext_alter", 2, {});
    s.P->ExecuteUnprepared(&st, TPgParamCallback(), true);
    EXPECT_FALSE(st.FailedBeforeRun);
    EXPECT_EQ(s.P->FetchRows(&st, 10, 0, nullptr, rows.Callback()), 2);
    EXPECT_EQ(rows.Rows[0][0], std::string("1"));
  }
  s.P->ReleaseStatement(&st);
}

// The closes of a statement that is done with travel with the next exchange:
// their replies are read in order, an error of that exchange still comes
// out, a discarded write keeps them waiting, and nothing is left on the
// server.
TEST(PgExtendedTest, ClosesOfFinishedStatementsGoWithTheNextExchange) {
  LX_SERVERS(servers);
  TSession s(servers);
  // Runs a query of one row to its end, unprepares it and returns the first value: "-" for NULL,
  // an empty string if no row came. Its own closes are still waiting when it returns.
  auto runToEnd = [&](TPgSQLStatement& st, const char* sql) {
    s.P->PrepareStatement(&st, sql, 2, {});
    s.P->ExecuteUnprepared(&st, TPgParamCallback(), true);
    TCollector rows;
    EXPECT_EQ(s.P->FetchRows(&st, 100, 0, nullptr, rows.Callback()), 1);
    s.P->UnprepareStatement(&st);
    EXPECT_TRUE(st.Name.empty());
    return rows.Rows.empty() ? std::string() : rows.Rows[0][0].value_or("-");
  };
  struct TBad {
    static void On(void*, TPgSQLNet* net, int32_t, TPgSQLItemDesc*) {
      net->WriteInt32(4);
      throw Exception("no value");
    }
  };
  enum TNext { nxStatement, nxServerError, nxDiscardedWrite, nxSimpleQuery };
  struct TCase {
    const char* Name;
    TNext Next;
  } cases[] = {{"statement", nxStatement},
               {"server error", nxServerError},
               {"discarded write", nxDiscardedWrite},
               {"simple query", nxSimpleQuery}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TPgSQLStatement first;
    EXPECT_EQ(runToEnd(first, "SELECT 'first'::text"), "first");
    // Two closes wait: one for the portal and one for the statement.
    EXPECT_EQ(s.P->GetDeferredCloseCount(), 2u);
    TPgSQLStatement next;
    switch (c.Next) {
      case nxStatement:
        EXPECT_EQ(runToEnd(next, "SELECT 'next'::text"), "next");
        // The first one's closes went; the next one's wait.
        EXPECT_EQ(s.P->GetDeferredCloseCount(), 2u);
        break;
      case nxServerError:
        try {
          s.P->PrepareStatement(&next, "SELEC 1", 2, {});
          ADD_FAILURE() << "no error";
        } catch (const EPgError& e) {
          EXPECT_EQ(e.GetCode(), "42601") << e.GetMessage();
        }
        EXPECT_EQ(s.P->GetState(), pstReady);
        // The closes went out with the failing Parse and count as done. The server skips what
        // follows an error until the next Sync, so they have to come before the Parse to take
        // effect; the query on pg_prepared_statements below confirms that they did.
        EXPECT_EQ(s.P->GetDeferredCloseCount(), 0u);
        break;
      case nxDiscardedWrite:
        // This prepare already carries the closes of the first statement. Another statement is
        // then run to its end so that two closes are waiting when the write is discarded.
        s.P->PrepareStatement(&next, "SELECT $1::int4", 2, {23});
        {
          TPgSQLStatement other;
          EXPECT_EQ(runToEnd(other, "SELECT 'other'::text"), "other");
          s.P->ReleaseStatement(&other);
        }
        EXPECT_EQ(s.P->GetDeferredCloseCount(), 2u);
        EXPECT_THROW(s.P->ExecuteUnprepared(&next, TPgParamCallback{nullptr, &TBad::On}, true), Exception);
        EXPECT_EQ(s.P->GetNet()->GetWriteBufferSize(), 0);
        // The closes written with the discarded messages wait again.
        EXPECT_EQ(s.P->GetDeferredCloseCount(), 2u);
        // Adds the closes of this statement to the two still waiting; the simple query below has
        // to send them all.
        s.P->UnprepareStatement(&next);
        break;
      case nxSimpleQuery:
        // Nothing to do here: the query after the switch is itself the next exchange.
        break;
    }
    // A simple query sends what waits first, in an exchange of its own.
    EXPECT_EQ(s.Scalar("SELECT count(*) FROM pg_prepared_statements"), "0");
    EXPECT_EQ(s.P->GetDeferredCloseCount(), 0u);
    EXPECT_EQ(s.Scalar("SELECT count(*) FROM pg_cursors"), "0");
    s.P->ReleaseStatement(&first);
    s.P->ReleaseStatement(&next);
  }
  // A statement not read to its end: its unprepare sends nothing of its
  // own, and the portal and statement go with the next exchange.
  s.Exec("BEGIN");
  TPgSQLStatement part;
  // Reading 2 of 10 rows leaves the portal open on the server, so its close really has something
  // to end.
  part.FetchAll = false;
  part.FetchRows = 2;
  s.P->PrepareStatement(&part, "SELECT g FROM generate_series(1, 10) g", 2, {});
  s.P->ExecuteUnprepared(&part, TPgParamCallback(), true);
  TCollector rows;
  EXPECT_EQ(s.P->FetchRows(&part, 2, 0, nullptr, rows.Callback()), 2);
  EXPECT_FALSE(part.Eof);
  s.P->UnprepareStatement(&part);
  EXPECT_TRUE(part.Name.empty());
  EXPECT_EQ(s.P->GetDeferredCloseCount(), 2u);
  EXPECT_EQ(s.Scalar("SELECT count(*) FROM pg_prepared_statements"), "0");
  // Checked before the COMMIT on purpose: the end of the transaction would remove the portal by
  // itself and hide a close that was not sent.
  EXPECT_EQ(s.Scalar("SELECT count(*) FROM pg_cursors"), "0");
  s.Exec("COMMIT");
  EXPECT_EQ(s.P->GetTransactionStatus(), 'I');
  s.P->ReleaseStatement(&part);
}

TEST(PgExtendedTest, MoreThan65535ParametersAreRefused) {
  LX_SERVERS(servers);
  TSession s(servers);
  // 65535 parameters: the count leaves the client as an unsigned 16-bit
  // value and the server takes it.
  std::string sql = "SELECT $65535::int4";
  // All int4. The text names only $65535, but the highest number decides how many parameters the
  // statement has.
  std::vector<uint32_t> types(65535, 23);
  TPgSQLStatement st;
  s.P->PrepareStatement(&st, sql, 2, types);
  EXPECT_EQ(st.ParamCount, 65535);
  TPgSQLStatement big;
  // One more type makes 65536, which no longer fits in 16 bits and would be sent as 0. The client
  // raises instead, with nothing left in the write buffer and no name given to the statement.
  types.push_back(23);
  try {
    s.P->PrepareStatement(&big, sql, 2, types);
    ADD_FAILURE();
  } catch (const EPgError& e) {
    EXPECT_NE(e.GetMessage().find("Too many parameters: 65536"), std::string::npos) << e.GetMessage();
  }
  EXPECT_EQ(s.P->GetNet()->GetWriteBufferSize(), 0);
  EXPECT_TRUE(big.Name.empty());
  EXPECT_EQ(s.Scalar("SELECT 'in step'"), "in step");
  s.P->ReleaseStatement(&st);
  s.P->ReleaseStatement(&big);
}

TEST(PgExtendedTest, SeveralStatementsInOneText) {
  LX_SERVERS(servers);
  TSession s(servers);
  TPgSQLStatement st;
  s.P->SendQuery(&st, "SELECT 1 AS a UNION ALL SELECT 2; SELECT 'x' AS b, 'y' AS c; UPDATE pg_class SET relname = "
                      "relname WHERE false",
                 true);
  TCollector first;
  // Despite the unlimited row count the fetch ends after 2 rows, where the second result starts.
  // By then the statement already describes that result, so its fields are b and c.
  EXPECT_EQ(s.P->FetchRows(&st, INT32_MAX, 0, nullptr, first.Callback()), 2);
  EXPECT_TRUE(s.P->GetStopFetch());  // the next result began
  EXPECT_EQ(st.FieldCount, 2);
  EXPECT_EQ(st.FieldDescs[0].Name, "b");
  TCollector second;
  // This fetch reads on past the last row through the UPDATE, which returns no rows. That is why
  // the session is ready and the command tag is the UPDATE's.
  EXPECT_EQ(s.P->FetchRows(&st, INT32_MAX, 0, nullptr, second.Callback()), 1);
  EXPECT_EQ(second.Rows[0][1], std::string("y"));
  EXPECT_EQ(s.P->GetState(), pstReady);
  EXPECT_EQ(st.CommandTag, "UPDATE");
  s.P->ReleaseStatement(&st);
}

TEST(PgExtendedTest, CopyFromStdinOf100000Rows) {
  LX_SERVERS(servers);
  TSession s(servers);
  s.Exec("DROP TABLE IF EXISTS lx_ext_copy; CREATE TABLE lx_ext_copy (id int4, name text)");
  TPgSQLStatement st;
  s.P->SendQuery(&st, "COPY lx_ext_copy FROM STDIN", true);
  ASSERT_EQ(s.P->GetState(), pstCopyIn);
  for (int chunk = 0; chunk < 100; chunk++) {
    // Each chunk of 1000 lines is written between BeginCopyData and EndCopyData. Lines are in
    // COPY's text format: a tab between columns, a newline after each row.
    TPgSQLNet* net = s.P->BeginCopyData();
    for (int i = chunk * 1000; i < (chunk + 1) * 1000; i++) {
      std::string line = std::to_string(i) + "\tname " + std::to_string(i) + "\n";
      net->WriteBytes(line.data(), 0, static_cast<int32_t>(line.size()));
    }
    s.P->EndCopyData();
  }
  s.P->EndCopy();
  EXPECT_EQ(s.P->GetState(), pstReady);
  EXPECT_EQ(st.CommandTag, "COPY");
  s.P->ReleaseStatement(&st);
  // The ids 0 to 99999 add up to 99999 * 100000 / 2 = 4999950000, so a lost or doubled row would
  // change the count or the sum. max(name) compares as text, where "name 99999" also sorts last.
  EXPECT_EQ(s.Scalar("SELECT count(*) || ' ' || sum(id) || ' ' || max(name) FROM lx_ext_copy"),
            "100000 4999950000 name 99999");
  // Exactly one ReadyForQuery ended the COPY: a Sync round trip is in step.
  EXPECT_NO_THROW(s.P->Sync(true));
  EXPECT_EQ(s.Scalar("SELECT 'in step'"), "in step");

  // A bad line: the error comes at the end, the session stays usable.
  TPgSQLStatement bad;
  s.P->SendQuery(&bad, "COPY lx_ext_copy FROM STDIN", true);
  TPgSQLNet* net = s.P->BeginCopyData();
  // The first line is valid and the second has no integer for id. Sending the data raises nothing
  // here; the server's error is read by EndCopy.
  std::string lines = "1\tok\nnot a number\tbad\n";
  net->WriteBytes(lines.data(), 0, static_cast<int32_t>(lines.size()));
  s.P->EndCopyData();
  try {
    s.P->EndCopy();
    ADD_FAILURE();
  } catch (const EPgError& e) {
    EXPECT_EQ(e.GetCode(), "22P02");
  }
  s.P->ReleaseStatement(&bad);
  // The count is unchanged: COPY is one command, so its failure also undoes the valid line before
  // the bad one.
  EXPECT_EQ(s.Scalar("SELECT count(*) FROM lx_ext_copy"), "100000");
  EXPECT_THROW(s.P->BeginCopyData(), EPgError);  // not in COPY any more
}

TEST(PgExtendedTest, DeclareAndFetchAlsoWithHold) {
  LX_SERVERS(servers);
  TSession s(servers);
  for (bool withHold : {false, true}) {
    SCOPED_TRACE(withHold ? "with hold" : "in a transaction");
    // A cursor without hold exists only inside a transaction, so that case opens one; the other
    // runs without it.
    if (!withHold) s.Exec("BEGIN");
    TPgSQLStatement st;
    st.FetchAll = false;
    st.FetchRows = 25;
    st.WithHold = withHold;
    // The trailing comment matters because anything added to the statement on the same line would
    // become part of it.
    s.P->ExecuteSimpleQuery(&st, "SELECT g FROM generate_series(1, 60) g -- a trailing comment", 2);
    // A find from the end limited to position 0 is a prefix test: the cursor's name must start
    // with ST.
    EXPECT_EQ(st.Name.rfind("ST", 0), 0u);
    TCollector rows;
    int32_t total = 0;
    int32_t rounds = 0;
    while (!st.Eof && rounds++ < 10) total = s.P->FetchRows(&st, total + 25, total, nullptr, rows.Callback());
    // Blocks of 25 reach 25, 50 and then 60 rows. The limit of 10 rounds in the loop keeps a
    // missing Eof from hanging the test.
    EXPECT_EQ(total, 60);
    EXPECT_EQ(rows.Rows.back()[0], std::string("60"));
    if (withHold) {
      // The cursor outlives its transaction.
      EXPECT_EQ(s.Scalar("SELECT count(*) FROM pg_cursors WHERE name = lower('" + st.Name + "')"), "1");
      EXPECT_EQ(s.Scalar("SELECT is_holdable FROM pg_cursors WHERE name = lower('" + st.Name + "')"), "t");
    }
    // Needed in the hold case above all: no transaction end would remove that cursor, and it would
    // show up in the count below.
    s.P->CloseCursor(&st);
    EXPECT_EQ(s.Scalar("SELECT count(*) FROM pg_cursors"), "0");
    if (!withHold) s.Exec("COMMIT");
    s.P->ReleaseStatement(&st);
  }
  // A fetch of kind 3 from an open cursor, and FetchAll as a plain query.
  s.Exec("BEGIN");
  s.Exec("DECLARE lx_c1 CURSOR FOR SELECT g FROM generate_series(1, 5) g");
  TPgSQLStatement fetch;
  // With kind 3 the text is the name of an open cursor, not a statement.
  s.P->ExecuteSimpleQuery(&fetch, "lx_c1", 3);
  TCollector rows;
  EXPECT_EQ(s.P->FetchRows(&fetch, INT32_MAX, 0, nullptr, rows.Callback()), 5);
  s.P->ReleaseStatement(&fetch);
  TPgSQLStatement plain;
  s.P->ExecuteSimpleQuery(&plain, "SELECT 1", 2);
  // The same kind 2 as in the loop above, but with FetchAll left at its default: no cursor is
  // declared, so the statement gets no name.
  EXPECT_TRUE(plain.Name.empty());
  s.P->FetchRows(&plain, INT32_MAX, 0, nullptr, TPgRowCallback());
  s.P->ReleaseStatement(&plain);
  s.Exec("COMMIT");
}

TEST(PgExtendedTest, LargeObjectThroughFunctionCalls) {
  LX_SERVERS(servers);
  TSession s(servers);
  // Large object descriptors are valid only within a transaction, so everything up to the ROLLBACK
  // runs in this one.
  s.Exec("BEGIN");
  const int32_t INV_READ = 0x40000, INV_WRITE = 0x20000;
  uint32_t oid = s.P->LoCreat(INV_READ | INV_WRITE);
  ASSERT_NE(oid, 0u);
  const TPgSQLLargeObjectsAPI* api = s.P->GetLargeObjectsAPI();
  ASSERT_NE(api, nullptr);
  // The API structure holds the OIDs of the server's functions; 0 would mean that the function was
  // not found.
  EXPECT_NE(api->lo_truncate, 0u);
  EXPECT_NE(api->loread, 0u);
  int32_t fd = s.P->LoOpen(oid, INV_READ | INV_WRITE);
  std::string data;
  // The letter at offset i is 'a' + i % 26, so the bytes read at an offset tell whether the seek
  // was right.
  for (int i = 0; i < 100000; i++) data += static_cast<char>('a' + i % 26);
  EXPECT_EQ(s.P->LoWrite(fd, data.data(), static_cast<int32_t>(data.size())), 100000);
  EXPECT_EQ(s.P->LoSeek(fd, 0, 0), 0);
  std::string back(100000, '\0');
  EXPECT_EQ(s.P->LoRead(fd, back.data(), 100000), 100000);
  EXPECT_EQ(back, data);
  // The last argument is the origin: 0 is the start, 2 the end. Offset 2603 is 3 past a multiple
  // of 26, so the next four letters are defg.
  EXPECT_EQ(s.P->LoSeek(fd, 26 * 100 + 3, 0), 2603);
  char four[4] = {};
  EXPECT_EQ(s.P->LoRead(fd, four, 4), 4);
  EXPECT_EQ(std::string(four, 4), "defg");
  EXPECT_EQ(s.P->LoSeek(fd, -2, 2), 99998);  // from the end
  EXPECT_EQ(s.P->LoTruncate(fd, 10), 0);
  // Seeking to the end returns the size, which shows that the truncation to 10 bytes took effect.
  EXPECT_EQ(s.P->LoSeek(fd, 0, 2), 10);
  EXPECT_EQ(s.P->LoSeek(fd, 0, 0), 0);
  char rest[64] = {};
  // Asking for 64 bytes returns the 10 there are; a short read is no error.
  EXPECT_EQ(s.P->LoRead(fd, rest, 64), 10);
  EXPECT_EQ(std::string(rest, 10), "abcdefghij");
  // A read past the end returns no bytes.
  EXPECT_EQ(s.P->LoRead(fd, rest, 64), 0);
  s.P->LoClose(fd);
  EXPECT_EQ(s.P->GetState(), pstReady);
  // A bad descriptor is the server's error, and the session goes on.
  try {
    s.P->LoRead(12345, rest, 4);
    ADD_FAILURE();
  } catch (const EPgError& e) {
    EXPECT_EQ(e.GetCode(), "42704") << e.GetMessage();
  }
  // The failed read has aborted the transaction, so a rollback is needed before other queries run.
  // It also removes the large object, which the test does not delete itself.
  s.Exec("ROLLBACK");
  EXPECT_EQ(s.Scalar("SELECT 'in step'"), "in step");
  // A NULL result leaves the value alone and reports size -1.
  TPgSQLFuncParam result;
  // A marker value that the call must leave untouched when the result is NULL.
  result.Value = 77;
  TPgSQLFuncParams params(1);
  params[0].IsNull = true;
  // length(text) is strict, so a NULL argument gives a NULL result. Its OID is looked up by
  // signature because length has several overloads.
  uint32_t length = static_cast<uint32_t>(std::stoul(s.Scalar("SELECT 'length(text)'::regprocedure::oid")));
  s.P->FunctionCall(length, params, result);
  EXPECT_EQ(result.Size, -1);
  EXPECT_EQ(result.Value, 77);
}

}  // namespace
