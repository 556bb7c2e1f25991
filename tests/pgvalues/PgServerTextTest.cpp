// Texts that a live server prints, read by the value objects and printed
// again. The server runs with TimeZone Europe/Berlin, the zone of this test
// process (TZ), so that local texts agree. psql serves as the client here.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "pgvalues/PgObjects.h"
#include "support/TestServers.h"

namespace {

using TRow = std::vector<std::string>;

// Runs a script through psql and answers its rows, fields split at "|".
std::vector<TRow> Query(const lxtest::TTestServers& servers, const std::string& sql) {
  // mkstemp writes the final name into this array, so it must be writable. Passing the script as a
  // file also spares quoting its SQL for the shell.
  char path[] = "/tmp/lx_pgvalues_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  // Each call starts a new psql session, so the zone has to be set at the head of every script.
  std::string script = "set timezone = 'Europe/Berlin';\n" + sql;
  bool written = write(fd, script.data(), script.size()) == static_cast<ssize_t>(script.size());
  close(fd);
  if (!written) throw std::runtime_error("cannot write the script");
  std::string conn = "host=" + servers.PgHost() + " port=" + std::to_string(servers.PgPort()) + " user=" +
                     servers.Value("LX_PG_ROLES_TRUST_NAME") + " dbname=" + servers.Value("LX_PG_DATABASES_UTF8") +
                     " sslmode=disable connect_timeout=20";
  // The options leave nothing but rows in the output: no startup file, no alignment, no headers
  // and no command tags. ON_ERROR_STOP makes a failed statement end psql with a non-zero status,
  // and 2>&1 brings its message into the same output for the exception below.
  std::string command = "psql '" + conn + "' -X -A -t -q -F '|' -v ON_ERROR_STOP=1 -f " + path + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    unlink(path);
    throw std::runtime_error("cannot run psql");
  }
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  // pclose waits for psql to end, so the script file is removed only once nothing can still be
  // reading it.
  int status = pclose(pipe);
  unlink(path);
  if (status != 0) throw std::runtime_error("psql failed: " + out);
  std::vector<TRow> rows;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    // Output without a final line break still yields its last row.
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(start, end - start);
    start = end + 1;
    // A row with a single empty field also prints as an empty line and is dropped here, so a query
    // that can answer null needs a second column.
    if (line.empty()) continue;
    TRow row;
    size_t f = 0;
    while (true) {
      size_t bar = line.find('|', f);
      // The last field is stored even if it is empty. Null columns thus keep their place in the
      // row, which the timestamp test needs when it asks whether r[4] or r[6] is empty.
      row.push_back(line.substr(f, bar == std::string::npos ? std::string::npos : bar - f));
      if (bar == std::string::npos) break;
      f = bar + 1;
    }
    rows.push_back(row);
  }
  return rows;
}

// Declares rows in the calling test and fails that test if psql fails. It has to be a macro: FAIL
// returns from the function it stands in, so in a helper function the test would run on without
// rows.
#define LX_QUERY(rows, servers, sql)                      \
  std::vector<TRow> rows;                                 \
  try {                                                   \
    rows = Query(servers, sql);                           \
  } catch (const std::exception& e) {                     \
    FAIL() << e.what();                                   \
  }

// Releases through the concrete type, so a TRef<TPgTimeStamp> gives access to the class's own
// setters.
template <class T>
struct TReleaser {
  void operator()(T* p) const { p->Release(); }
};
template <class T>
using TRef = std::unique_ptr<T, TReleaser<T>>;

// Setting is sent to the server and also labels the rows. Style and Order are what the parser is
// told about those rows, so both sides must describe the same layout.
struct TStyle {
  const char* Setting;
  uint8_t Style;
  uint8_t Order;
};

// The order given to the parser is that of the printed text. ISO dates are printed year first even
// under "ISO, MDY", hence YMD.
const TStyle Styles[] = {
    {"ISO, MDY", pgDateStyleISO, pgDateOrderYMD},       {"SQL, MDY", pgDateStyleSQL, pgDateOrderMDY},
    {"SQL, DMY", pgDateStyleSQL, pgDateOrderDMY},       {"Postgres, MDY", pgDateStylePostgres, pgDateOrderMDY},
    {"Postgres, DMY", pgDateStylePostgres, pgDateOrderDMY}, {"German", pgDateStyleGerman, pgDateOrderDMY},
};

