// PostGIS values against the server's own texts: every geometry kind with
// SRID and in Z, M and ZM, read from ST_AsHEXEWKB and ST_AsEWKT and written
// back through ST_GeomFromEWKB and ST_GeomFromEWKT.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pgvalues/PgGis.h"
#include "pgvalues/PgObjects.h"
#include "postgres/PgClasses.h"
#include "PgTestConnection.h"
#include "support/TestServers.h"

using lxtest::TTestServers;

namespace {

std::unique_ptr<TPgSQLConnection> Open(const TTestServers& s) {
  return OpenAdminConnection(s);
}

std::string Upper(std::string s) {
  for (char& ch : s)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return s;
}

// The kinds in two dimensions; the Z, M and ZM forms add coordinates.
struct TKind {
  const char* Name;
  const char* Keyword;
  const char* Body2;  // the body in two dimensions, marked as Expand reads it
  bool Linear;        // ST_Equals is defined for it
};

// Writes the body with each "#" replaced by the extra ordinates of the
// dimension ("" for 2D, " 5" for Z or M, " 5 6" for ZM) and each "@" (after
// the keyword of a member) by the M suffix that members of M values carry.
std::string Expand(const std::string& body, const std::string& extra, const std::string& suffix) {
  std::string out;
  for (char ch : body) {
    if (ch == '#')
      out += extra;
    else if (ch == '@')
      out += suffix == "M" ? "M" : "";
    else
      out += ch;
  }
  return out;
}

}  // namespace

TEST(PgGisServerTest, EveryKindAgainstTheServersTexts) {
  LX_SERVERS(s);
  LX_REQUIRE(s.Value("LX_PG_POSTGIS") == "1", "PostGIS is not installed on the test servers");
  auto c = Open(s);
  const TKind kinds[] = {
      {"point", "POINT", "(1 2#)", true},
      {"linestring", "LINESTRING", "(0 0#,1 1#,2 0.5#)", true},
      {"polygon", "POLYGON", "((0 0#,4 0#,4 4#,0 4#,0 0#),(1 1#,2 1#,2 2#,1 1#))", true},
      {"multipoint", "MULTIPOINT", "((1 2#),(3 4#))", true},
      {"multilinestring", "MULTILINESTRING", "((0 0#,1 1#),(2 2#,3 3#))", true},
      {"multipolygon", "MULTIPOLYGON", "(((0 0#,1 0#,1 1#,0 0#)),((5 5#,6 5#,6 6#,5 5#)))", true},
      {"collection", "GEOMETRYCOLLECTION", "(POINT@(1 2#),LINESTRING@(0 0#,-1.5 2.25#))", true},
      {"circularstring", "CIRCULARSTRING", "(0 0#,1 1#,2 0#)", false},
      {"compoundcurve", "COMPOUNDCURVE", "(CIRCULARSTRING@(0 0#,1 1#,2 0#),(2 0#,3 0#))", false},
      {"curvepolygon", "CURVEPOLYGON", "(CIRCULARSTRING@(0 0#,4 0#,4 4#,0 4#,0 0#),(1 1#,2 1#,2 2#,1 1#))", false},
      {"multicurve", "MULTICURVE", "((0 0#,5 5#),CIRCULARSTRING@(4 0#,4 4#,8 4#))", false},
      {"multisurface", "MULTISURFACE",
       "(CURVEPOLYGON@(CIRCULARSTRING@(0 0#,4 0#,4 4#,0 4#,0 0#)),((10 10#,14 12#,11 10#,10 10#)))", false},
      {"polyhedralsurface", "POLYHEDRALSURFACE", "(((0 0#,0 1#,1 1#,0 0#)),((0 0#,1 0#,1 1#,0 0#)))", false},
      {"triangle", "TRIANGLE", "((0 0#,0 9#,9 0#,0 0#))", false},
      {"tin", "TIN", "(((0 0#,0 1#,1 1#,0 0#)),((0 0#,1 0#,1 1#,0 0#)))", false},
  };
  struct TDim {
    const char* Suffix;
    const char* Extra;
  };
  const TDim dims[] = {{"", ""}, {"Z", " 5"}, {"M", " 5"}, {"ZM", " 5 6"}};
  const char* const srids[] = {"SRID=4326;", "", "SRID=3857;"};
  for (const TKind& k : kinds) {
    for (const TDim& d : dims) {
      for (const char* srid : srids) {
        const std::string ewkt = std::string(srid) + k.Keyword + d.Suffix + Expand(k.Body2, d.Extra, d.Suffix);
        const std::string geom = "ST_GeomFromEWKT(" + PgSafeLiteral(ewkt) + ")";
        const std::string label = std::string(k.Name) + " " + d.Suffix + " " + srid;
        auto query = [&](const std::string& sql) {
          try {
            return c->QueryValue(sql);
          } catch (const std::exception& e) {
            ADD_FAILURE() << label << ": " << sql << ": " << e.what();
            return std::string();
          }
        };
        const std::string serverHex = query("SELECT ST_AsHEXEWKB(" + geom + ")");
        const std::string serverText = query("SELECT ST_AsEWKT(" + geom + ")");
        ASSERT_FALSE(serverHex.empty()) << label;

        // From the server's hex EWKB.
        TPgGisGeometry fromHex;
        try {
          fromHex.SetAsString(serverHex);
        } catch (const std::exception& e) {
          ADD_FAILURE() << label << ": reading " << serverHex << ": " << e.what();
          continue;
        }
        EXPECT_EQ(Upper(fromHex.GetAsHexEWKB()), Upper(serverHex)) << label;
        EXPECT_EQ(fromHex.GetAsString(), serverText) << label;

        // From the server's EWKT.
        TPgGisGeometry fromText;
        try {
          fromText.SetAsString(serverText);
        } catch (const std::exception& e) {
          ADD_FAILURE() << label << ": reading " << serverText << ": " << e.what();
          continue;
        }
        EXPECT_EQ(Upper(fromText.GetAsHexEWKB()), Upper(serverHex)) << label;
        EXPECT_EQ(fromText.GetAsString(), serverText) << label;

        // Back through the server: the same bytes, and equal as geometries.
        const std::string back =
            "ST_GeomFromEWKB(decode(" + PgSafeLiteral(fromText.GetAsHexEWKB()) + ", 'hex'))";
        EXPECT_EQ(query("SELECT ST_AsHEXEWKB(" + back + ")"), serverHex) << label;
        const std::string backText = "ST_GeomFromEWKT(" + PgSafeLiteral(fromHex.GetAsString()) + ")";
        EXPECT_EQ(query("SELECT ST_AsHEXEWKB(" + backText + ")"), serverHex) << label;
        if (k.Linear) {
          EXPECT_EQ(query("SELECT ST_Equals(" + back + ", " + geom + ")::text"), "true") << label;
        }
      }
    }
  }
}
