// Type descriptions against the real server: domains, composite types with
// their x86-64 attribute layout, enums and the PostGIS types, by OID and by
// name, through the connection's type cache.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pgvalues/PgDataTypes.h"
#include "pgvalues/PgObjects.h"
#include "postgres/PgClasses.h"
#include "PgTestConnection.h"
#include "support/TestServers.h"

using lxtest::TTestServers;

namespace {

// The fixture of PgMetaDataTest.cpp is made by whichever test runs first;
// these tests wait for it through its lock.
std::unique_ptr<TPgSQLConnection> Open(const TTestServers& s, bool objects) {
  auto c = NewAdminConnection(s);
  c->SetProp(prRowsAsObjects, objects);
  c->SetProp(prResolveDomains, objects);
  c->SetProp(prGisAsObjects, objects);
  c->Connect("");
  return c;
}

uint32_t TypeOID(TPgSQLConnection& c, const std::string& regtype) {
  return static_cast<uint32_t>(std::stoul(c.QueryValue("SELECT '" + regtype + "'::regtype::oid")));
}

}  // namespace

// Defined in PgMetaDataTest.cpp: makes the shared fixture once.
void EnsureCatalogFixture(TPgSQLConnection& c);

TEST(PgTypeDescTest, CompositeTypeLayoutOnX8664) {
  LX_SERVERS(s);
  auto c = Open(s, true);
  EnsureCatalogFixture(*c);
  const uint32_t oid = TypeOID(*c, "lxmd_a.addr");
  TPgType* t = c->GetTypes().GetRowType(oid);
  ASSERT_TRUE(t->GetDescribed());
  auto* row = dynamic_cast<TPgRowType*>(t);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->GetName(), "lxmd_a.addr");
  EXPECT_EQ(row->GetDataType(), dtObject);
  EXPECT_NE(row->GetTableOID(), 0u);
  struct Attr {
    const char* Name;
    uint16_t DataType;
    int32_t Offset;
    int32_t Size;
    uint32_t TypeOID;
  };
  // text is a memo (a blob reference), varchar(10) a string kept outside
  // the buffer (40 bytes in UTF-8: a length word and a pointer), numeric and
  // timestamptz their value objects, boolean a 16-bit flag, the nested row a
  // reference.
  const Attr expected[] = {
      {"city", dtMemo, 0, 8, 25},           {"zip", dtExtString, 8, 10, 1043},     {"n", dtInt32, 18, 4, 23},
      {"amount", dtPgNumeric, 22, 8, 1700}, {"t", dtPgTimeStampTZ, 30, 8, 1184}, {"flag", dtBoolean, 38, 2, 16},
      {"nested", dtObject, 40, 8, TypeOID(*c, "lxmd_a.inner")},
  };
  ASSERT_EQ(row->GetAttributeCount(), 7);
  for (int32_t i = 0; i < 7; ++i) {
    TPgAttribute* a = row->GetPgAttribute(i);
    const Attr& e = expected[i];
    EXPECT_EQ(a->GetName(), e.Name);
    EXPECT_EQ(a->GetDataType(), e.DataType) << e.Name;
    EXPECT_EQ(a->GetOffset(), e.Offset) << e.Name;
    EXPECT_EQ(a->GetSize(), e.Size) << e.Name;
    EXPECT_EQ(a->GetTypeOID(), e.TypeOID) << e.Name;
    EXPECT_EQ(a->GetAttributeNo(), i + 1) << e.Name;
  }
  EXPECT_EQ(row->GetSize(), 48);
  EXPECT_EQ(row->GetBufferSize(), 48 + 7);
  EXPECT_EQ(row->GetPgAttribute(1)->GetLength(), 40);
  // The nested attribute holds the nested row type.
  auto* inner = dynamic_cast<TPgRowType*>(row->GetPgAttribute(6)->GetObjectType());
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->GetAttributeCount(), 2);
  EXPECT_EQ(c->GetTypes().GetInternalType(oid), dtObject);

  // Described again: one set of attributes.
  EXPECT_TRUE(row->DescribeByOID(*c, oid));
  EXPECT_EQ(row->GetAttributeCount(), 7);
  EXPECT_EQ(row->GetBufferSize(), 55);
  // The cache answers the same object without asking again.
  EXPECT_EQ(c->GetTypes().GetRowType(oid), t);
}