// Fills a numbered table, so that one value can be found again under each date style by i. Steps
// of 12345 days, about 34 years, reach some 6400 years to both sides of 2000. The shorter steps
// cross both Berlin clock changes of 2024, including the local hour that occurs twice in October.
// The single rows add the ends of the range, the turn from BC to AD, the start of standard time in
// Berlin in 1893, and the infinities. Together they make 381 + 301 + 25 + 6 = 713 rows.
const char* const TimeStampValues = R"(
create temp table v as
select row_number() over () as i, ts, ts::date as d, ts::time as t, tz, tz::timetz as ttz from (
  select (timestamp '2000-01-01' + n * interval '12345 days 01:02:03.456789')::timestamp as ts,
         (timestamptz '2000-01-01 00:00+00' + n * interval '12345 days 01:02:03.456789')::timestamptz as tz
    from generate_series(-190, 190) n
  union all select (timestamp '2024-01-01' + n * interval '7 hours 11 min 0.5 sec')::timestamp,
                   timestamptz '2024-03-31 00:00+00' + n * interval '17 min 0.000001 sec'
    from generate_series(0, 300) n
  union all select (timestamptz '2024-10-26 23:00+00' + n * interval '10 min')::timestamp,
                   timestamptz '2024-10-27 00:00+00' + n * interval '10 min'
    from generate_series(0, 24) n
  union all select timestamp '4714-11-24 00:00:00 BC', timestamptz '4714-11-24 00:00:00+00 BC'
  union all select timestamp '294276-12-31 23:59:59.999999', timestamptz '294276-12-31 23:59:59.999999+00'
  union all select timestamp '0001-12-31 23:59:59.5 BC', timestamptz '0001-01-01 00:00:00+00'
  union all select timestamp '1893-03-31 23:59:59', timestamptz '1893-03-31 23:00:00+00'
  union all select timestamp 'infinity', timestamptz 'infinity'
  union all select timestamp '-infinity', timestamptz '-infinity') s;
)";

// The ISO texts serve as reference: they must survive a round trip themselves, and the other
// layouts are then parsed and printed as ISO for comparison. All styles are queried in one script
// because the temporary table ends with its session.
TEST(PgServerText, TimeStampsDatesAndTimesInEveryDateStyle) {
  LX_SERVERS(servers);
  std::string sql = TimeStampValues;
  // These rows have seven fields, r[0] to r[6], with the zoned texts last; the rows per style
  // below stop at r[4]. The label "ISO" differs from the setting "ISO, MDY", so that style also
  // goes through the second loop.
  sql += "set datestyle = 'ISO, MDY';\nselect 'ISO', i, ts, d, t, tz, ttz from v order by i;\n";
  for (const TStyle& s : Styles)
    sql += std::string("set datestyle = '") + s.Setting + "';\nselect '" + s.Setting + "', i, ts, d, t from v order by i;\n";
  LX_QUERY(rows, servers, sql);
  std::map<std::string, TRow> iso;
  size_t checked = 0;
  for (const TRow& r : rows)
    if (r[0] == "ISO") iso[r[1]] = r;
  // Stops the test if rows are missing; with an empty map the loops below would check nothing and
  // pass.
  ASSERT_GT(iso.size(), 700u);
  // The ISO texts, with and without zone, print back byte for byte.
  for (const auto& [i, r] : iso) {
    auto tz = TRef<TPgTimeStamp>(new TPgTimeStamp());
    tz->SetWithTimeZone(true);
    int32_t days, zone;
    int64_t time;
    // Parses into separate parts and sets them one by one, so the parser and the printing are
    // checked without SetAsString, which follows further down.
    TPgTimeStamp::ParseTimeStamp(r[5], days, time, zone, pgDateStyleISO, pgDateOrderYMD);
    tz->SetDays(days);
    tz->SetTime(time);
    tz->SetZoneOffset(zone);
    EXPECT_EQ(tz->GetAsString(), r[5]);
    // An infinite timestamp has no time of day (NULL).
    if (r[6].empty()) {
      EXPECT_TRUE(tz->IsInfinite()) << r[5];
      continue;
    }
    auto ttz = TRef<TPgTime>(new TPgTime());
    ttz->SetWithTimeZone(true);
    TPgTime::ParseTime(r[6], time, zone, pgDateStyleISO, pgDateOrderYMD);
    ttz->SetTime(time);
    ttz->SetZoneOffset(zone);
    EXPECT_EQ(ttz->GetAsString(), r[6]);
    // Set as text in locale mode, too.
    tz->SetAsString(r[5]);
    // The object still holds the parts set above, so the text is read over an existing value.
    EXPECT_EQ(tz->GetAsString(), r[5]);
  }
  // Every date style reads back to the ISO text.
  for (const TRow& r : rows) {
    if (r[0] == "ISO") continue;
    const TStyle* style = nullptr;
    for (const TStyle& s : Styles)
      if (r[0] == s.Setting) style = &s;
    // The pointer is used below, so an unknown label must end the test here.
    ASSERT_NE(style, nullptr) << r[0];
    const TRow& want = iso.at(r[1]);
    int32_t days, zone;
    int64_t time;
    std::string text;
    TPgTimeStamp::ParseTimeStamp(r[2], days, time, zone, style->Style, style->Order);
    // Column ts has no zone, so the text is built without one and the parsed zone is not used.
    TCustomPgTimeStamp::TimeStampToISOText(days, time, false, 0, text);
    EXPECT_EQ(text, want[2]) << r[0] << ": " << r[2];
    TPgDate::ParseDate(r[3], days, style->Style, style->Order);
    TCustomPgTimeStamp::DateToISOText(days, text);
    EXPECT_EQ(text, want[3]) << r[0] << ": " << r[3];
    // Counted before the skip below, so that infinite values, which have no time of day, are
    // included in the total.
    ++checked;
    if (r[4].empty()) continue;
    TPgTime::ParseTime(r[4], time, zone, style->Style, style->Order);
    TCustomPgTimeStamp::TimeToISOText(time, false, 0, text);
    EXPECT_EQ(text, want[4]) << r[0] << ": " << r[4];
  }
  // Each value must have come back once for each style: 713 * 6 = 4278 checks.
  EXPECT_EQ(checked, iso.size() * std::size(Styles));
}

