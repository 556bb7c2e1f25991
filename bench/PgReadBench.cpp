// Reads a 1,000,000-row, 7-column table (int4, int8, float8, text,
// timestamp, numeric, bool) into memory through the protocol engine, in
// text and in binary format (and through the prefetch reader), and the same
// query through libpq, which serves as the yardstick only. Prints the times
// and the ratio of each engine run to libpq's time of the same format.
//
// Connection: PGHOST, PGPORT, PGUSER, PGPASSWORD, PGDATABASE when PGHOST is
// set; otherwise the benchmark starts the test servers of tests/support.
#include <libpq-fe.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "postgres/PgSQLProtocol.h"

namespace {

// Sets the fill of the table, the room reserved in the arena and the row count Best insists on.
// After a change the stored count no longer matches, and main refills the table.
const int32_t Rows = 1000000;
const char* const Query = "SELECT a, b, c, d, e, f, g FROM lx_bench_read";

struct TSettings {
  std::string Host, Port, User, Password, Database;
  // Filled only when Settings started the servers itself; main takes a non-empty value as the
  // order to stop them.
  std::string StateDir;  // servers started here
};

// The fallback covers only an unset variable. One that is set but empty comes back empty.
std::string Env(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

TSettings Settings() {
  TSettings s;
  if (!Env("PGHOST").empty()) {
    s.Host = Env("PGHOST");
    s.Port = Env("PGPORT", "5432");
    s.User = Env("PGUSER", "postgres");
    s.Password = Env("PGPASSWORD");
    s.Database = Env("PGDATABASE", "postgres");
    return s;
  }
  // A writable array, because mkdtemp replaces the six X characters in place.
  char dir[] = "/tmp/lx-bench-XXXXXX";
  if (!mkdtemp(dir)) throw std::runtime_error("mkdtemp failed");
  s.StateDir = dir;
  std::string cmd = "/usr/bin/python3 " LX_SOURCE_DIR "/tests/support/servers.py start --state-dir " + s.StateDir +
                    " --owner-pid " + std::to_string(getpid()) + " >/dev/null";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("the test servers did not start");
  std::map<std::string, std::string> env;
  std::ifstream in(s.StateDir + "/servers.env");
  for (std::string line; std::getline(in, line);) {
    // Splits at the first equals sign only, so "A=b=c" stores "b=c" under A. Lines without one are
    // skipped.
    size_t eq = line.find('=');
    if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  s.Host = env["LX_PG_HOST"];
  s.Port = env["LX_PG_PORT"];
  s.User = env["LX_PG_ROLES_ADMIN_NAME"];
  s.Password = env["LX_PG_ROLES_ADMIN_PASSWORD"];
  s.Database = env["LX_PG_DATABASES_UTF8"].empty() ? "lx_utf8" : env["LX_PG_DATABASES_UTF8"];
  return s;
}

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The values of the result in one arena with an offset per value, as a
// client library's result holds them.
struct TArena {
  std::vector<char> Bytes;
  std::vector<int64_t> Offsets;  // -1 for NULL
  // Clearing a vector keeps its capacity, so later runs reuse the memory reserved in main and do
  // not pay for growth.
  void Clear() {
    Bytes.clear();
    Offsets.clear();
  }
  // Called once per value, with a negative size for NULL. Sizes 3, -1, 0, 2 give the offsets 0,
  // -1, 3, 3 and five bytes in all: an empty value gets an offset but reads nothing, which keeps
  // it apart from NULL.
  static void On(void* data, TPgBufferProvider* provider, int32_t size, int32_t, int32_t, void*) {
    auto* self = static_cast<TArena*>(data);
    if (size < 0) {
      self->Offsets.push_back(-1);
      return;
    }
    size_t at = self->Bytes.size();
    self->Offsets.push_back(static_cast<int64_t>(at));
    self->Bytes.resize(at + static_cast<size_t>(size));
    // The pointer is taken after the resize, which may have moved the arena; the position goes in
    // separately as an offset.
    if (size > 0) provider->ReadBytes(self->Bytes.data(), static_cast<int32_t>(at), size);
  }
};

struct TEngine {
  // Both option objects stand before P because P is given their addresses. Members are destroyed
  // in reverse order, so they outlive it.
  TSSLOptions SSL;
  TProxyOptions Proxy;
  TPgSQLProtocol30 P;
  explicit TEngine(const TSettings& s) {
    P.SetTransportOptions(smDisable, nullptr, nullptr, &Proxy, &SSL);
    P.SetUseUnicode(true);
    P.Connect(s.Host, std::stoi(s.Port), 30, s.Database, s.User, s.Password, "", ivIPv4);
  }
  // Runs a statement whose rows, if there are any, are fetched and dropped. The loop leaves the
  // protocol out of the fetching state before the statement is released.
  void Exec(const std::string& sql) {
    TPgSQLStatement st;
    P.SendQuery(&st, sql, true);
    while (P.GetState() == pstFetching) P.FetchRows(&st, INT32_MAX, 0, nullptr, TPgRowCallback());
    P.ReleaseStatement(&st);
  }
};

int64_t EngineText(TEngine& e, TArena& arena) {
  TPgSQLStatement st;
  e.P.SendQuery(&st, Query, true);
  int32_t n = e.P.FetchRows(&st, INT32_MAX, 0, nullptr, TPgRowCallback{&arena, &TArena::On});
  e.P.ReleaseStatement(&st);
  return n;
}

int64_t EngineBinary(TEngine& e, TArena& arena) {
  TPgSQLStatement st;
  e.P.PrepareStatement(&st, Query, 2, {});
  // The format has to be chosen between preparing and executing: the column descriptions exist
  // only after the first, and the second makes the request. Format code 1 means binary in the
  // PostgreSQL protocol, 0 text.
  for (TPgSQLItemDesc& d : st.FieldDescs) d.Format = 1;
  e.P.ExecuteUnprepared(&st, TPgParamCallback(), true);
  int32_t n = e.P.FetchRows(&st, INT32_MAX, 0, nullptr, TPgRowCallback{&arena, &TArena::On});
  e.P.ReleaseStatement(&st);
  return n;
}

// Hands the stream to the reader and then takes rows from it in batches of up to 1000 until a
// batch comes back empty. The stream is reset and given its encoding before Start, since the
// reader works with it from then on.
int64_t EnginePrefetch(TEngine& e, TArena& arena) {
  TPgSQLStatement st;
  e.P.SendQuery(&st, Query, true);
  st.ReadStream->Reset(&e.P);
  st.ReadStream->SetEncoding(e.P.GetNet()->GetEncoding());
  e.P.GetReader()->Start(st.ReadStream.get());
  int64_t n = 0;
  for (;;) {
    int32_t k = st.ReadStream->FetchRows(&e.P, 1000, TPgRowCallback{&arena, &TArena::On}, nullptr);
    if (k == 0) break;
    n += k;
  }
  // The pair guards no code of its own. It serves as a wait until any other holder has let go of
  // the lock, before the statement is released.
  e.P.Lock();
  e.P.Unlock();
  e.P.ReleaseStatement(&st);
  return n;
}

// libpq collects the whole result before returning, and the timing includes freeing it. A null
// result also lands in the error branch, as PQresultStatus reports it as a fatal error.
int64_t Libpq(PGconn* conn, bool binary) {
  PGresult* r = PQexecParams(conn, Query, 0, nullptr, nullptr, nullptr, nullptr, binary ? 1 : 0);
  if (PQresultStatus(r) != PGRES_TUPLES_OK) {
    std::fprintf(stderr, "libpq: %s\n", PQresultErrorMessage(r));
    std::exit(1);
  }
  int64_t n = PQntuples(r);
  PQclear(r);
  return n;
}

// Keeps the fastest run, since disturbance from the machine only adds time. Each run must deliver
// exactly Rows rows, so a short read cannot pass as a fast one.
template <class F>
double Best(int runs, F f) {
  double best = 1e9;
  for (int i = 0; i < runs; i++) {
    auto start = std::chrono::steady_clock::now();
    int64_t n = f();
    double t = Seconds(start);
    if (n != Rows) {
      std::fprintf(stderr, "%lld rows instead of %d\n", static_cast<long long>(n), Rows);
      std::exit(1);
    }
    if (t < best) best = t;
  }
  return best;
}

}  // namespace

int main() {
  TSettings s;
  try {
    s = Settings();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  int runs = std::atoi(Env("LX_BENCH_RUNS", "3").c_str());
  if (runs < 1) runs = 1;
  int rc = 0;
  try {
    TEngine engine(s);
    engine.Exec(
        "CREATE TABLE IF NOT EXISTS lx_bench_read (a int4, b int8, c float8, d text, e timestamp, f numeric, g "
        "bool)");
    TPgSQLResultSet count(&engine.P);
    count.Open("SELECT count(*) FROM lx_bench_read");
    // Only the count is compared, as text. After a change to the INSERT below with the same Rows,
    // an existing table keeps its old contents until it is emptied by hand.
    if (count.GetValue(0, 0) != std::to_string(Rows)) {
      engine.Exec("TRUNCATE lx_bench_read");
      // Row g = 1 becomes 1, 1000003, 1/7, 'text value 1', one second past midnight on 2020-01-01,
      // 3.1416 and false. The int8 cast applies to the constant, which makes the product 64 bits
      // wide.
      engine.Exec("INSERT INTO lx_bench_read SELECT g, g * 1000003::int8, g / 7.0, 'text value ' || g, "
                  "timestamp '2020-01-01' + g * interval '1 second', (g * 3.14159)::numeric(12,4), g % 2 = 0 "
                  "FROM generate_series(1, " +
                  std::to_string(Rows) + ") g");
      // Settles the fresh rows now; otherwise the first timed query would also pay for the
      // server's bookkeeping on them.
      engine.Exec("VACUUM ANALYZE lx_bench_read");
    }
    // SSL is off here as it is in TEngine, so neither side's time includes encryption.
    std::string conninfo = "host=" + s.Host + " port=" + s.Port + " user=" + s.User + " password=" + s.Password +
                           " dbname=" + s.Database + " sslmode=disable";
    PGconn* conn = PQconnectdb(conninfo.c_str());
    if (PQstatus(conn) != CONNECTION_OK) {
      std::fprintf(stderr, "libpq: %s\n", PQerrorMessage(conn));
      return 1;
    }
    TArena arena;
    // 96 MiB for the value bytes and seven offsets per row, reserved ahead so that growing the
    // arena stays out of the first timed run.
    arena.Bytes.reserve(96u << 20);
    arena.Offsets.reserve(7u * Rows);
    auto engineRun = [&](int64_t (*f)(TEngine&, TArena&)) {
      // f is captured by value because it is a parameter of the outer lambda and gone by the time
      // Best calls this one. The engine and the arena live on in main and are taken by reference.
      return [&, f] {
        arena.Clear();
        return f(engine, arena);
      };
    };
    double libText = Best(runs, [&] { return Libpq(conn, false); });
    double engText = Best(runs, engineRun(&EngineText));
    double engPrefetch = Best(runs, engineRun(&EnginePrefetch));
    double libBinary = Best(runs, [&] { return Libpq(conn, true); });
    double engBinary = Best(runs, engineRun(&EngineBinary));
    std::printf("%d rows x 7 columns, best of %d runs\n", Rows, runs);
    std::printf("text    libpq %.3f s  engine %.3f s  ratio %.3f\n", libText, engText, engText / libText);
    std::printf("text    libpq %.3f s  prefetch %.3f s  ratio %.3f\n", libText, engPrefetch, engPrefetch / libText);
    std::printf("binary  libpq %.3f s  engine %.3f s  ratio %.3f\n", libBinary, engBinary, engBinary / libBinary);
    PQfinish(conn);
    engine.P.Terminate();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    rc = 1;
  }
  // Stands after the catch block, so servers started here are also stopped when the benchmark
  // threw.
  if (!s.StateDir.empty()) {
    std::string cmd = "/usr/bin/python3 " LX_SOURCE_DIR "/tests/support/servers.py stop --state-dir " + s.StateDir +
                      " >/dev/null";
    if (std::system(cmd.c_str()) != 0) rc = 1;
  }
  return rc;
}
