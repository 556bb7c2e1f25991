// The automation variant: a tagged value with the run-time library's type
// codes, by-reference values, safe arrays and registered custom types, and
// the run-time library's conversions between kinds.
//
// Decisions taken for this platform:
// - varString holds an 8-bit UTF-8 std::string; varOleStr and varUString both
//   hold a 16-bit std::u16string (varUString is accepted wherever varOleStr
//   is, and 16-bit text given to a Variant is stored as varOleStr).
// - varCurrency holds the run-time library's Currency: a 64-bit integer
//   scaled by 10000 (so 1.5 is 15000). Record slots of currency fields keep
//   their 64-bit float form; the Variant keeps the scaled integer.
// - varBoolean holds -1 (true) or 0 (false) in 16 bits and converts to
//   numbers as -1 and 0.
// - Conversions that read or write text use the invariant format settings.
// - Integer conversions round floats half to even and raise
//   EVariantOverflowError when the value does not fit; they never wrap.
// - Null converts to nothing (EVariantTypeCastError) except through VarToStr
//   and friends, which give the empty text; Empty converts to 0, "" and false.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "platform/DateUtils.h"
#include "platform/SysUtils.h"

using TVarType = uint16_t;

constexpr TVarType varEmpty = 0x0000;
constexpr TVarType varNull = 0x0001;
constexpr TVarType varSmallint = 0x0002;
constexpr TVarType varInteger = 0x0003;
constexpr TVarType varSingle = 0x0004;
constexpr TVarType varDouble = 0x0005;
constexpr TVarType varCurrency = 0x0006;
constexpr TVarType varDate = 0x0007;
constexpr TVarType varOleStr = 0x0008;
constexpr TVarType varDispatch = 0x0009;
constexpr TVarType varError = 0x000A;
constexpr TVarType varBoolean = 0x000B;
constexpr TVarType varVariant = 0x000C;
constexpr TVarType varUnknown = 0x000D;
constexpr TVarType varDecimal = 0x000E;  // known by name only; not supported
constexpr TVarType varShortInt = 0x0010;
constexpr TVarType varByte = 0x0011;
constexpr TVarType varWord = 0x0012;
constexpr TVarType varLongWord = 0x0013;
constexpr TVarType varInt64 = 0x0014;
constexpr TVarType varUInt64 = 0x0015;
constexpr TVarType varQWord = varUInt64;
constexpr TVarType varString = 0x0100;
constexpr TVarType varAny = 0x0101;
constexpr TVarType varUString = 0x0102;
constexpr TVarType varTypeMask = 0x0FFF;
constexpr TVarType varArray = 0x2000;
constexpr TVarType varByRef = 0x4000;

// Codes handed to custom variant types, in order of registration.
constexpr TVarType CFirstUserType = 0x010F;
constexpr TVarType CMaxVarType = 0x0FFF;

struct TVarArray;

// The raw 16-byte variant record. Custom variant types keep their data in
// VPointer (and may use the reserved words).
struct TVarData {
  TVarType VType;
  uint16_t Reserved1;
  uint16_t Reserved2;
  uint16_t Reserved3;
  union {
    int16_t VSmallInt;
    int32_t VInteger;
    float VSingle;
    double VDouble;
    int64_t VCurrency;  // value times 10000
    double VDate;
    std::u16string* VOleStr;  // varOleStr and varUString; never null
    void* VDispatch;
    int32_t VError;
    int16_t VBoolean;  // -1 true, 0 false
    void* VUnknown;
    int8_t VShortInt;
    uint8_t VByte;
    uint16_t VWord;
    uint32_t VLongWord;
    int64_t VInt64;
    uint64_t VUInt64;
    std::string* VString;  // never null
    TVarArray* VArray;
    void* VPointer;  // by-reference values and custom data
    void* VAny;
  };
};
static_assert(sizeof(TVarData) == 16, "TVarData is 16 bytes");

