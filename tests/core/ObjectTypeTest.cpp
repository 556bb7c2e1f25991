/*
 * Builds a small tree of object and array types and checks how attributes are found by path, by
 * index and as a chain of steps. Type objects are reference counted: the fixture holds one
 * reference to each, and an attribute or value that is given a type holds another. Nested types
 * are made before the attributes that refer to them, and teardown gives back only the fixture's
 * references. The last tests follow those counts as attributes and values come and go.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/MemData.h"

namespace {

TAttribute* Attr(TObjectType* owner, const std::string& name, uint16_t dataType, TObjectType* nested = nullptr) {
  auto* a = new TAttribute();
  a->SetName(name);
  a->SetDataType(dataType);
  // Read before the attribute is added, so numbers start at 1, while GetAttributes counts from 0.
  a->SetAttributeNo(static_cast<uint16_t>(owner->GetAttributeCount() + 1));
  a->SetObjectType(nested);
  return owner->AddAttribute(a);
}

// person: name (string), address (object: street, city, zip), phones (array
// of string), items (array of item: price, qty), plus "Größe" for non-ASCII.
class ObjectTypes : public ::testing::Test {
 protected:
  void SetUp() override {
    address = new TObjectType();
    address->SetDataType(dtObject);
    Attr(address, "street", dtString);
    city = Attr(address, "City", dtString);
    Attr(address, "zip", dtInt32);

    phones = new TObjectType();
    phones->SetDataType(dtArray);
    phones->SetSize(5);
    // An array type has a single attribute that describes its elements. An index in a path leads
    // to this same attribute whatever its number, which is why phones[1] and phones[2] give one
    // result.
    phoneElement = Attr(phones, "ELEMENT", dtString);

    item = new TObjectType();
    item->SetDataType(dtObject);
    price = Attr(item, "price", dtFloat);
    Attr(item, "qty", dtInt32);
    items = new TObjectType();
    items->SetDataType(dtArray);
    items->SetSize(10);
    itemElement = Attr(items, "ELEMENT", dtObject, item);

    person = new TObjectType();
    person->SetDataType(dtObject);
    name = Attr(person, "name", dtString);
    addressAttr = Attr(person, "address", dtObject, address);
    phonesAttr = Attr(person, "phones", dtArray, phones);
    itemsAttr = Attr(person, "items", dtArray, items);
    size = Attr(person, "Größe", dtInt32);
  }
  void TearDown() override {
    // For address the count falls from 2 to 1 here, and releasing person then lets go of the rest.
    // In a test that cleared the attributes, this call gives up the last reference.
    for (TObjectType* t : {address, phones, item, items}) t->Free();  // the attributes keep theirs
    person->Free();
  }

 public:
  // Public because each test is a derived class, and C++ does not let it form a pointer to a
  // protected member through the base name, as in &ObjectTypes::name.
  TObjectType *person, *address, *phones, *item, *items;
  TAttribute *city, *phoneElement, *price, *itemElement, *name, *addressAttr, *phonesAttr, *itemsAttr, *size;
};

TEST_F(ObjectTypes, PathWalks) {
  struct Case {
    const char* path;
    TAttribute* ObjectTypes::*expected;  // nullptr member: no attribute
  };
  // Names match without regard to case. A blank before a name is skipped where a further step
  // resolves, but one after it counts as part of the name, so "address.city " fails. An index
  // needs a number and a closing bracket, and the element can also be named outright, as in
  // "items.element.price".
  const Case cases[] = {
      {"name", &ObjectTypes::name},
      {"NAME", &ObjectTypes::name},
      {"address.city", &ObjectTypes::city},
      {"ADDRESS.City", &ObjectTypes::city},
      {" city", nullptr},  // city is not an attribute of person
      {" address.city", &ObjectTypes::city},
      {"address. city", &ObjectTypes::city},
      {"address.city ", nullptr},
      {"phones[1]", &ObjectTypes::phoneElement},
      {"phones[2]", &ObjectTypes::phoneElement},
      {"phones[-1]", &ObjectTypes::phoneElement},
      {"phones[]", nullptr},
      {"phones[1", nullptr},
      {"phones[x]", nullptr},
      {"items[3].price", &ObjectTypes::price},
      {"Items[3].PRICE", &ObjectTypes::price},
      {"items[3]", &ObjectTypes::itemElement},
      {"items[x].price", nullptr},
      {"items.element.price", &ObjectTypes::price},
      {"name.first", nullptr},  // a path beyond a scalar attribute
      {"address.", nullptr},
      {"address.nothing", nullptr},
      {"", nullptr},
      {"größe", &ObjectTypes::size},
      {"GRÖSSE", nullptr},  // the fold maps one character to one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    TAttribute* expected = c.expected ? this->*c.expected : nullptr;
    // Both lookups must agree: FindAttribute answers null for a path that AttributeByName rejects
    // with an exception quoting the path as it was given.
    EXPECT_EQ(person->FindAttribute(c.path), expected);
    if (expected) {
      EXPECT_EQ(person->AttributeByName(c.path), expected);
    } else {
      try {
        person->AttributeByName(c.path);
        ADD_FAILURE() << "found";
      } catch (const Exception& e) {
        EXPECT_EQ(e.GetMessage(), std::string("Attribute ") + c.path + " not found");
      }
    }
  }
}

TEST_F(ObjectTypes, ChainHoldsEveryStep) {
  TAttributeChain chain;
  ASSERT_TRUE(person->FindAttributeChain("items[3].price", chain));
  // Two path segments give three steps, because the index adds one of its own: items, then its
  // element with Index 3, then price. The items step carries -1, meaning no index.
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_EQ(chain[0].Attribute, itemsAttr);
  EXPECT_EQ(chain[0].Index, -1);
  EXPECT_EQ(chain[1].Attribute, itemElement);
  EXPECT_EQ(chain[1].Index, 3);
  EXPECT_EQ(chain[2].Attribute, price);
}

TEST_F(ObjectTypes, AttributesByIndex) {
  EXPECT_EQ(person->GetAttributeCount(), 5);
  EXPECT_EQ(person->GetAttributes(1), addressAttr);
  EXPECT_EQ(addressAttr->GetOwner(), person);
  EXPECT_THROW(person->GetAttributes(5), EListError);
  EXPECT_THROW(person->GetAttributes(-1), EListError);
}

TEST_F(ObjectTypes, ReferencesOfNestedTypes) {
  EXPECT_EQ(address->GetRefCount(), 2);  // this fixture and the attribute
  // Setting the type already held must leave the count at 2; releasing the old type and taking the
  // new one without pairing them would lose or leak a reference.
  addressAttr->SetObjectType(address);
  EXPECT_EQ(address->GetRefCount(), 2) << "the same type changes no count";
  addressAttr->SetObjectType(nullptr);
  EXPECT_EQ(address->GetRefCount(), 1);
  addressAttr->SetObjectType(address);
  EXPECT_EQ(address->GetRefCount(), 2);
  person->ClearAttributes();
  EXPECT_EQ(address->GetRefCount(), 1);
  EXPECT_EQ(person->GetAttributeCount(), 0);
}

class TRowValue : public TDBObject {
 public:
  bool GetIsNull() const override { return true; }
};

TEST_F(ObjectTypes, ValuesHoldTheirType) {
  auto* value = new TRowValue();
  value->SetObjectType(person);
  EXPECT_EQ(person->GetRefCount(), 2);
  // The outputs start with values opposite to the expected ones, so the checks prove that the call
  // wrote all four of them.
  void* ptr = value;
  int32_t len = 7;
  bool blank = false, native = false;
  value->GetAttributeValue("name", ptr, len, blank, native);
  EXPECT_EQ(ptr, nullptr);
  EXPECT_EQ(len, 0);
  EXPECT_TRUE(blank);
  EXPECT_TRUE(native);
  EXPECT_TRUE(value->GetAttrIsNull("name"));
  // Releasing the value also gives back its reference to the type, bringing the count from 2 to 1.
  value->Free();
  EXPECT_EQ(person->GetRefCount(), 1);
}

}  // namespace
