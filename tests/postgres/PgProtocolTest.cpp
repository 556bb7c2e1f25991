// The engine's pieces that need no server: version texts, encoding names,
// the error class, statement names and fetch texts.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "postgres/PgSQLProtocol.h"

namespace {

TEST(PgProtocolTest, ServerVersionTexts) {
  struct {
    const char* Full;
    const char* Word;
    int32_t Major, Minor;
  } cases[] = {
      {"PostgreSQL 16.2, compiled by Visual C++", "16.2", 16, 0},
      {"PostgreSQL 15.5 on x86_64-pc-linux-gnu, compiled by gcc", "15.5", 15, 0},
      {"PostgreSQL 9.6.24 on x86_64", "9.6.24", 9, 6},
      {"PostgreSQL 16beta1 on x86_64", "16beta1", 16, 0},
      {"PostgreSQL 8.4.22,x", "8.4.22", 8, 4},
      {"PostgreSQL", "", 0, 0},
      {"PostgreSQL 12", "", 0, 0},  // no second separator
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Full);
    EXPECT_EQ(TPgSQLProtocol::VersionWord(c.Full), c.Word);
    int32_t major = -1, minor = -1;
    TPgSQLProtocol::ParseVersion(c.Word, major, minor);
    EXPECT_EQ(major, c.Major);
    EXPECT_EQ(minor, c.Minor);
  }
}

TEST(PgProtocolTest, CharsetToCodePage) {
  EXPECT_EQ(CharsetToCodePage("UTF8"), 65001u);
  EXPECT_EQ(CharsetToCodePage("latin1"), 28591u);
  EXPECT_EQ(CharsetToCodePage("Win1251"), 1251u);
  EXPECT_EQ(CharsetToCodePage("EUC_JIS_2004"), 20932u);
  EXPECT_EQ(CharsetToCodePage("UNICODE"), 0u);
  EXPECT_EQ(CharsetToCodePage(""), 0u);
  EXPECT_EQ(CharsetToCodePage("LATIN10"), 0u);
}

TEST(PgProtocolTest, ErrorClass) {
  EPgError e(esError, "08001", "m", "d", "h", "w", "f", "r", 3, 4);
  EXPECT_EQ(e.GetErrorCode(), 8001);
  EXPECT_EQ(e.GetCode(), "08001");
  EXPECT_FALSE(e.IsFatal());
  EXPECT_EQ(EPgError(esFatal, "42P01", "m", "", "", "", "", "", 0, 0).GetErrorCode(), 0);
  EPgError c = EPgError::CreateCode(esPanic, -104, "reset");
  EXPECT_EQ(c.GetErrorCode(), -104);
  EXPECT_EQ(c.GetCode(), "-104");
  EXPECT_TRUE(c.IsFatal());
  EPgError m = EPgError::CreateMsg(esWarning, "careful");
  EXPECT_EQ(m.GetCode(), "");
  EXPECT_EQ(m.GetErrorCode(), 0);
  EXPECT_EQ(m.GetMessage(), "careful");
  // Caught as the library's error class.
  try {
    throw EPgError::CreateMsg(esError, "x");
  } catch (const ELxError& base) {
    EXPECT_EQ(base.ClassName(), "EPgError");
  }
  const char* words[] = {"ERROR", "FATAL", "PANIC", "WARNING", "NOTICE", "DEBUG", "INFO", "LOG"};
  for (int i = 0; i < 8; i++) {
    EXPECT_EQ(PgSeverityFromText(words[i]), static_cast<TPgSeverity>(i));
    EXPECT_STREQ(PgSeverityText(static_cast<TPgSeverity>(i)), words[i]);
  }
  EXPECT_EQ(PgSeverityFromText("error"), esUnknown);  // exact comparison
  EXPECT_EQ(PgSeverityFromText("FEHLER"), esUnknown);
}

TEST(PgProtocolTest, StatementNamesAndFetchTexts) {
  TPgSQLProtocol30 p;
  std::set<std::string> names;
  for (int i = 0; i < 100; i++) names.insert(p.NextStatementName());
  EXPECT_EQ(names.size(), 100u);
  std::string first = p.NextStatementName();
  EXPECT_EQ(first.rfind("ST" + std::to_string(reinterpret_cast<uintptr_t>(&p)), 0), 0u);
  EXPECT_EQ(p.GetFetchText("c1", true, 25), "FETCH ALL FROM c1");
  EXPECT_EQ(p.GetFetchText("c1", false, 25), "FETCH FORWARD 25 FROM c1");
}

TEST(PgProtocolTest, WithoutALinkNothingClaimsToWork) {
  TPgSQLProtocol30 p30;
  TPgSQLProtocol20 p20;
  for (TPgSQLProtocol* p : {static_cast<TPgSQLProtocol*>(&p30), static_cast<TPgSQLProtocol*>(&p20)}) {
    EXPECT_TRUE(p->IsBroken());
    EXPECT_THROW(p->Sync(true), EPgError);
    TPgSQLStatement st;
    EXPECT_THROW(p->SendQuery(&st, "SELECT 1", true), EPgError);
    EXPECT_THROW(p->SetTimeout(5), EAssertionFailed);
    p->Terminate();  // never raises
    EXPECT_THROW(p->ExecutePortal(&st), EAssertionFailed);
  }
}

}  // namespace
