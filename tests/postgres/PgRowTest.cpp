// Composite rows against the real server: row literals read and printed as
// the server prints them, attributes by name and path, values read from
// result columns in text and in binary form, and values that disagree with
// their type refused.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "pgvalues/PgDataTypes.h"
#include "pgvalues/PgObjects.h"
#include "postgres/PgClasses.h"
#include "postgres/PgError.h"
#include "postgres/PgSQLNet.h"
#include "PgTestConnection.h"
#include "support/TestServers.h"

using lxtest::TTestServers;

void EnsureCatalogFixture(TPgSQLConnection& c);

namespace {

std::unique_ptr<TPgSQLConnection> Open(const TTestServers& s) {
  auto c = NewAdminConnection(s);
  c->SetProp(prRowsAsObjects, true);
  c->Connect("");
  EnsureCatalogFixture(*c);
  return c;
}

TPgRowType* RowType(TPgSQLConnection& c, const std::string& name) {
  TPgType* t = c.GetTypes().GetRowTypeByName(name);
  EXPECT_NE(t, nullptr) << name;
  return dynamic_cast<TPgRowType*>(t);
}

// Releases a row at the end of scope.
struct TRowHolder {
  explicit TRowHolder(TPgRowType* type) : Row(new TPgRow(type)) {}
  // A row of the type holding the row literal text.
  TRowHolder(TPgRowType* type, const std::string& text) : TRowHolder(type) { Row->SetAsString(text); }
  ~TRowHolder() { Row->Release(); }
  TRowHolder(const TRowHolder&) = delete;
  TRowHolder& operator=(const TRowHolder&) = delete;
  TPgRow* operator->() const { return Row; }
  TPgRow* Row;
};

// The texts of the first column's rows as composite objects; simple
// execution gives the text form, bound execution the binary form.
std::vector<std::string> ReadRows(TPgSQLConnection& c, const std::string& sql, bool binary) {
  std::unique_ptr<TLxRecordSet> base = c.NewRecordSet();
  std::unique_ptr<TPgSQLRecordSet> rs(static_cast<TPgSQLRecordSet*>(base.release()));
  rs->SetConnection(&c);
  rs->SetSQL(sql);
  rs->SetProp(prSimpleQueryMode, !binary);
  rs->Open();
  TFieldDesc* f = rs->GetFields().GetItems(0);
  EXPECT_EQ(f->GetDataType(), dtObject) << sql;
  std::vector<std::string> out;
  void* rec = nullptr;
  rs->AllocRecBuf(rec);
  rs->SetToBegin();
  for (;;) {
    rs->GetNextRecord(rec);
    if (rs->GetEOF()) break;
    auto* row = dynamic_cast<TPgRow*>(rs->GetFieldObject(f, rec));
    if (!row) {
      ADD_FAILURE() << "no row object: " << sql;
      break;
    }
    out.push_back(rs->GetNull(f, rec) ? "NULL" : row->GetAsString());
  }
  rs->FreeRecBuf(rec);
  rs->Close();
  return out;
}

std::string Literal(const std::string& text) { return PgSafeLiteral(text); }

}  // namespace

// Row literals as the server prints them, for the characters that need
// quoting; each literal read back by the server gives the same row.
TEST(PgRowTest, LiteralsMatchTheServersRowText) {
  LX_SERVERS(s);
  auto c = Open(s);
  TPgRowType* trio = RowType(*c, "lxmd_a.trio");
  ASSERT_NE(trio, nullptr);
  struct Case {
    const char* Name;
    const char* Row;  // the ROW(...) arguments
  };
  const Case cases[] = {
      {"plain", "1, 'abc', 'x'"},
      {"double quotes", "2, 'say \"hi\"', '\"'"},
      {"backslashes", "3, E'a\\\\b', E'\\\\'"},
      {"apostrophes", "4, 'it''s', ''''"},
      {"empty strings", "5, '', ''"},
      {"nulls", "NULL, NULL, NULL"},
      {"blanks and separators", "6, ' lead', 'a,b'"},
      {"parentheses", "7, '(x)', ')'"},
      {"line breaks and tabs", "8, E'a\\nb', E'\\t'"},
      {"non-ASCII", "-9, 'Grüße', 'ÆØÅ'"},
  };
  for (const Case& k : cases) {
    const std::string expr = std::string("ROW(") + k.Row + ")::lxmd_a.trio";
    const std::string server = c->QueryValue("SELECT " + expr + "::text");
    TRowHolder row(trio);
    row->SetAsString(server);
    EXPECT_EQ(row->GetAsString(), server) << k.Name;
    EXPECT_EQ(c->QueryValue("SELECT (" + Literal(row->GetAsString()) + "::lxmd_a.trio IS NOT DISTINCT FROM " + expr +
                            ")::text"),
              "true")
        << k.Name;
    for (bool binary : {false, true})
      EXPECT_EQ(ReadRows(*c, "SELECT " + expr, binary), std::vector<std::string>{server})
          << k.Name << (binary ? " binary" : " text");
  }
}

