// The engine's pieces that need no server: version texts, encoding names,
// the error class, statement names and fetch texts.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "postgres/PgSQLProtocol.h"

namespace {

// VersionWord cuts out the word between the first separator and the second, where a comma ends it
// as well as a space: "PostgreSQL 8.4.22,x" gives "8.4.22". ParseVersion then reads two numbers
// from that word. In these cases the second number counts as the minor version only below 10, so
// "9.6.24" gives 9 and 6 but "16.2" gives 16 and 0.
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
    // Starting at -1 shows that ParseVersion sets both numbers even for an empty word, which must
    // give 0 and 0.
    int32_t major = -1, minor = -1;
    TPgSQLProtocol::ParseVersion(c.Word, major, minor);
    EXPECT_EQ(major, c.Major);
    EXPECT_EQ(minor, c.Minor);
  }
}

// The lookup ignores case, and a name without a code page gives 0 instead of raising, so callers
// have to check for 0.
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
  // The numeric code exists only when the five characters are all digits: "08001" becomes 8001,
  // while "42P01" below gives 0. GetCode keeps the leading zero.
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
  // The order must match TPgSeverity from 0 up, because the loop casts the index to the enum. A
  // value inserted in the enum shifts every word after it.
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
  // A set drops duplicates, so 100 entries mean that no name came twice.
  EXPECT_EQ(names.size(), 100u);
  std::string first = p.NextStatementName();
  // rfind with position 0 tests for a prefix. The engine's own address is part of the name, which
  // keeps the names of two live engines apart.
  EXPECT_EQ(first.rfind("ST" + std::to_string(reinterpret_cast<uintptr_t>(&p)), 0), 0u);
  // With the all flag set, the row count of 25 is ignored.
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
    if (p == &p30) {
      EXPECT_THROW(p->ExecutePortal(&st), EPgError);
      EXPECT_THROW(p->PrepareStatement(&st, "SELECT 1", 2, {}), EPgError);
      // A failed prepare must not leave a name behind, or the statement would look prepared.
      EXPECT_TRUE(st.Name.empty());
    } else {
      // Protocol 2.0 has no extended query protocol.
      for (auto call : {+[](TPgSQLProtocol* q, TPgSQLStatement* s) { q->ExecutePortal(s); },
                        +[](TPgSQLProtocol* q, TPgSQLStatement* s) { q->PrepareStatement(s, "SELECT 1", 2, {}); },
                        +[](TPgSQLProtocol* q, TPgSQLStatement* s) { q->BindParams(s, TPgParamCallback()); },
                        +[](TPgSQLProtocol* q, TPgSQLStatement* s) { q->ExecuteUnprepared(s, {}, true); }}) {
        // The unary plus turns each lambda into a plain function pointer, giving the four one
        // common type for the list. The try block is here because the message is checked as well
        // as the class.
        try {
          call(p, &st);
          ADD_FAILURE();
        } catch (const EAssertionFailed& e) {
          EXPECT_EQ(e.GetMessage().rfind("Supported in 3.0 protocol only (", 0), 0u) << e.GetMessage();
        }
      }
    }
    EXPECT_THROW(p->BeginCopyData(), EPgError);
  }
}

// The 3.0 message writers, byte for byte.
TEST(PgProtocolTest, AnInvalidTlsModeIsRefusedByName) {
  TPgSQLProtocol30 p;
  try {
    // 9 lies outside the enum's named modes, so the cast gets it past the compiler and the check
    // has to happen at run time.
    p.SetTransportOptions(static_cast<TSSLMode>(9), nullptr, nullptr, nullptr, nullptr);
    ADD_FAILURE();
  } catch (const EPgError& e) {
    EXPECT_NE(e.GetMessage().find("SSLMode"), std::string::npos) << e.GetMessage();
  }
  EXPECT_NO_THROW(p.SetTransportOptions(smVerifyFull, nullptr, nullptr, nullptr, nullptr));
}