TEST(PgServerText, TimeStampMicrosecondsAgreeWithTheServer) {
  LX_SERVERS(servers);
  // The server's own count of microseconds since 2000-01-01 for each value.
  std::string sql = TimeStampValues;
  // Subtracting the epoch gives an interval, and its seconds times 1000000 are the count that
  // ToMicroseconds should give. The infinities have no such count and are left out.
  sql += "select ts, extract(epoch from ts - timestamp '2000-01-01') * 1000000 from v where ts not in ('infinity', '-infinity');\n";
  LX_QUERY(rows, servers, sql);
  ASSERT_GT(rows.size(), 700u);
  for (const TRow& r : rows) {
    int32_t days, zone;
    int64_t time;
    TPgTimeStamp::ParseTimeStamp(r[0], days, time, zone, pgDateStyleISO, pgDateOrderYMD);
    std::string micro = r[1];
    // The server may print the product with decimals. They are cut off so that the text compares
    // with that of a 64-bit integer.
    if (micro.find('.') != std::string::npos) micro = micro.substr(0, micro.find('.'));
    EXPECT_EQ(std::to_string(TCustomPgTimeStamp::ToMicroseconds(days, time)), micro) << r[0];
  }
}

TEST(PgServerText, Numerics) {
  LX_SERVERS(servers);
  // Each value comes twice, as numeric text and as float8 text, so one row checks both the round
  // trip and the conversion to a double. The powers give very small and very large weights, and
  // the literals with trailing zeros check that the scale is kept.
  const char* sql = R"(
select x::text, x::float8::text from (
  select (n * 98765.4321)::numeric(20,4) as x from generate_series(-50, 50) n
  union all select n::numeric * 123456789.123456789 / 7.7 from generate_series(-40, 40) n
  union all select 10::numeric ^ n from generate_series(-60, 60) n
  union all select (2::numeric ^ n)::numeric(400,0) from generate_series(60, 300, 7) n
  union all select 1.5 ^ n from generate_series(-20, 20) n
  union all select '1.500' union all select '-0.000100' union all select '0.00'
  union all select 10::numeric ^ n * 7 from generate_series(15, 30) n
  union all select 'NaN' union all select 'Infinity' union all select '-Infinity') s;
)";
  LX_QUERY(rows, servers, sql);
  ASSERT_GT(rows.size(), 300u);
  for (const TRow& r : rows) {
    auto n = TRef<TPgNumeric>(new TPgNumeric());
    n->SetAsString(r[0]);
    EXPECT_EQ(n->GetAsString(), r[0]);
    // The nearest double, printed as the server prints float8.
    EXPECT_EQ(PgObjects::PgFloatToText(n->GetAsFloat()), r[1]) << r[0];
  }
}