// The literal's syntax: empty items are null, a quoted empty item the empty
// string, a backslash takes the next character, only double quotes quote.
TEST(PgRowTest, ReadingRowLiterals) {
  LX_SERVERS(s);
  auto c = Open(s);
  TPgRowType* trio = RowType(*c, "lxmd_a.trio");
  ASSERT_NE(trio, nullptr);
  struct Case {
    const char* Text;
    const char* A;  // "NULL" for null
    const char* B;
    const char* C;
  };
  const Case cases[] = {
      {"(1,,\"\")", "1", "NULL", ""},
      {" (2,a\\,b,\"x\"\"y\") ", "2", "a,b", "x\"y"},
      {"(3,\"q\\\\\")", "3", "q\\", "NULL"},
      {"(4,'x',y)", "4", "'x'", "y"},
      {"(,\" a b \",)", "NULL", " a b ", "NULL"},
  };
  for (const Case& k : cases) {
    TRowHolder row(trio);
    EXPECT_TRUE(row->GetIsNull());
    row->SetAsString(k.Text);
    const char* names[] = {"a", "b", "c"};
    const char* want[] = {k.A, k.B, k.C};
    for (int i = 0; i < 3; ++i) {
      Variant v;
      row->GetAttrAsVariant(names[i], false, v);
      EXPECT_EQ(VarIsNull(v) ? std::string("NULL") : v.AsString(), want[i]) << k.Text << " " << names[i];
    }
  }
  const char* invalid[] = {"(1,2,3,4)", "(1,2) x", "1,2", "(1", "(1,\"ab", "(1,ab\\", ""};
  for (const char* text : invalid) {
    TRowHolder row(trio);
    try {
      row->SetAsString(text);
      ADD_FAILURE() << text;
    } catch (const EConvertError& e) {
      EXPECT_STREQ(e.what(), "Invalid ROW string") << text;
    }
  }
  // A literal read into a row that holds values replaces every attribute,
  // text ones included.
  {
    TRowHolder reused(trio);
    for (const Case& k : cases) {
      reused->SetAsString(k.Text);
      const char* names[] = {"a", "b", "c"};
      const char* want[] = {k.A, k.B, k.C};
      for (int i = 0; i < 3; ++i) {
        Variant v;
        reused->GetAttrAsVariant(names[i], false, v);
        EXPECT_EQ(VarIsNull(v) ? std::string("NULL") : v.AsString(), want[i]) << "reused " << k.Text << " " << names[i];
      }
    }
  }
  // A value of the server has every attribute.
  TRowHolder row(trio);
  EXPECT_THROW(row->SetAsString("(1)", true), EConvertError);
  row->SetAsString("(1)");
  EXPECT_EQ(row->GetAsString(), "(1,,)");
}