// Safe-array descriptor. Bounds has DimCount entries (allocated with the
// descriptor); Bounds[0] is the first dimension.
struct TVarArrayBound {
  int32_t ElementCount;
  int32_t LowBound;
};
struct TVarArray {
  uint16_t DimCount;
  uint16_t Flags;
  int32_t ElementSize;
  int32_t LockCount;
  void* Data;
  TVarArrayBound Bounds[1];
};
// Flags of arrays made here.
constexpr uint16_t ARR_HAVEVARTYPE = 0x0080;
constexpr uint16_t ARR_OLESTR = 0x0100;
constexpr uint16_t ARR_VARIANT = 0x0800;
constexpr uint16_t ARR_STRING = 0x1000;  // 8-bit strings (our own)

// Exceptions of variant operations.
LX_DECLARE_EXCEPTION(EVariantTypeCastError, EVariantError)
LX_DECLARE_EXCEPTION(EVariantOverflowError, EVariantError)
LX_DECLARE_EXCEPTION(EVariantInvalidOpError, EVariantError)
LX_DECLARE_EXCEPTION(EVariantBadVarTypeError, EVariantError)
LX_DECLARE_EXCEPTION(EVariantBadIndexError, EVariantError)
LX_DECLARE_EXCEPTION(EVariantNotAnArrayError, EVariantError)
LX_DECLARE_EXCEPTION(EVariantArrayCreateError, EVariantError)
LX_DECLARE_EXCEPTION(EVariantArrayLockedError, EVariantError)

class Variant {
 public:
  Variant() noexcept : FData{} {}
  Variant(const Variant& other);
  Variant(Variant&& other) noexcept : FData(other.FData) { other.FData = TVarData{}; }
  Variant& operator=(const Variant& other);
  // Overwriting a locked array raises EVariantArrayLockedError.
  Variant& operator=(Variant&& other);
  ~Variant();

  Variant(bool value) noexcept;
  Variant(int8_t value) noexcept;
  Variant(uint8_t value) noexcept;
  Variant(int16_t value) noexcept;
  Variant(uint16_t value) noexcept;
  Variant(int32_t value) noexcept;
  Variant(uint32_t value) noexcept;
  Variant(long value) noexcept;
  Variant(unsigned long value) noexcept;
  Variant(long long value) noexcept;
  Variant(unsigned long long value) noexcept;
  Variant(float value) noexcept;
  Variant(double value) noexcept;
  Variant(const char* value);
  Variant(std::string value);
  Variant(std::string_view value);
  Variant(const char16_t* value);
  Variant(std::u16string value);
  Variant(char) = delete;  // say which kind: a number or a string
  Variant(const void*) = delete;  // no pointer becomes a Boolean by accident

  // The raw record; a caller that writes it owns the consequences.
  TVarData& Data() noexcept { return FData; }
  const TVarData& Data() const noexcept { return FData; }
  TVarType VType() const noexcept { return FData.VType; }

  void Clear();

  // Conversions (see the file comment for the rules).
  bool AsBoolean() const;
  int8_t AsShortInt() const;
  uint8_t AsByte() const;
  int16_t AsSmallInt() const;
  uint16_t AsWord() const;
  int32_t AsInteger() const;
  uint32_t AsLongWord() const;
  int64_t AsInt64() const;
  uint64_t AsUInt64() const;
  float AsSingle() const;
  double AsDouble() const;
  long double AsExtended() const;
  int64_t AsCurrency() const;  // value times 10000
  TDateTime AsDateTime() const;
  std::string AsString() const;      // UTF-8
  std::u16string AsWideString() const;  // UTF-16

 private:
  TVarData FData;
};
static_assert(sizeof(Variant) == sizeof(TVarData), "a Variant is its record");