TEST(PgServerText, FloatsToNumeric) {
  LX_SERVERS(servers);
  // The filter drops whole numbers, so only values with a fraction are compared.
  const char* sql = R"(
select x::text, x::numeric::text from (
  select (n / 7.0)::float8 * 1.1 ^ (n % 40) as x from generate_series(-300, 300, 3) n
  union all select 1e-10 * n from generate_series(1, 30) n) s where x <> trunc(x);
)";
  LX_QUERY(rows, servers, sql);
  ASSERT_GT(rows.size(), 150u);
  for (const TRow& r : rows) {
    // The server prints enough digits to identify the double, so strtod gets back the same value.
    // The next check confirms it by printing the text again.
    double v = std::strtod(r[0].c_str(), nullptr);
    EXPECT_EQ(PgObjects::PgFloatToText(v), r[0]);
    auto n = TRef<TPgNumeric>(new TPgNumeric());
    n->SetAsFloat(v);
    // The server's cast keeps 15 significant digits, so r[1] can be shorter than the float text in
    // r[0]; SetAsFloat must shorten in the same way.
    EXPECT_EQ(n->GetAsString(), r[1]) << r[0];
  }
}

TEST(PgServerText, Intervals) {
  LX_SERVERS(servers);
  // Mixes the signs of the parts, since the plus and minus signs depend on the part before.
  // Dividing months by 7 spreads a fraction over days and time, and the last two rows fill each
  // part to its limit or next to it.
  const char* sql = R"(
select x::text from (
  select n * interval '1 year 2 mons 3 days 04:05:06.789' as x from generate_series(-30, 30) n
  union all select n * interval '-1 days +12:34:56.000001' from generate_series(-30, 30) n
  union all select make_interval(n, -n, n * 2, -n * 3, n * 5, -n * 7, n * 1234.567891) from generate_series(-20, 20) n
  union all select interval '1 mon' * n / 7 from generate_series(-20, 20) n
  union all select interval '178956970 years 7 mons 2147483647 days 2562047788:00:54.775807'
  union all select interval '-178956970 years -8 mons -2147483647 days -2562047788:00:54.775807') s;
)";
  LX_QUERY(rows, servers, sql);
  ASSERT_GT(rows.size(), 200u);
  for (const TRow& r : rows) {
    auto iv = TRef<TPgInterval>(new TPgInterval());
    iv->SetAsString(r[0]);
    EXPECT_EQ(iv->GetAsString(), r[0]);
  }
}

TEST(PgServerText, GeometricValues) {
  LX_SERVERS(servers);
  // The first field names the kind and picks the class below. Boxes arrive with their corners
  // already ordered by the server, so keeping them as given still matches. popen makes the open
  // form of a path, and the powers take the coordinates through both the plain and the exponent
  // layout.
  const char* sql = R"(
select 'point', point(n * 0.1, n / 3.0)::text from generate_series(-20, 20) n
union all select 'lseg', lseg(point(n, n / 7.0), point(-n * 1e10, 1e-7 * n))::text from generate_series(-10, 10) n
union all select 'box', box(point(n, n / 7.0), point(-n * 1e10, 1e-7 * n))::text from generate_series(-10, 10) n
union all select 'path', path(polygon(box(point(n, 2), point(3, n / 9.0))))::text from generate_series(-10, 10) n
union all select 'path', popen(path(polygon(box(point(n, 2), point(3, n / 9.0)))))::text from generate_series(-10, 10) n
union all select 'polygon', polygon(circle(point(n, n), 1 + n * n))::text from generate_series(1, 5) n
union all select 'circle', circle(point(n / 3.0, -n), abs(n) * 0.7)::text from generate_series(-10, 10) n
union all select 'line', line(point(n, 1), point(n * 2.5, -3.3))::text from generate_series(1, 20) n
union all select 'point', point('Infinity', 'NaN')::text
union all select 'point', point(1e23, -1e22)::text
union all select 'point', point(10::float8 ^ n, 2::float8 ^ -n)::text from generate_series(-300, 300, 11) n;
)";
  LX_QUERY(rows, servers, sql);
  ASSERT_GT(rows.size(), 150u);
  for (const TRow& r : rows) {
    // Held as a plain base pointer only until the class is chosen; ref then takes it over and
    // releases it at the end of each round. A label not listed would be read as a line.
    TPgSharedObject* g = nullptr;
    if (r[0] == "point") g = new TPgPoint();
    else if (r[0] == "lseg") g = new TPgLSeg();
    else if (r[0] == "box") g = new TPgBox();
    else if (r[0] == "path") g = new TPgPath();
    else if (r[0] == "polygon") g = new TPgPolygon();
    else if (r[0] == "circle") g = new TPgCircle();
    else g = new TPgLine();
    TRef<TPgSharedObject> ref(g);
    g->SetAsString(r[1]);
    EXPECT_EQ(g->GetAsString(), r[1]) << r[0];
  }
}

}  // namespace