TEST(PgRowTest, AttributesByNameAndPathAndCopies) {
  LX_SERVERS(s);
  auto c = Open(s);
  TPgRowType* lit = RowType(*c, "lxmd_a.lit");
  TPgRowType* trio = RowType(*c, "lxmd_a.trio");
  ASSERT_NE(lit, nullptr);
  ASSERT_NE(trio, nullptr);
  TRowHolder row(lit);
  EXPECT_TRUE(row->GetIsNull());
  row->SetAttrAsVariant("nested.a", Variant(int32_t(7)));
  EXPECT_FALSE(row->GetIsNull());
  row->SetAttrAsVariant("NESTED.B", Variant(std::string("x y")));
  row->SetAttrAsVariant("n", Variant(std::string("123.4500")));
  row->SetAttrAsVariant("t", Variant(std::string("say \"hi\"")));
  EXPECT_EQ(row->GetAsString(), "(\"say \"\"hi\"\"\",123.4500,,,\"(7,\"\"x y\"\")\",)");
  Variant v;
  row->GetAttrAsVariant("nested.a", false, v);
  EXPECT_EQ(v.AsInteger(), 7);
  row->GetAttrAsVariant("n", true, v);
  auto* numeric = dynamic_cast<TPgNumeric*>(VariantToSharedObject(v));
  ASSERT_NE(numeric, nullptr);
  EXPECT_EQ(numeric->GetAsString(), "123.4500");
  for (const char* bad : {"nothing", "t.x", "nested.c", "nested[1]"}) {
    try {
      row->GetAttrIsNull(bad);
      ADD_FAILURE() << bad;
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Attribute ") + bad + " not found");
    }
  }
  row->SetAttrIsNull("nested.a", true);
  EXPECT_TRUE(row->GetAttrIsNull("nested.a"));

  TRowHolder copy(lit);
  copy->Assign(row.Row);
  EXPECT_EQ(copy->GetAsString(), row->GetAsString());
  row->SetAttrAsVariant("t", Variant(std::string("changed")));
  EXPECT_NE(copy->GetAsString(), row->GetAsString());
  TRowHolder other(trio);
  EXPECT_ANY_THROW(other->Assign(row.Row));

  TPgRow noType;
  EXPECT_EQ(noType.GetAsString(), "");
  EXPECT_THROW(noType.SetAsString("(1)"), Exception);
}

// Numeric, timestamptz and refcursor attributes, nested rows and arrays of
// rows: the text printed is read by the server as the same value, and the
// binary and text forms of a result give the same attributes.
TEST(PgRowTest, OwnTextFormsNestedRowsAndArrays) {
  LX_SERVERS(s);
  auto c = Open(s);
  TPgRowType* lit = RowType(*c, "lxmd_a.lit");
  ASSERT_NE(lit, nullptr);
  const char* const rows[] = {
      "ROW('t', 123.4500, '2024-02-29 13:14:15.123456+02', 'my cursor', ROW(1, 'a \"b\"'), "
      "ARRAY[ROW(2, 'x,y'), ROW(NULL, '')]::lxmd_a.inner[])::lxmd_a.lit",
      "ROW(NULL, -0.000001, '-infinity', NULL, ROW(NULL, NULL), '{}')::lxmd_a.lit",
      "ROW(E'back\\\\slash', 'NaN', '1999-12-31 23:59:59+00', '', NULL, NULL)::lxmd_a.lit",
  };
  for (const char* expr : rows) {
    std::vector<std::string> text = ReadRows(*c, std::string("SELECT ") + expr, false);
    std::vector<std::string> binary = ReadRows(*c, std::string("SELECT ") + expr, true);
    ASSERT_EQ(text.size(), 1u) << expr;
    EXPECT_EQ(binary, text) << expr;
    // refcursor has no equality: the server's texts of both are compared.
    EXPECT_EQ(c->QueryValue("SELECT (" + Literal(text[0]) + "::lxmd_a.lit)::text"),
              c->QueryValue(std::string("SELECT (") + expr + ")::text"))
        << expr << " printed as " << text[0];
  }
  // Every attribute of addr reads from the binary form: both forms give the
  // same attributes, and the server reads the text back as its own.
  const char* const addrs[] = {
      "ROW('Zürich', 'CH-8000', 42, 1234567.89, '2001-02-03 04:05:06.5+01', true, ROW(-1, 'x\\y'))::lxmd_a.addr",
      "ROW('', NULL, NULL, 'NaN', 'infinity', false, NULL)::lxmd_a.addr",
  };
  for (const char* expr : addrs) {
    std::vector<std::string> text = ReadRows(*c, std::string("SELECT ") + expr, false);
    ASSERT_EQ(text.size(), 1u) << expr;
    EXPECT_EQ(ReadRows(*c, std::string("SELECT ") + expr, true), text) << expr;
    EXPECT_EQ(c->QueryValue("SELECT (" + Literal(text[0]) + "::lxmd_a.addr IS NOT DISTINCT FROM " + expr + ")::text"),
              "true")
        << expr << " printed as " << text[0];
  }
  // Rows of a table, null ones among them.
  EXPECT_EQ(ReadRows(*c,
                     "SELECT x FROM (VALUES (ROW(1,'a')::lxmd_a.inner), (NULL), "
                     "(ROW(NULL,NULL)::lxmd_a.inner)) v(x)",
                     true),
            (std::vector<std::string>{"(1,a)", "NULL", "(,)"}));
}

