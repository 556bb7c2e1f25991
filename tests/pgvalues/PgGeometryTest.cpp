/*
 * Checks how the geometric value objects and the float helpers under them read and print the
 * server's text. Float tests come first, since each coordinate has the same number form. The table
 * tests then send a text through SetAsString and compare GetAsString, or the exception, with the
 * expected text. The last test covers null flags, point counts and copies through the setters. The
 * objects are given up with Release, either by a unique_ptr deleter or by hand at the end of a
 * test.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>

#include "pgvalues/PgObjects.h"

namespace {

// Gives the object up through Release instead of delete, so a TRef stands for one reference. It
// takes the shared base, which lets one pointer type hold each geometric class.
struct TReleaser {
  void operator()(TPgSharedObject* p) const { p->Release(); }
};
using TRef = std::unique_ptr<TPgSharedObject, TReleaser>;

// Copies the shared format settings and puts them back in the destructor, so a test that returns
// early or throws cannot leave a changed separator behind for later tests.
class TSettingsGuard {
 public:
  TSettingsGuard() : FSaved(DefaultFormatSettings()) {}
  ~TSettingsGuard() { DefaultFormatSettings() = FSaved; }

 private:
  TFormatSettings FSaved;
};

// Small and large values switch to an exponent: 0.0001 is still written out but 1e-5 becomes
// 1e-05, and 999999999999999 is written out but 1e15 becomes 1e+15. The exponent has at least two
// digits, and negative zero keeps its sign.
TEST(PgFloatText, ShortestDigitsInTheServersLayout) {
  struct TCase {
    double Value;
    const char* Text;
  };
  const TCase cases[] = {
      {1e15, "1e+15"},
      {1e-5, "1e-05"},
      {123456789012345678.0, "1.2345678901234568e+17"},
      {1e-4, "0.0001"},
      {0.1 + 0.2, "0.30000000000000004"},
      {100000000000000.0, "100000000000000"},
      {999999999999999.0, "999999999999999"},
      {1.5e300, "1.5e+300"},
      {-2.5e-300, "-2.5e-300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-0.0, "-0"},
      {0.0, "0"},
      {std::nan(""), "NaN"},
      {HUGE_VAL, "Infinity"},
      {-HUGE_VAL, "-Infinity"},
      {12345.678, "12345.678"},
      {1e100, "1e+100"},
      {0.000123, "0.000123"},
      {-2, "-2"},
      {1.5, "1.5"},
      // The shortest text 1e+23 lies halfway to the next double; the
      // server prints the nearest text strictly inside.
      {1e23, "9.999999999999999e+22"},
      {-1e23, "-9.999999999999999e+22"},
      {1e22, "1e+22"},
      {9007199254740993.0, "9.007199254740992e+15"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
  };
  for (const TCase& c : cases) EXPECT_EQ(PgObjects::PgFloatToText(c.Value), c.Text) << c.Text;
}

// The scanner starts at pos, reads one number and moves pos past it, so a caller can go on with
// the comma or bracket that follows.
TEST(PgFloatText, ReadsTheServersInputSyntax) {
  struct TCase {
    const char* Text;
    double Value;
    // Offset just after the number and any blanks behind it: " -2 ," ends at 4, on the comma. An
    // exponent without digits is left unread, so "1e" ends at 1.
    size_t End;
  };
  const TCase cases[] = {
      {"1.5", 1.5, 3},          {" -2 ,", -2, 4},          {"+3e2)", 300, 4},   {"Infinity", HUGE_VAL, 8},
      {"-inf", -HUGE_VAL, 4},   {"5.", 5, 2},              {".5", 0.5, 2},      {"1e", 1, 1},
      {"0.30000000000000004", 0.30000000000000004, 19},    {"5e-324", 5e-324, 6},
  };
  for (const TCase& c : cases) {
    size_t pos = 0;
    double v = 0;
    ASSERT_TRUE(PgObjects::ScanPgFloat(c.Text, pos, v)) << c.Text;
    EXPECT_EQ(v, c.Value) << c.Text;
    EXPECT_EQ(pos, c.End) << c.Text;
  }
  size_t pos = 0;
  double v;
  EXPECT_TRUE(PgObjects::ScanPgFloat("NaN", pos, v));
  // NaN is unequal to itself, so it cannot sit in the table above, where EXPECT_EQ would fail.
  EXPECT_TRUE(std::isnan(v));
  // A refused text must leave pos where it was, even if a blank or a sign was already passed, as
  // in " -". A number too large for a double, 1e400, is refused and not read as infinity.
  for (const char* text : {"", "x", "1e400", "-nan", "+", ".", "e5", " -"}) {
    pos = 0;
    EXPECT_FALSE(PgObjects::ScanPgFloat(text, pos, v)) << text;
    EXPECT_EQ(pos, 0u) << text;
  }
}

// One table row; Kind picks the class in MakeGeometric. BadTextsRaise uses the same struct, but
// there Printed holds the expected exception message.
struct TGeoCase {
  const char* Kind;
  const char* Input;
  const char* Printed;  // the server's text for the input
};

// An unknown kind falls through to TPgLine, so a misspelt name in a table is tested as a line.
TRef MakeGeometric(const std::string& kind) {
  if (kind == "point") return TRef(new TPgPoint());
  if (kind == "lseg") return TRef(new TPgLSeg());
  if (kind == "box") return TRef(new TPgBox());
  if (kind == "path") return TRef(new TPgPath());
  if (kind == "polygon") return TRef(new TPgPolygon());
  if (kind == "circle") return TRef(new TPgCircle());
  return TRef(new TPgLine());
}

TEST(PgGeometricText, ReadAndPrintAsTheServer) {
  // A line given by two points is turned into the coefficients of Ax + By + C = 0. For (1,2),(3,4)
  // the slope is 1 and C is 2 - 1*1 = 1, which prints {1,-1,1}. A vertical line through x = 1 has
  // no slope and prints {-1,0,1}; a horizontal one at y = 2 prints {0,-1,2}.
  const TGeoCase cases[] = {
      {"point", "(1.5,-2)", "(1.5,-2)"},
      {"point", " ( 1 , 2 ) ", "(1,2)"},
      {"point", "1,2", "(1,2)"},
      {"point", "inf,-Infinity", "(Infinity,-Infinity)"},
      {"point", "nan,1", "(NaN,1)"},
      {"point", "(0.30000000000000004,1e20)", "(0.30000000000000004,1e+20)"},
      {"path", "[(1,2),(3,4)]", "[(1,2),(3,4)]"},
      {"path", "((1,2),(3,4))", "((1,2),(3,4))"},
      {"path", "(1,2),(3,4),(5,6)", "((1,2),(3,4),(5,6))"},
      {"path", "(1,2,3,4)", "((1,2),(3,4))"},
      {"path", "1,2,3,4", "((1,2),(3,4))"},
      {"path", "(1,2),(3,4)", "((1,2),(3,4))"},
      {"polygon", "((1,2),(3,4))", "((1,2),(3,4))"},
      {"polygon", "(1,2,3,4,5,6)", "((1,2),(3,4),(5,6))"},
      {"polygon", "((1,2),(3,4),(5,6))", "((1,2),(3,4),(5,6))"},
      // A box keeps its corners as given (the server orders them).
      {"box", "(3,4),(1,2)", "(3,4),(1,2)"},
      {"box", "((3,4),(1,2))", "(3,4),(1,2)"},
      {"box", "3,4,1,2", "(3,4),(1,2)"},
      {"lseg", "[(1,2),(3,4)]", "[(1,2),(3,4)]"},
      {"lseg", "1,2,3,4", "[(1,2),(3,4)]"},
      {"lseg", "(1,2),(3,4),", "[(1,2),(3,4)]"},
      {"circle", "<(1,2),3>", "<(1,2),3>"},
      {"circle", "((1,2),3)", "<(1,2),3>"},
      {"circle", "1,2,3", "<(1,2),3>"},
      {"circle", "(1,2),3", "<(1,2),3>"},
      {"circle", "<(1,2) 3>", "<(1,2),3>"},
      {"line", "{1,-1,0}", "{1,-1,0}"},
      {"line", "(1,2),(3,4)", "{1,-1,1}"},
      {"line", "[(1,2),(3,4)]", "{1,-1,1}"},
      {"line", "[(1,2),(1,5)]", "{-1,0,1}"},
      {"line", "(1,2),(3,2)", "{0,-1,2}"},
  };
  for (const TGeoCase& c : cases) {
    TRef g = MakeGeometric(c.Kind);
    g->SetAsString(c.Input);
    EXPECT_FALSE(g->GetIsNull()) << c.Kind << " " << c.Input;
    EXPECT_EQ(g->GetAsString(), c.Printed) << c.Kind << " " << c.Input;
    // The printed text must itself be readable and print unchanged. A fresh object is used so that
    // nothing from the first parse can help.
    TRef again = MakeGeometric(c.Kind);
    again->SetAsString(g->GetAsString());
    EXPECT_EQ(again->GetAsString(), c.Printed) << c.Kind << " " << c.Input;
  }
}

TEST(PgGeometricText, BadTextsRaise) {
  // Points have their own message and the other kinds share one. A line needs braces or two
  // different points: {0,0,1} has no direction, and (1,2),(1,2) names a single point. A circle's
  // radius may not be negative.
  const TGeoCase cases[] = {
      {"point", "", "Invalid POINT string"},
      {"point", "(1,2", "Invalid POINT string"},
      {"point", "1", "Invalid POINT string"},
      {"point", "(1;2)", "Invalid POINT string"},
      {"point", "(1,2) x", "Invalid POINT string"},
      {"point", "1e400,1", "Invalid POINT string"},
      {"path", "", "Invalid geometric string"},
      {"path", "[(1,2),(3,4)", "Invalid geometric string"},
      {"path", "(1,2),(3,4),(5", "Invalid geometric string"},
      {"path", "((1,2),(3,4)", "Invalid geometric string"},
      {"path", "[(1,2),(a,4)]", "Invalid geometric string"},
      {"lseg", "((1,2),(3,4),(5,6))", "Invalid geometric string"},
      {"lseg", "(1,2)", "Invalid geometric string"},
      {"box", "(1,2)", "Invalid geometric string"},
      {"circle", "<(1,2),-1>", "Invalid geometric string"},
      {"circle", "<(1,2),3", "Invalid geometric string"},
      {"circle", "<(1,2),3>>", "Invalid geometric string"},
      {"circle", "", "Invalid geometric string"},
      {"line", "1,-1,0", "Invalid geometric string"},
      {"line", "{0,0,1}", "Invalid geometric string"},
      {"line", "{1,2}", "Invalid geometric string"},
      {"line", "{1,2,3", "Invalid geometric string"},
      {"line", "(1,2),(1,2)", "Invalid geometric string"},
  };
  for (const TGeoCase& c : cases) {
    TRef g = MakeGeometric(c.Kind);
    try {
      g->SetAsString(c.Input);
      // FAIL returns from the test, so the first text that is wrongly accepted also ends the loop.
      FAIL() << "no exception: " << c.Kind << " '" << c.Input << "'";
    } catch (const EConvertError& e) {
      EXPECT_STREQ(e.what(), c.Printed) << c.Kind << " '" << c.Input << "'";
    }
  }
}

TEST(PgGeometricText, NumbersIgnoreTheLocaleSeparator) {
  TSettingsGuard guard;
  // A comma as decimal separator would clash with the comma between coordinates, so geometric text
  // must keep the point both when printing and when reading back.
  DefaultFormatSettings().DecimalSeparator = ',';
  TPgPoint* p = new TPgPoint();
  p->SetX(1.5);
  p->SetY(-2);
  EXPECT_EQ(p->GetAsString(), "(1.5,-2)");
  p->SetAsString(p->GetAsString());
  EXPECT_EQ(p->GetX(), 1.5);
  EXPECT_EQ(p->GetY(), -2);
  p->Release();
}

// Follows one object after another through its null rule. For point lists a single set coordinate
// is enough, while a circle also needs its centre.
TEST(PgGeometricValue, NullFlagsCountsAndCopies) {
  auto* path = new TPgPath();
  EXPECT_TRUE(path->GetIsNull());  // no points
  EXPECT_FALSE(path->GetIsClosed());
  path->SetCount(3);
  EXPECT_TRUE(path->GetIsNull());  // all points null
  // Setting one coordinate ends the null state of the whole path. The parts never set print as 0.
  path->GetPoint(1)->SetX(5);
  EXPECT_FALSE(path->GetIsNull());
  EXPECT_EQ(path->GetAsString(), "[(0,0),(5,0),(0,0)]");
  // Valid indexes run from 0 to the count less one; with three points, 3 is already out of range.
  EXPECT_THROW(path->GetPoint(3), EListError);
  EXPECT_THROW(path->GetPoint(-1), EListError);
  EXPECT_THROW(path->SetCount(-1), EListError);
  // Parsing replaces the old points, so the count drops from 3 to 2, and the outer parentheses
  // mark the path as closed.
  path->SetAsString("((1,2),(3,4))");
  EXPECT_TRUE(path->GetIsClosed());
  EXPECT_EQ(path->GetCount(), 2);

  // A copy keeps the points and, between paths, the open/closed flag.
  auto* copy = new TPgPath();
  copy->Assign(path);
  EXPECT_EQ(copy->GetAsString(), "((1,2),(3,4))");
  // Changing the source afterwards shows that the copy owns its points and does not share them.
  path->GetPoint(0)->SetX(9);
  EXPECT_EQ(copy->GetPoint(0)->GetX(), 1);
  auto* polygon = new TPgPolygon();
  polygon->SetAsString("[(1,2),(3,4)]");  // read, but a polygon stays closed
  EXPECT_EQ(polygon->GetAsString(), "((1,2),(3,4))");
  copy->SetAsString("[(7,8),(9,10)]");
  polygon->Assign(copy);
  EXPECT_EQ(polygon->GetAsString(), "((7,8),(9,10))");
  // A segment has its two points from construction on. Its text has square brackets whatever the
  // closed flag says, unlike a path, where brackets mean open.
  auto* lseg = new TPgLSeg();
  EXPECT_EQ(lseg->GetCount(), 2);
  lseg->SetAsString("[(1,2),(3,4)]");
  EXPECT_TRUE(lseg->GetIsClosed());
  lseg->SetIsClosed(false);
  EXPECT_EQ(lseg->GetAsString(), "[(1,2),(3,4)]");

  // A point array does not copy from another kind of value.
  auto* point = new TPgPoint();
  point->SetAsString("(1,1)");
  // The mismatched Assign raises nothing and leaves the target as it was.
  copy->Assign(point);
  EXPECT_EQ(copy->GetAsString(), "[(7,8),(9,10)]");

  auto* circle = new TPgCircle();
  EXPECT_TRUE(circle->GetIsNull());
  circle->SetRadius(2);
  EXPECT_TRUE(circle->GetIsNull());  // the centre is still null
  circle->GetCenter()->SetX(1);
  EXPECT_FALSE(circle->GetIsNull());
  auto* circle2 = new TPgCircle();
  circle2->Assign(circle);
  EXPECT_EQ(circle2->GetAsString(), "<(1,0),2>");
  // A failed parse keeps the parts.
  EXPECT_THROW(circle2->SetAsString("<(5,5),-1>"), EConvertError);
  EXPECT_EQ(circle2->GetAsString(), "<(1,0),2>");

  auto* line = new TPgLine();
  EXPECT_TRUE(line->GetIsNull());
  // One coefficient is enough to make a line non-null.
  line->SetB(-1);
  EXPECT_FALSE(line->GetIsNull());
  line->SetAsString("{1.5,-1,0}");
  EXPECT_EQ(line->GetA(), 1.5);
  auto* line2 = new TPgLine();
  line2->Assign(line);
  EXPECT_EQ(line2->GetAsString(), "{1.5,-1,0}");

  for (TPgSharedObject* o : std::initializer_list<TPgSharedObject*>{path, copy, polygon, lseg, point, circle, circle2,
                                                                    line, line2})
    o->Release();
}

}  // namespace