TEST(PgProtocolTest, ExtendedQueryMessages) {
  TPgSQLProtocol30 p;
  TPgSQLNet* net = p.GetNet();
  // Messages collect in the write buffer without a link. Taking them also empties the buffer, so
  // each check sees only its own bytes; the explicit size keeps the zero bytes.
  auto taken = [&]() {
    std::string s(reinterpret_cast<const char*>(net->GetWriteBuffer()), static_cast<size_t>(net->GetWriteBufferSize()));
    net->ClearWriteBuffer();
    return s;
  };
  auto descs = [](std::initializer_list<int16_t> formats) {
    TPgSQLItemDescs d;
    for (int16_t f : formats) {
      d.emplace_back();
      d.back().Format = f;
    }
    return d;
  };
  // Expected bytes are an Int16 count followed by Int16 codes. No columns or all binary shrink to
  // one code 1 that holds for all; "mixed" writes count 3 and then 1, 0, 1. All text is written
  // out in full.
  struct TCase {
    const char* Name;
    TPgSQLItemDescs Descs;
    std::string Bytes;
  } cases[] = {
      {"none", descs({}), std::string("\0\1\0\1", 4)},
      {"all binary", descs({1, 1, 1}), std::string("\0\1\0\1", 4)},
      {"mixed", descs({1, 0, 1}), std::string("\0\3\0\1\0\0\0\1", 8)},
      {"all text", descs({0, 0}), std::string("\0\2\0\0\0\0", 6)},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    p.WriteFormatCodes(c.Descs);
    EXPECT_EQ(taken(), c.Bytes);
  }
  p.WriteExecute("PORTALx", 25);
  // The length 0x10 counts itself but not the type byte: 4 + 8 for the name with its zero + 4 for
  // the row count 25 (0x19) = 16, so 17 bytes in all.
  EXPECT_EQ(taken(), std::string("E\0\0\0\x10PORTALx\0\0\0\0\x19", 17));
  p.WriteDescribeStatement("s");
  EXPECT_EQ(taken(), std::string("D\0\0\0\7Ss\0", 8));
  // 40000 parameter types: the count is unsigned on the wire.
  std::vector<uint32_t> types(40000, 23);
  p.WriteParse("", "q", types);
  std::string parse = taken();
  ASSERT_EQ(parse.size(), 1u + 4 + 1 + 2 + 2 + 4 * 40000);
  // The count follows the type byte, the length, the empty name's zero and "q" with its zero: 1 +
  // 4 + 1 + 2 = offset 8. 40000 is 0x9C40, which a signed Int16 could not hold.
  EXPECT_EQ(static_cast<uint8_t>(parse[8]), 0x9C);
  EXPECT_EQ(static_cast<uint8_t>(parse[9]), 0x40);
  types.resize(65535, 23);
  p.WriteParse("", "q", types);
  std::string most = taken();
  EXPECT_EQ(static_cast<uint8_t>(most[8]), 0xFF);
  EXPECT_EQ(static_cast<uint8_t>(most[9]), 0xFF);
  // 65536 types no longer fit the two-byte count; the writer raises and leaves no part of the
  // message in the buffer.
  types.push_back(23);
  EXPECT_THROW(p.WriteParse("", "q", types), EPgError);
  EXPECT_EQ(net->GetWriteBufferSize(), 0);
  // An empty name is the protocol's unnamed portal; the second argument decides whether the portal
  // gets a name.
  EXPECT_EQ(TPgSQLProtocol30::GetPortalName("x", 4), "");
  EXPECT_EQ(TPgSQLProtocol30::GetPortalName("x", 6), "");
  EXPECT_EQ(TPgSQLProtocol30::GetPortalName("x", 2), "PORTALx");
  EXPECT_EQ(TPgSQLProtocol30::GetStatementName("x"), "PRSTMTx");
  // A Bind whose callback raises leaves nothing behind, also not the
  // messages written before it.
  p.WriteClosePortal("p");
  TPgSQLItemDescs params = descs({0});
  struct TBad {
    static void On(void*, TPgSQLNet* n, int32_t, TPgSQLItemDesc*) {
      // Writing before the throw leaves a half-built Bind in the buffer at the moment of failure.
      n->WriteInt32(3);
      throw Exception("bad value");
    }
  };
  EXPECT_THROW(p.WriteBind("p", "s", TPgParamCallback{nullptr, &TBad::On}, 1, params, descs({})), Exception);
  EXPECT_EQ(net->GetWriteBufferSize(), 0);
  // Were a length still open, the next message would be written inside the abandoned one.
  EXPECT_EQ(net->GetLengthDepth(), 0);
}

}  // namespace