// A binary composite value must match its description: attribute count and
// attribute types.
TEST(PgRowTest, MismatchedCompositeValuesAreRefused) {
  LX_SERVERS(s);
  auto c = Open(s);
  TPgRowType* inner = RowType(*c, "lxmd_a.inner");
  ASSERT_NE(inner, nullptr);
  auto be32 = [](std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
  };
  auto value = [&](int32_t count, uint32_t oid1, uint32_t oid2) {
    std::vector<uint8_t> out;
    be32(out, static_cast<uint32_t>(count));
    if (count >= 1) {
      be32(out, oid1);
      be32(out, 4);
      be32(out, 42);
    }
    if (count >= 2) {
      be32(out, oid2);
      be32(out, 2);
      out.push_back('h');
      out.push_back('i');
    }
    return out;
  };
  TPgConvertSettings settings = PgConvertSettingsOf(*c);
  {
    TRowHolder row(inner);
    std::vector<uint8_t> good = value(2, 23, 25);
    row->SetAsBinary(good.data(), static_cast<int32_t>(good.size()), settings);
    EXPECT_EQ(row->GetAsString(), "(42,hi)");
  }
  struct Case {
    const char* Name;
    std::vector<uint8_t> Bytes;
  };
  std::vector<uint8_t> cut = value(2, 23, 25);
  cut.resize(cut.size() - 1);
  std::vector<uint8_t> huge = value(1, 23, 25);
  huge[8] = 0x7F;  // the first attribute's length
  const Case cases[] = {
      {"one attribute too few", value(1, 23, 25)},
      {"an attribute too many", value(3, 23, 25)},
      {"another type", value(2, 20, 25)},
      {"cut short", cut},
      {"length beyond the value", huge},
  };
  for (const Case& k : cases) {
    TRowHolder row(inner);
    EXPECT_THROW(row->SetAsBinary(k.Bytes.data(), static_cast<int32_t>(k.Bytes.size()), settings), EConvertError)
        << k.Name;
  }
}

// ---- rows as command parameters ------------------------------------------------------------

