/*
 * Checks how data type codes map to bytes in a record and to type classes, asking the shared
 * object from TDataClass::Generic(). One test walks a table of code, length and expected size, and
 * another puts codes 0 to 260 through the classification methods and compares the answers with
 * sets spelled out in the test. A small derived class then changes one virtual answer to show that
 * the combined answers are built on it.
 */
#include <gtest/gtest.h>

#include "core/MemData.h"

namespace {

// Pointer size, so the expected sizes hold on both 32-bit and 64-bit builds.
constexpr int32_t P = static_cast<int32_t>(sizeof(void*));

struct SizeCase {
  uint16_t type;
  int32_t length;
  int32_t bytes;
};

TEST(DataTypeCodes, RecordSizes) {
  // The length counts for some types only: dtString of 10 takes 13 bytes and dtWideString of 10
  // takes 24, while dtInt8 ignores its 99 and dtGuid stays at 41 for lengths 0 and 500.
  const SizeCase cases[] = {
      {dtUnknown, 0, 4},      {dtString, 10, 13},         {dtExtString, 10, 2 + P},
      {dtWideString, 10, 24}, {dtExtWideString, 0, 2 + P}, {dtFixedChar, 10, 4},
      {dtFixedWideChar, 5, 4}, {dtInt8, 99, 2},            {dtInt16, 0, 2},
      {dtInt32, 0, 4},        {dtInt64, 0, 8},             {dtUInt8, 0, 2},
      {dtUInt16, 0, 2},       {dtUInt32, 0, 4},            {dtUInt64, 0, 8},
      {dtSingle, 0, 4},       {dtFloat, 0, 8},             {dtExtended, 0, 10},
      {dtCurrency, 0, 8},     {dtBCD, 0, 8},               {dtFMTBCD, 0, 34},
      {dtDate, 0, 8},         {dtTime, 0, 8},              {dtDateTime, 0, 8},
      {dtSQLTimeStamp, 0, 16}, {dtSQLTimeStampOffset, 0, 20}, {dtBoolean, 0, 2},
      {dtBytes, 16, 18},      {dtVarBytes, 16, 18},        {dtExtBytes, 16, P},
      {dtExtVarBytes, 16, 2 + P}, {dtBlob, 0, P},          {dtMemo, 0, P},
      {dtWideMemo, 0, P},     {dtVariant, 0, P},           {dtObject, 0, P},
      {dtReserved36, 0, P},   {dtArray, 0, P},             {dtReserved38, 0, P},
      {dtGuid, 0, 41},        {dtGuid, 500, 41},           {dtCursor, 0, P},
      {100, 0, P},            {125, 0, P},                 {200, 0, P},
      {126, 0, 4},            {41, 0, 4},                  {dtPyTime, 0, 12},
      {dtPyTimeStampTime, 0, 16},    {999, 7, 4},
  };
  const TDataClass& traits = TDataClass::Generic();
  for (const auto& c : cases)
    EXPECT_EQ(traits.GetFieldSizeByType(c.type, c.length), c.bytes) << "type " << c.type;
}

TEST(DataTypeCodes, Classifications) {
  const TDataClass& t = TDataClass::Generic();
  for (uint16_t code = 0; code <= 260; ++code) {
    bool blob = code == dtBlob || code == dtMemo || code == dtWideMemo;
    // dtExtBytes is left out although it takes a pointer's room in the record, so a pointer-sized
    // slot does not by itself mean a shared value.
    bool shared = blob || code == dtExtString || code == dtExtWideString || code == dtExtVarBytes ||
                  code == dtVariant;
    bool length = (code >= 1 && code <= 6) || code == 27 || code == 28 || code == 30 || code == 39;
    EXPECT_EQ(t.IsBlobDataType(code), blob) << code;
    EXPECT_FALSE(t.IsObjectDataType(code)) << code;
    EXPECT_EQ(t.IsComplexDataType(code), blob) << code;
    EXPECT_EQ(t.IsSharedValueDataType(code), shared) << code;
    EXPECT_EQ(t.HasLengthDataType(code), length) << code;
  }
}

// A derived record-set class's object code counts as complex and shared
// through the virtual answers.
class TObjectsClass : public TDataClass {
 public:
  bool IsObjectDataType(uint16_t dataType) const override { return dataType == dtObject; }
};

TEST(DataTypeCodes, OverridesReachTheDerivedAnswers) {
  TObjectsClass t;
  EXPECT_TRUE(t.IsComplexDataType(dtObject));
  EXPECT_TRUE(t.IsSharedValueDataType(dtObject));
  EXPECT_FALSE(t.IsSharedValueDataType(dtExtBytes));
}

}  // namespace