TEST(PgTypeDescTest, TypesByNameAreSplitQuoteAware) {
  LX_SERVERS(s);
  auto c = Open(s, true);
  EnsureCatalogFixture(*c);
  c->SetSchema("lxmd_a");
  struct Case {
    const char* Name;
    const char* Described;  // "" when not found
  };
  const Case cases[] = {
      {"lxmd_a.addr", "lxmd_a.addr"},
      {"LXMD_A.ADDR", "lxmd_a.addr"},
      {"\"lxmd_a\".\"addr\"", "lxmd_a.addr"},
      {"addr", "lxmd_a.addr"},
      {"\"lxmd.dot\".\"Mixed\"", "\"lxmd.dot\".\"Mixed\""},
      {"\"lxmd.dot\".Mixed", ""},
      {"lxmd.dot.Mixed", ""},
      {"\"lxmd_a\".\"ADDR\"", ""},
      {"lxmd_a.nothing", ""},
  };
  for (const Case& k : cases) {
    TPgType* t = c->GetTypes().GetRowTypeByName(k.Name);
    if (*k.Described == 0) {
      EXPECT_EQ(t, nullptr) << k.Name;
      continue;
    }
    ASSERT_NE(t, nullptr) << k.Name;
    EXPECT_EQ(t->GetName(), k.Described) << k.Name;
    EXPECT_EQ(c->GetTypes().GetRowTypeByName(k.Name), t) << k.Name;
  }
  std::string schema, name;
  TPgType::SplitTypeName("\"a.b\".\"c\"", schema, name);
  EXPECT_EQ(schema, "a.b");
  EXPECT_EQ(name, "c");
  TPgType::SplitTypeName("a.b.c", schema, name);
  EXPECT_EQ(schema, "a");
  EXPECT_EQ(name, "b.c");
}

TEST(PgTypeDescTest, DomainsEnumsAndUnknownTypes) {
  LX_SERVERS(s);
  auto c = Open(s, true);
  EnsureCatalogFixture(*c);
  const uint32_t posint = TypeOID(*c, "lxmd_a.posint");
  TPgType* d = c->GetTypes().GetDomainType(posint);
  ASSERT_TRUE(d->GetDescribed());
  EXPECT_EQ(d->GetBaseTypeOID(), 23u);
  EXPECT_EQ(d->GetName(), "lxmd_a.posint");
  EXPECT_EQ(c->GetTypes().GetInternalType(posint), dtInt32);
  // A row type asked for a domain's OID is not described.
  EXPECT_FALSE(c->GetTypes().GetRowType(posint)->GetDescribed());

  c->SetSchema("lxmd_a");
  TPgType* mood = c->GetTypes().GetTypeByName("mood", pgtcAny);
  ASSERT_NE(mood, nullptr);
  EXPECT_EQ(mood->GetTypeOID(), TypeOID(*c, "lxmd_a.mood"));
  EXPECT_EQ(c->GetTypes().GetInternalType(mood->GetTypeOID()), 0);
  EXPECT_EQ(c->GetTypes().GetDomainType(mood->GetTypeOID())->GetDescribed(), false);

  // Without the options nothing is looked up.
  auto plain = Open(s, false);
  EXPECT_EQ(plain->GetTypes().GetInternalType(TypeOID(*plain, "lxmd_a.addr")), 0);
}

TEST(PgTypeDescTest, PostGisTypes) {
  LX_SERVERS(s);
  LX_REQUIRE(s.Value("LX_PG_POSTGIS") == "1", "PostGIS is not installed on the test servers");
  auto c = Open(s, true);
  const uint32_t geometry = TypeOID(*c, "geometry");
  const uint32_t geography = TypeOID(*c, "geography");
  TPgType* g = c->GetTypes().GetGeometryType(geometry);
  ASSERT_TRUE(g->GetDescribed());
  EXPECT_EQ(g->GetName(), "public.geometry");
  EXPECT_EQ(g->GetTypeOID(), geometry);
  EXPECT_FALSE(c->GetTypes().GetGeographyType(geometry)->GetDescribed());
  EXPECT_FALSE(c->GetTypes().GetGeometryType(geography)->GetDescribed());
  EXPECT_TRUE(c->GetTypes().GetGeographyType(geography)->GetDescribed());
  EXPECT_EQ(c->GetTypes().GetInternalType(geometry), dtPgGeometry);
  EXPECT_EQ(c->GetTypes().GetInternalType(geography), dtPgGeometry);
  TPgDetectOptions o;
  TPgDetectedType t;
  c->GetTypes().DetectDataType(geometry, nullptr, o, 0, 0, t);
  EXPECT_EQ(t.DataType, dtPgGeometry);
  EXPECT_EQ(t.Size, 8);
}