namespace {

// How a row parameter reaches the server.
enum class TRowForm {
  Binary,   // bound, in the binary form of the composite type
  Text,     // bound, in text form: the session reads rows as strings
  Literal,  // written into the statement text
};

const char* FormName(TRowForm form) {
  switch (form) {
    case TRowForm::Binary: return "binary";
    case TRowForm::Text: return "text";
    default: return "literal";
  }
}

// A connection whose session fits the form.
std::unique_ptr<TPgSQLConnection> OpenFor(const TTestServers& s, TRowForm form) {
  auto c = Open(s);
  if (form == TRowForm::Text) c->SetProp(prRowsAsObjects, false);
  return c;
}

void SetRowParam(TLxCommand& cmd, const std::string& name, TPgRow* row) {
  TParamDesc* p = cmd.GetParams().FindParam(name);
  ASSERT_NE(p, nullptr) << name;
  p->SetDataType(dtObject);
  p->SetObject(row);
  p->SetNull(false);
}

// The first column of the first row of sql run with the row as :r, as text.
std::string QueryWithRow(TPgSQLConnection& c, const std::string& sql, TPgRow* row, TRowForm form) {
  std::unique_ptr<TLxRecordSet> base = c.NewRecordSet();
  std::unique_ptr<TPgSQLRecordSet> rs(static_cast<TPgSQLRecordSet*>(base.release()));
  rs->SetConnection(&c);
  rs->SetSQL(sql);
  rs->SetProp(prSimpleQueryMode, form == TRowForm::Literal);
  SetRowParam(*rs->GetCommand(), "r", row);
  rs->Open();
  Variant unprepared;
  rs->GetCommand()->GetProp(prUnprepared, unprepared);
  EXPECT_EQ(unprepared.AsBoolean(), form == TRowForm::Literal) << sql;
  TFieldDesc* f = rs->GetFields().GetItems(0);
  void* rec = nullptr;
  rs->AllocRecBuf(rec);
  rs->SetToBegin();
  rs->GetNextRecord(rec);
  std::string out = "<no row>";
  if (!rs->GetEOF()) {
    Variant v;
    rs->GetFieldAsVariant(f, rec, v);
    out = VarIsEmptyOrNull(v) ? "NULL" : v.AsString();
  }
  rs->FreeRecBuf(rec);
  rs->Close();
  return out;
}

void ExecWithRow(TPgSQLConnection& c, const std::string& sql, TPgRow* row, TRowForm form) {
  std::unique_ptr<TLxCommand> cmd = c.NewCommand();
  cmd->SetConnection(&c);
  cmd->SetSQL(sql);
  cmd->SetProp(prSimpleQueryMode, form == TRowForm::Literal);
  SetRowParam(*cmd, "r", row);
  cmd->Execute();
}

struct TRowCase {
  const char* Name;
  const char* Type;
  const char* Row;  // the ROW(...) arguments
};

// The case's row as an expression of its type.
std::string RowExpr(const TRowCase& k) { return std::string("ROW(") + k.Row + ")::" + k.Type; }

// Values with every character that the literal quotes, nulls, nested rows
// and attributes with their own text forms.
const TRowCase RowCases[] = {
    {"plain", "lxmd_a.trio", "1, 'abc', 'x'"},
    {"double quotes", "lxmd_a.trio", "2, 'say \"hi\"', '\"'"},
    {"backslashes", "lxmd_a.trio", "3, E'a\\\\b', E'\\\\'"},
    {"apostrophes", "lxmd_a.trio", "4, 'it''s', ''''"},
    {"empty strings", "lxmd_a.trio", "5, '', ''"},
    {"nulls", "lxmd_a.trio", "NULL, NULL, NULL"},
    {"some nulls", "lxmd_a.trio", "NULL, 'b', NULL"},
    {"blanks and separators", "lxmd_a.trio", "6, ' lead', 'a,b'"},
    {"parentheses", "lxmd_a.trio", "7, '(x)', ')'"},
    {"line breaks and tabs", "lxmd_a.trio", "8, E'a\\nb', E'\\t'"},
    {"non-ASCII", "lxmd_a.trio", "-9, 'Grüße', 'ÆØÅ'"},
    {"numeric, timestamptz and a nested row", "lxmd_a.addr",
     "'Zürich', 'CH-8000', 42, 1234567.89, '2001-02-03 04:05:06.5+01', true, ROW(-1, 'x\\y \"q\" ''a''')"},
    {"infinities and NaN", "lxmd_a.addr", "'', NULL, NULL, 'NaN', 'infinity', false, NULL"},
    {"a nested row of nulls", "lxmd_a.addr", "'a', 'b', 0, -0.01, '-infinity', NULL, ROW(NULL, NULL)"},
    {"refcursor and an array of rows (text form only)", "lxmd_a.lit",
     "'t', 123.4500, '2024-02-29 13:14:15.123456+02', 'my cursor', ROW(1, 'a \"b\"'), "
     "ARRAY[ROW(2, 'x,y'), ROW(NULL, '')]::lxmd_a.inner[]"},
};

}  // namespace

// A row parameter written in binary form, in text form and as a literal is
// the server's own value: equal to ROW(...)::type, printed as the server
// prints that.
TEST(PgRowTest, RowParametersAreTheServersRows) {
  LX_SERVERS(s);
  for (TRowForm form : {TRowForm::Binary, TRowForm::Text, TRowForm::Literal}) {
    auto c = OpenFor(s, form);
    for (const TRowCase& k : RowCases) {
      SCOPED_TRACE(std::string(k.Name) + ", " + FormName(form));
      TPgRowType* type = RowType(*c, k.Type);
      ASSERT_NE(type, nullptr);
      const std::string expr = RowExpr(k);
      const std::string server = c->QueryValue("SELECT (" + expr + ")::text");
      TRowHolder row(type, server);
      EXPECT_EQ(QueryWithRow(*c, std::string("SELECT (CAST(:r AS ") + k.Type + ")::text)", row.Row, form), server);
      // refcursor has no equality operator: its rows are compared as texts.
      if (std::string(k.Type) != "lxmd_a.lit") {
        EXPECT_EQ(QueryWithRow(*c, std::string("SELECT (CAST(:r AS ") + k.Type + ") IS NOT DISTINCT FROM " + expr +
                                       ")::text",
                               row.Row, form),
                  "true");
      }
    }
  }
}

