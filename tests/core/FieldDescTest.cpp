/*
 * Checks field descriptors and the list that holds them. A descriptor takes its answers about a
 * data type from its record-set class, and the list finds fields by name, makes names unique and
 * expands object and array types into child fields. Helpers build descriptors, attributes and
 * expected lists, so the tests mostly compare names, parents and field numbers in list order.
 * Object types are reference counted, and each test that creates one gives up its own reference
 * with Free.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/MemData.h"

namespace {

// Adds a descriptor of the generic class and returns it for further setup; the tests leave its
// deletion to the list. An empty actualName means the same as name.
TFieldDesc* AddField(TFieldDescs& fields, const std::string& name, uint16_t dataType = dtInt32,
                     const std::string& actualName = "") {
  TFieldDesc* f = TDataClass::Generic().CreateFieldDesc();
  f->SetName(name);
  f->SetActualName(actualName.empty() ? name : actualName);
  f->SetDataType(dataType);
  // Read before AddObject, so the first field gets number 1; after the add it would be one too
  // high.
  f->SetFieldNo(static_cast<uint16_t>(fields.Count() + 1));
  fields.AddObject(f);
  return f;
}

std::vector<std::string> Names(const TFieldDescs& fields) {
  std::vector<std::string> names;
  for (int32_t i = 0; i < fields.Count(); ++i) names.push_back(fields.GetItems(i)->GetName());
  return names;
}

TEST(FieldDesc, NewDescriptor) {
  TFieldDesc f(TDataClass::Generic());
  // Compares addresses: a descriptor refers to the class object it was given, so that object has
  // to outlive it.
  EXPECT_EQ(&f.GetRecordSetClass(), &TDataClass::Generic());
  EXPECT_EQ(f.GetCalcIndex(), -1);
  EXPECT_EQ(f.GetDataType(), dtUnknown);
  EXPECT_EQ(f.GetFieldKind(), fkData);
  EXPECT_FALSE(f.GetHasParent());
  EXPECT_EQ(f.GetObjectType(), nullptr);
}

TEST(FieldDesc, SetDataTypeCachesTheClassAnswers) {
  struct Case {
    uint16_t type;
    bool blob, complex, shared, length;
  };
  const Case cases[] = {
      {dtInt32, false, false, false, false},  {dtString, false, false, false, true},
      {dtExtString, false, false, true, true}, {dtExtBytes, false, false, false, false},
      {dtMemo, true, true, true, false},      {dtVariant, false, false, true, false},
  };
  // One descriptor goes through all rows, so SetDataType also has to clear old answers: dtMemo
  // sets the blob and complex flags, and dtVariant right after it expects them false.
  TFieldDesc f(TDataClass::Generic());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    f.SetDataType(c.type);
    EXPECT_EQ(f.GetIsBlob(), c.blob);
    EXPECT_FALSE(f.GetIsObject());
    EXPECT_EQ(f.GetIsComplex(), c.complex);
    EXPECT_EQ(f.GetIsSharedValue(), c.shared);
    EXPECT_EQ(f.GetHasLength(), c.length);
  }
}

// A record-set class whose objects are complex and which uses its own
// descriptor class.
class TObjectDesc : public TFieldDesc {
 public:
  LX_CLASS(TObjectDesc, TFieldDesc)
  using TFieldDesc::TFieldDesc;
  // Returns an object of the same descriptor class, owned by the caller. Without this override a
  // descriptor made from another one would not be a TObjectDesc.
  TFieldDesc* Create(const TDataClass& recordSetClass) const override { return new TObjectDesc(recordSetClass); }
};

class TObjectClass : public TDataClass {
 public:
  bool IsObjectDataType(uint16_t dataType) const override { return dataType == dtObject; }
  // Passes itself on, so the new descriptor asks this class, and not the generic one, what
  // dtObject means.
  TFieldDesc* CreateFieldDesc() const override { return new TObjectDesc(*this); }
};

// Source and destination belong to different record-set classes, which shows whether Assign copies
// the source's answers or works them out again from the destination's class.
TEST(FieldDesc, AssignKeepsTheSourceFlags) {
  TObjectClass objects;
  TFieldDesc* source = objects.CreateFieldDesc();
  EXPECT_STREQ(source->ClassInfo()->Name, "TObjectDesc");
  source->SetName("ADDR");
  source->SetActualName("addr");
  source->SetDataType(dtObject);
  source->SetSubDataType(77);
  source->SetLength(3);
  source->SetScale(2);
  source->SetSize(8);
  source->SetOffset(12);
  source->SetDataOffset(14);
  source->SetRequired(true);
  source->SetFieldNo(4);
  source->SetReadOnly(true);
  source->SetFixed(true);
  source->SetFieldKind(fkCalculated);
  // Guards the checks below: if the source were not complex, a match in the destination would
  // prove nothing.
  ASSERT_TRUE(source->GetIsComplex());

  TFieldDesc dest(TDataClass::Generic());
  dest.Assign(*source);
  EXPECT_EQ(dest.GetName(), "ADDR");
  EXPECT_EQ(dest.GetActualName(), "addr");
  EXPECT_EQ(dest.GetDataType(), dtObject);
  EXPECT_EQ(dest.GetSubDataType(), 77);
  EXPECT_EQ(dest.GetLength(), 3);
  EXPECT_EQ(dest.GetScale(), 2);
  EXPECT_EQ(dest.GetSize(), 8);
  EXPECT_EQ(dest.GetOffset(), 12);
  EXPECT_EQ(dest.GetDataOffset(), 14);
  EXPECT_TRUE(dest.GetRequired());
  EXPECT_EQ(dest.GetFieldNo(), 4);
  EXPECT_TRUE(dest.GetIsObject()) << "the source's answers, not the generic class's";
  EXPECT_TRUE(dest.GetIsComplex());
  EXPECT_TRUE(dest.GetIsSharedValue());
  // The source had these set to true, true and fkCalculated; Assign leaves them out, so the
  // destination keeps its defaults.
  EXPECT_FALSE(dest.GetReadOnly());
  EXPECT_FALSE(dest.GetFixed());
  EXPECT_EQ(dest.GetFieldKind(), fkData);
  std::unique_ptr<TFieldDesc> same(source->Create(objects));
  EXPECT_STREQ(same->ClassInfo()->Name, "TObjectDesc");
  // Deleted by hand because no list owns it, and while the record-set class it refers to is still
  // alive.
  delete source;
}

// Follows the count: 1 for the creator, 2 once the descriptor refers to the type, still 2 when the
// same type is set again, and back to 1 when the descriptor is destroyed at the end of the inner
// block.
TEST(FieldDesc, ObjectTypeReferences) {
  auto* type = new TObjectType();
  {
    TFieldDesc f(TDataClass::Generic());
    f.SetObjectType(type);
    EXPECT_EQ(type->GetRefCount(), 2);
    f.SetObjectType(type);
    EXPECT_EQ(type->GetRefCount(), 2);
  }
  EXPECT_EQ(type->GetRefCount(), 1);
  type->Free();
}

TEST(FieldDescs, FindField) {
  TFieldDescs fields;
  TFieldDesc* addr = AddField(fields, "ADDR", dtObject);
  TFieldDesc* city = AddField(fields, "CITY", dtString, "ADDR.CITY");
  city->SetParentField(addr);
  TFieldDesc* street = AddField(fields, "STREET", dtString, "ADDR.STREET");
  street->SetParentField(addr);
  // Added after the attribute of the same name, so finding it for "CITY" shows that top-level
  // fields win by rank and not by list position.
  TFieldDesc* topCity = AddField(fields, "city", dtString);
  TFieldDesc* id = AddField(fields, "id");
  TFieldDesc* named = AddField(fields, "Größe", dtInt32, "groesse");
  struct Case {
    const char* name;
    TFieldDesc* expected;
  };
  // Matching ignores letter case, also outside ASCII, but compares letter by letter: "GRÖSSE" does
  // not match "Größe", since ß is not expanded to SS. Dotted names match through ActualName.
  const Case cases[] = {
      {"CITY", topCity},  // a top-level field wins over an attribute anywhere
      {"addr.city", city},
      {"ADDR.CITY", city},
      {"street", street},  // an attribute by its own name
      {"Addr.Street", street},
      {"ID", id},
      {"größe", named},
      {"GRÖSSE", nullptr},
      {"groesse", named},  // by ActualName
      {"nothing", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fields.FindField(c.name), c.expected);
    if (c.expected) {
      EXPECT_EQ(fields.FieldByName(c.name), c.expected);
    } else {
      try {
        fields.FieldByName(c.name);
        // Records the failure without leaving the test, so the remaining names are still tried.
        ADD_FAILURE() << "found";
      } catch (const Exception& e) {
        EXPECT_EQ(e.GetMessage(), std::string("Field ") + c.name + " not found");
      }
    }
  }
  // An index equal to the count is the first one out of range.
  EXPECT_THROW(fields.GetItems(fields.Count()), EListError);
}

TEST(FieldDescs, UniqueNames) {
  struct Case {
    const char* name;
    std::vector<std::string> before, after;
  };
  // The first field of a group keeps its name and later ones get the lowest free suffix, in their
  // own letter case. For A, A_1, A the third field finds _1 taken and becomes A_2. Empty names
  // count from _0 instead of _1, so "_0" followed by an empty name gives "_1".
  const Case cases[] = {
      {"three of a name", {"A", "A", "A"}, {"A", "A_1", "A_2"}},
      {"letter case only", {"id", "ID"}, {"id", "ID_1"}},
      {"an existing suffix is skipped", {"A", "A_1", "A"}, {"A", "A_1", "A_2"}},
      {"empty names", {"", "x", ""}, {"_0", "x", "_1"}},
      {"empty name with an existing _0", {"_0", ""}, {"_0", "_1"}},
      {"groups stay apart", {"b", "a", "b", "a", "a"}, {"b", "a", "b_1", "a_1", "a_2"}},
      {"non-ASCII letter case", {"é", "É", "é"}, {"é", "É_1", "é_2"}},
      {"non-ASCII letter case of two groups", {"Ä", "ä", "Ö", "ö", "ä"}, {"Ä", "ä_1", "Ö", "ö_1", "ä_2"}},
      {"ten of a name", {"N", "N", "N", "N", "N", "N", "N", "N", "N", "N", "N", "N"},
       {"N", "N_1", "N_2", "N_3", "N_4", "N_5", "N_6", "N_7", "N_8", "N_9", "N_10", "N_11"}},
      {"distinct names stay", {"a", "b", "c"}, {"a", "b", "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TFieldDescs fields;
    for (const auto& n : c.before) AddField(fields, n);
    fields.MakeUniqueNames();
    EXPECT_EQ(Names(fields), c.after);
  }
}

TEST(FieldDescs, UniqueNamesLeaveAttributeFieldsAlone) {
  TFieldDescs fields;
  TFieldDesc* p = AddField(fields, "P", dtObject);
  TFieldDesc* x1 = AddField(fields, "X", dtInt32, "P.X");
  // The parent is what keeps this X out of the comparison; without one, the two X fields would
  // form a group and the second would be renamed.
  x1->SetParentField(p);
  AddField(fields, "X");
  fields.MakeUniqueNames();
  // The extra parentheses stop the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ(Names(fields), (std::vector<std::string>{"P", "X", "X"}));
  EXPECT_FALSE(x1->GetDuplicated());
}

// Stores the size as the length as well, and returns the attribute so that a caller can go on
// setting it, as the CITY line below does with SetFixed.
TAttribute* Attr(TObjectType* owner, const std::string& name, uint16_t dataType, TObjectType* nested = nullptr,
                 int32_t size = 4) {
  auto* a = new TAttribute();
  a->SetName(name);
  a->SetDataType(dataType);
  a->SetSize(size);
  a->SetLength(static_cast<uint16_t>(size));
  a->SetObjectType(nested);
  return owner->AddAttribute(a);
}

struct Expected {
  std::string name, actualName;
  uint16_t dataType;
  // Position of the parent in the same list, which works because a parent stands before its
  // children.
  int32_t parentIndex;  // -1: none
};

void ExpectFields(const TFieldDescs& fields, const std::vector<Expected>& expected) {
  // Stops here on a different count, since the loop would otherwise read past the expected list.
  // It leaves only this helper, not the calling test.
  ASSERT_EQ(fields.Count(), static_cast<int32_t>(expected.size()));
  for (int32_t i = 0; i < fields.Count(); ++i) {
    SCOPED_TRACE(i);
    TFieldDesc* f = fields.GetItems(i);
    const Expected& e = expected[static_cast<size_t>(i)];
    EXPECT_EQ(f->GetName(), e.name);
    EXPECT_EQ(f->GetActualName(), e.actualName);
    EXPECT_EQ(f->GetDataType(), e.dataType);
    // Numbers run on from the fields already in the list, so a child's number is its position plus
    // one.
    EXPECT_EQ(f->GetFieldNo(), i + 1);
    EXPECT_EQ(f->GetParentField(), e.parentIndex < 0 ? nullptr : fields.GetItems(e.parentIndex));
  }
}

// A nested object is expanded right after its own field: GEO at index 2 is followed by LAT and
// LON, and ZIP comes after them. Name holds the attribute's own name, while ActualName is the
// parent's ActualName, a dot and that name.
TEST(FieldDescs, ObjectFieldsExpandDepthFirst) {
  auto* geo = new TObjectType();
  geo->SetDataType(dtObject);
  Attr(geo, "LAT", dtFloat, nullptr, 8);
  Attr(geo, "LON", dtFloat, nullptr, 8);
  auto* addr = new TObjectType();
  addr->SetDataType(dtObject);
  Attr(addr, "CITY", dtString, nullptr, 20)->SetFixed(true);
  Attr(addr, "GEO", dtObject, geo);
  Attr(addr, "ZIP", dtInt32);

  TFieldDescs fields;
  TFieldDesc* top = AddField(fields, "ADDR", dtObject);
  top->SetObjectType(addr);
  // Set before the expansion, because the children take it over at that moment; CITY is checked
  // for it below.
  top->SetReadOnly(true);
  fields.CreateObjectFields(TDataClass::Generic(), top->GetObjectType(), top);
  ExpectFields(fields, {{"ADDR", "ADDR", dtObject, -1},
                        {"CITY", "ADDR.CITY", dtString, 0},
                        {"GEO", "ADDR.GEO", dtObject, 0},
                        {"LAT", "ADDR.GEO.LAT", dtFloat, 2},
                        {"LON", "ADDR.GEO.LON", dtFloat, 2},
                        {"ZIP", "ADDR.ZIP", dtInt32, 0}});
  TFieldDesc* city = fields.GetItems(1);
  EXPECT_TRUE(city->GetFixed());
  EXPECT_EQ(city->GetSize(), 20);
  EXPECT_EQ(city->GetLength(), 20);
  EXPECT_TRUE(city->GetReadOnly());
  EXPECT_EQ(fields.GetItems(2)->GetObjectType(), geo);
  EXPECT_EQ(fields.FindField("ADDR.CITY"), city);
  EXPECT_EQ(fields.FindField("city"), city);
  EXPECT_EQ(fields.FindField("addr.geo.lon"), fields.GetItems(4));
  fields.Clear();
  geo->Free();
  addr->Free();
}

// An array type has one attribute that describes its elements. Its name ELEMENT does not show up
// in the fields, which are named by index from [0].
TEST(FieldDescs, ArrayFieldsAreCappedAndNamedByIndex) {
  auto* point = new TObjectType();
  point->SetDataType(dtObject);
  Attr(point, "X", dtInt32);
  Attr(point, "Y", dtInt32);
  auto* points = new TObjectType();
  points->SetDataType(dtArray);
  // Above the cap of MaxArrayElementFields, so the number of elements created is set by the cap
  // and not by this size.
  points->SetSize(150);
  Attr(points, "ELEMENT", dtObject, point);

  TFieldDescs fields;
  TFieldDesc* top = AddField(fields, "ARR", dtArray);
  top->SetObjectType(points);
  fields.CreateObjectFields(TDataClass::Generic(), points, top);
  ASSERT_EQ(fields.Count(), 1 + MaxArrayElementFields * 3);
  ExpectFields(fields, [] {
    std::vector<Expected> e{{"ARR", "ARR", dtArray, -1}};
    for (int j = 0; j < MaxArrayElementFields; ++j) {
      const std::string index = "[" + std::to_string(j) + "]";
      // Taken before the element is appended, so it equals the position the element is about to
      // get: 1 for [0], 4 for [1]. X and Y then use it as their parent.
      const int32_t element = static_cast<int32_t>(e.size());
      e.push_back({index, "ARR" + index, dtObject, 0});
      e.push_back({"X", "ARR" + index + ".X", dtInt32, element});
      e.push_back({"Y", "ARR" + index + ".Y", dtInt32, element});
    }
    return e;
  }());
  // With three fields per element after the array itself, ARR[99].Y stands at 1 + 99 x 3 + 2 =
  // 300, the last one. Index 100 falls beyond the cap and has no field.
  EXPECT_EQ(fields.FindField("ARR[99].Y"), fields.GetItems(300));
  EXPECT_EQ(fields.FindField("ARR[100]"), nullptr);
  fields.Clear();

  // Without a parent the names are the actual names.
  TFieldDescs plain;
  // Two elements lie below the cap, so both are expanded, giving six fields. With no parent field
  // the elements are top level and their numbers start at 1.
  points->SetSize(2);
  plain.CreateObjectFields(TDataClass::Generic(), points, nullptr);
  ExpectFields(plain, {{"[0]", "[0]", dtObject, -1},
                       {"X", "[0].X", dtInt32, 0},
                       {"Y", "[0].Y", dtInt32, 0},
                       {"[1]", "[1]", dtObject, -1},
                       {"X", "[1].X", dtInt32, 3},
                       {"Y", "[1].Y", dtInt32, 3}});
  plain.Clear();
  point->Free();
  points->Free();
}

}  // namespace