// Makers of kinds that have no C++ type of their own.
Variant VarNull();
Variant Unassigned();
Variant VarFromCurrency(int64_t scaledValue);
Variant VarFromDateTime(TDateTime value);
Variant VarFromError(int32_t code);
Variant VarFromUString(std::u16string value);
// A by-reference variant (varByRef | baseType) pointing at a value of the
// base type (a Variant for varVariant, std::string for varString,
// std::u16string for varOleStr and varUString, a pointer to the descriptor
// for arrays, a TVarData holding the value for custom types). The variant
// does not own it. varByRef alone carries a bare pointer.
Variant VarFromByRef(TVarType baseType, void* value);

// ---- Kind tests ------------------------------------------------------------

TVarType VarType(const Variant& v);
bool VarIsEmpty(const Variant& v);
bool VarIsNull(const Variant& v);
bool VarIsClear(const Variant& v);
bool VarIsEmptyOrNull(const Variant& v);
bool VarIsArray(const Variant& v);
bool VarIsByRef(const Variant& v);
// 8-bit or 16-bit text, also by reference.
bool VarIsStr(const Variant& v);
// Integer kinds (not Boolean), also by reference.
bool VarIsOrdinal(const Variant& v);
// Single, Double, Currency.
bool VarIsFloat(const Variant& v);
bool VarIsNumeric(const Variant& v);
bool VarIsCustom(const Variant& v);
bool VarIsType(const Variant& v, TVarType varType);
// "Integer", "Array Byte", "ByRef Variant", custom type names, "$0123".
std::string VarTypeAsText(TVarType varType);

// ---- Conversions -------------------------------------------------------------

// Text of any variant; Null and Empty give "".
std::string VarToStr(const Variant& v);
std::u16string VarToWideStr(const Variant& v);
TDateTime VarToDateTime(const Variant& v);
// A copy of source converted to varType.
Variant VarAsType(const Variant& source, TVarType varType);
void VarCast(Variant& dest, const Variant& source, TVarType varType);
void VarClear(Variant& v);
void VarCopy(Variant& dest, const Variant& source);
// As VarCopy, but a by-reference source is copied as the value it points to.
void VarCopyNoInd(Variant& dest, const Variant& source);

// The same on raw records. VarDataClear leaves varEmpty; the copies clear
// dest first. Custom types reach their Clear and Copy through these.
void VarDataClear(TVarData& v);
void VarDataCopy(TVarData& dest, const TVarData& source);
void VarDataCopyNoInd(TVarData& dest, const TVarData& source);
void VarDataCastTo(TVarData& dest, const TVarData& source, TVarType varType);

// ---- Comparison and arithmetic --------------------------------------------------

enum TVariantRelationship { vrEqual, vrLessThan, vrGreaterThan, vrNotEqual };
enum TVarCompareResult { crLessThan, crEqual, crGreaterThan };

// Numbers compare as numbers (exactly between integer kinds), text as text
// (code point order), a number against text by reading the text as a number,
// a date against text by reading the text as a date-time, Booleans
// (false < true) against anything converted to Boolean, two values of one
// custom type by that type's Compare. Null equals Null; Null or Empty against
// a value, NaN, and arrays give vrNotEqual.
TVariantRelationship VarCompareValue(const Variant& a, const Variant& b);
bool operator==(const Variant& a, const Variant& b);
inline bool operator!=(const Variant& a, const Variant& b) { return !(a == b); }
bool operator<(const Variant& a, const Variant& b);
inline bool operator>(const Variant& a, const Variant& b) { return b < a; }
// Less (greater) or equal by VarCompareValue.
bool operator<=(const Variant& a, const Variant& b);
bool operator>=(const Variant& a, const Variant& b);

// Arithmetic: Null in, Null out; Empty counts as 0 (as "" for +); + joins two
// texts; text against a number is read as a number; integers stay integers
// (Integer when both fit 32 bits, else Int64, UInt64; beyond that
// EVariantOverflowError); Currency stays Currency when the other side is an
// integer or Currency; a date plus or minus a number stays a date; otherwise
// Double. Division always gives Double (IEEE results for a zero divisor).
Variant operator+(const Variant& a, const Variant& b);
Variant operator-(const Variant& a, const Variant& b);
Variant operator*(const Variant& a, const Variant& b);
Variant operator/(const Variant& a, const Variant& b);
Variant operator-(const Variant& a);