// The binary form written is the server's own, byte for byte.
TEST(PgRowTest, BinaryRowParametersAreTheServersBytes) {
  LX_SERVERS(s);
  auto c = Open(s);
  const TPgConvertSettings settings = PgConvertSettingsOf(*c);
  // The bytes of a value after its length word, in hexadecimal.
  auto written = [&](const Variant& v, TPgRowType* type) {
    TPgSQLNet net;
    TPgBinaryConverter::ValueToBuffer(v, &net, true, settings, dtObject, dtObject, type);
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (int32_t i = 4; i < net.GetWriteBufferSize(); ++i) {
      hex += digits[net.GetWriteBuffer()[i] >> 4];
      hex += digits[net.GetWriteBuffer()[i] & 15];
    }
    return hex;
  };
  for (const TRowCase& k : RowCases) {
    SCOPED_TRACE(k.Name);
    TPgRowType* type = RowType(*c, k.Type);
    ASSERT_NE(type, nullptr);
    const std::string expr = RowExpr(k);
    const std::string text = c->QueryValue("SELECT (" + expr + ")::text");
    TRowHolder row(type, text);
    Variant v;
    SharedObjectToVariant(row.Row, v);
    if (std::string(k.Type) == "lxmd_a.lit") {
      // An array attribute has no binary writer here: refused, not guessed.
      try {
        written(v, type);
        ADD_FAILURE() << "written in binary form";
      } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Composite type lxmd_a.lit can't be written in binary form");
      }
      continue;
    }
    const std::string server = c->QueryValue("SELECT encode(record_send(" + expr + "), 'hex')");
    EXPECT_EQ(written(v, type), server);
    // A row literal for a parameter of the type: the same row.
    EXPECT_EQ(written(Variant(text), type), server);
  }
  // A null row is the null value; an attribute-less literal is no row.
  TPgRowType* trio = RowType(*c, "lxmd_a.trio");
  ASSERT_NE(trio, nullptr);
  TPgSQLNet net;
  TPgBinaryConverter::ValueToBuffer(VarNull(), &net, true, settings, dtObject, dtObject, trio);
  ASSERT_EQ(net.GetWriteBufferSize(), 4);
  EXPECT_EQ(std::memcmp(net.GetWriteBuffer(), "\xFF\xFF\xFF\xFF", 4), 0);
  EXPECT_THROW(written(Variant(std::string("1,2,3")), trio), EConvertError);
  EXPECT_THROW(written(Variant(int32_t(1)), trio), Exception);
}

// A row parameter inserted into a composite column reads back equal, in
// either form of the result.
TEST(PgRowTest, InsertedRowParametersReadBackEqual) {
  LX_SERVERS(s);
  for (TRowForm form : {TRowForm::Binary, TRowForm::Text, TRowForm::Literal}) {
    auto c = OpenFor(s, form);
    c->ExecuteInternal("CREATE TEMP TABLE row_param (trio lxmd_a.trio, addr lxmd_a.addr, lit lxmd_a.lit)");
    for (const TRowCase& k : RowCases) {
      SCOPED_TRACE(std::string(k.Name) + ", " + FormName(form));
      const std::string column = std::string(k.Type).substr(std::string("lxmd_a.").size());
      TPgRowType* type = RowType(*c, k.Type);
      ASSERT_NE(type, nullptr);
      const std::string expr = RowExpr(k);
      const std::string server = c->QueryValue("SELECT (" + expr + ")::text");
      TRowHolder row(type, server);
      c->ExecuteInternal("TRUNCATE row_param");
      ExecWithRow(*c, "INSERT INTO row_param (" + column + ") VALUES (:r)", row.Row, form);
      EXPECT_EQ(c->QueryValue("SELECT (" + column + ")::text FROM row_param"), server);
      c->SetProp(prRowsAsObjects, true);
      for (bool binary : {false, true})
        EXPECT_EQ(ReadRows(*c, "SELECT " + column + " FROM row_param", binary), std::vector<std::string>{server})
            << (binary ? "read in binary" : "read as text");
      if (form == TRowForm::Text) c->SetProp(prRowsAsObjects, false);
    }
  }
}