// ---- Safe arrays -------------------------------------------------------------------

// bounds holds low/high pairs, one pair per dimension; high may be low - 1
// (no elements). Element types: the numeric kinds, varBoolean, varDate,
// varCurrency, varError, varOleStr, varString and varVariant.
Variant VarArrayCreate(std::initializer_list<int32_t> bounds, TVarType elementType);
Variant VarArrayCreate(const std::vector<int32_t>& bounds, TVarType elementType);
// A one-dimensional varArray|varVariant from 0 holding copies of the values.
Variant VarArrayOf(const std::vector<Variant>& values);
// A one-dimensional varArray|varByte from 0 holding the bytes.
Variant BytesToVarArray(const void* data, size_t count);
// The bytes of a one-dimensional byte array.
std::vector<uint8_t> VarArrayToBytes(const Variant& v);

int32_t VarArrayDimCount(const Variant& v);
// dim counts from 1.
int32_t VarArrayLowBound(const Variant& v, int32_t dim);
int32_t VarArrayHighBound(const Variant& v, int32_t dim);
// Pins the data block and returns it; every Lock needs an Unlock. Clearing,
// redimensioning or overwriting a locked array raises EVariantArrayLockedError.
void* VarArrayLock(Variant& v);
void VarArrayUnlock(Variant& v);
// Changes the high bound of the last dimension, keeping the elements that stay.
void VarArrayRedim(Variant& v, int32_t highBound);
Variant VarArrayGet(const Variant& v, std::initializer_list<int32_t> indices);
void VarArrayPut(Variant& v, const Variant& value, std::initializer_list<int32_t> indices);
// The descriptor of an array variant (also by reference); raises
// EVariantNotAnArrayError otherwise.
TVarArray* VarArrayDescriptor(const Variant& v);

// ---- Custom variant types ----------------------------------------------------------

// Base of registered variant types. Constructing an instance registers it with
// the next free code from CFirstUserType; destroying it unregisters it.
// Instances are usually created once at load and live until unload.
class TCustomVariantType : public TObject {
 public:
  LX_CLASS(TCustomVariantType, TObject)
  TCustomVariantType();
  TCustomVariantType(const TCustomVariantType&) = delete;
  TCustomVariantType& operator=(const TCustomVariantType&) = delete;
  ~TCustomVariantType() override;

  TVarType VarType() const { return FVarType; }

  // Frees the data of v and leaves v varEmpty.
  virtual void Clear(TVarData& v) const = 0;
  // dest is empty on entry; indirect asks for a value copy of a by-reference
  // source.
  virtual void Copy(TVarData& dest, const TVarData& source, bool indirect) const = 0;
  // Converts source (of another type) into this type; the base raises
  // "Invalid variant type cast".
  virtual void Cast(TVarData& dest, const TVarData& source) const;
  // Converts source (of this type) into varType; the base raises
  // "Invalid variant type cast".
  virtual void CastTo(TVarData& dest, const TVarData& source, TVarType varType) const;
  // Orders two values of this type; the base raises "Invalid variant operation".
  virtual void Compare(const TVarData& left, const TVarData& right, TVarCompareResult& relationship) const;
  // The name VarTypeAsText gives the type; the class name by default.
  virtual std::string TypeName() const { return ClassName(); }

 protected:
  [[noreturn]] void RaiseCastError() const;
  [[noreturn]] void RaiseInvalidOp() const;

 private:
  TVarType FVarType;
};

// A custom variant type whose values are objects (GetInstance).
class TPublishableVariantType : public TCustomVariantType {
 public:
  LX_CLASS(TPublishableVariantType, TCustomVariantType)
  virtual TObject* GetInstance(const TVarData& v) const = 0;
};

// The registered type of a code, or nullptr.
TCustomVariantType* FindCustomVariantType(TVarType varType);