// The type of a composite parameter goes with Parse when parameter types are
// sent: the row's own type.
TEST(PgRowTest, RowParameterTypesSentWithParse) {
  LX_SERVERS(s);
  auto c = Open(s);
  TPgRowType* trio = RowType(*c, "lxmd_a.trio");
  ASSERT_NE(trio, nullptr);
  TRowHolder row(trio);
  row->SetAsString("(1,\"a \"\"b\"\"\",)");
  std::unique_ptr<TLxRecordSet> base = c->NewRecordSet();
  std::unique_ptr<TPgSQLRecordSet> rs(static_cast<TPgSQLRecordSet*>(base.release()));
  rs->SetConnection(c.get());
  rs->SetSQL("SELECT pg_typeof(:r)::text, (:r).b");
  rs->SetProp(prSimpleQueryMode, false);
  rs->GetCommand()->SetProp(prParamTypesInParse, true);
  SetRowParam(*rs->GetCommand(), "r", row.Row);
  rs->Open();
  void* rec = nullptr;
  rs->AllocRecBuf(rec);
  rs->SetToBegin();
  rs->GetNextRecord(rec);
  ASSERT_FALSE(rs->GetEOF());
  Variant type, b;
  rs->GetFieldAsVariant(rs->GetFields().GetItems(0), rec, type);
  rs->GetFieldAsVariant(rs->GetFields().GetItems(1), rec, b);
  EXPECT_EQ(type.AsString(), "lxmd_a.trio");
  EXPECT_EQ(b.AsString(), "a \"b\"");
  rs->FreeRecBuf(rec);
  rs->Close();
}

// A row of another type than the parameter's is refused before anything is
// sent; where only the server knows the parameter's type, the server
// refuses it.
TEST(PgRowTest, RowParametersOfAnotherTypeAreRefused) {
  LX_SERVERS(s);
  for (TRowForm form : {TRowForm::Binary, TRowForm::Text, TRowForm::Literal}) {
    SCOPED_TRACE(FormName(form));
    auto c = OpenFor(s, form);
    TPgRowType* trio = RowType(*c, "lxmd_a.trio");
    ASSERT_NE(trio, nullptr);
    TRowHolder row(trio);
    row->SetAsString("(1,a,b)");
    try {
      QueryWithRow(*c, "SELECT (CAST(:r AS lxmd_a.inner))::text", row.Row, form);
      ADD_FAILURE() << "a trio row passed as an inner row";
    } catch (const EPgError& e) {
      EXPECT_NE(form, TRowForm::Binary) << e.what();
      EXPECT_NE(std::string(e.what()).find("malformed record literal"), std::string::npos) << e.what();
    } catch (const Exception& e) {
      EXPECT_EQ(form, TRowForm::Binary) << e.what();
      EXPECT_STREQ(e.what(), "Cannot convert type");
    }
    // The connection goes on.
    EXPECT_EQ(c->QueryValue("SELECT 1"), "1");
    TRowHolder untyped(nullptr);
    EXPECT_THROW(QueryWithRow(*c, "SELECT (CAST(:r AS lxmd_a.trio))::text", untyped.Row, form), Exception);
    EXPECT_EQ(c->QueryValue("SELECT 2"), "2");
  }
}

// The connection makes row objects; a row type makes them usable.
TEST(PgRowTest, TheConnectionCreatesRows) {
  LX_SERVERS(s);
  auto c = Open(s);
  TDBObject* obj = c->CreateObject(dtObject);
  ASSERT_NE(obj, nullptr);
  auto* row = dynamic_cast<TPgRow*>(obj);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->GetRowType(), nullptr);
  EXPECT_TRUE(row->GetIsNull());
  EXPECT_THROW(row->SetAttrAsVariant("a", Variant(int32_t(1))), Exception);
  row->SetRowType(RowType(*c, "lxmd_a.inner"));
  row->SetAttrAsVariant("a", Variant(int32_t(5)));
  row->SetAttrAsVariant("b", Variant(std::string("five, 5")));
  EXPECT_EQ(QueryWithRow(*c, "SELECT (CAST(:r AS lxmd_a.inner))::text", row, TRowForm::Binary), "(5,\"five, 5\")");
  row->Release();
  for (uint16_t code : {uint16_t(0), uint16_t(dtBlob), uint16_t(dtPgNumeric), uint16_t(dtArray)}) {
    try {
      c->CreateObject(code);
      ADD_FAILURE() << code;
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "Invalid object type") << code;
    }
  }
}
