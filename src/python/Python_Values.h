// The conversion of values between Python and the record store, both ways:
// parameter values from Python (Python_FromPython.cpp) and stored field
// values into Python objects (Python_ToPython.cpp). Errors are native
// exceptions: EPythonError with the Python error set, EPythonDataError for a
// value that cannot cross as it stands.
#pragma once

#include "python/Python_Types.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class Variant;
class TFieldDesc;
class TLxRecordSet;
class TParamDescs;
class TSharedObject;

// A value that cannot become a parameter or a Python value without losing
// or changing it: reported as DataError.
class EPythonDataError : public Exception {
 public:
  LX_CLASS(EPythonDataError, Exception)
  using Exception::Exception;
};

// Set up the conversions of each direction (the cursor type's start-up);
// false with a Python error.
[[nodiscard]] bool InitParamConversions();
[[nodiscard]] bool InitResultConversions();

// ---- Python to parameter values

// Kinds of values beyond the classification of the type framework that the
// cursor binds: decimal.Decimal, datetime.timedelta, and aware times and
// datetimes (which carry their offset).
constexpr TPythonType ptDecimal = static_cast<TPythonType>(30);
constexpr TPythonType ptTimeDelta = static_cast<TPythonType>(31);
constexpr TPythonType ptTimeTZ = static_cast<TPythonType>(32);
constexpr TPythonType ptDateTimeTZ = static_cast<TPythonType>(33);

// One value of a parameter for one execution. The value is held by a
// reference of its own: user code that runs while the parameters are bound
// (utcoffset, toordinal, the methods of a subclass) may drop it from its
// sequence.
struct TPytonValueInfo {
  TPyRef Value;
  TPythonType Kind = ptUnknown;
  Py_ssize_t Size = 0;
};

struct TPythonParamInfo {
  TPythonType Kind = ptUnknown;  // from the input sizes
  int32_t Size = 0;
  std::vector<TPytonValueInfo> Values;
  // False for the outputs of a procedure call, which take no value.
  bool TakesValue = true;
  // Decided once from the values of every row (Python_CursorBind.cpp): the
  // parameter's data type (dtUnknown: the server infers the type from the
  // statement) and the data type its values are converted as.
  uint16_t DataType = 0;
  uint16_t ValueType = 0;
};

struct TPythonParamInfoRec {
  int32_t Executions = 1;
  std::vector<TPythonParamInfo> Params;
  // The sequences the values were read from (an iterator's items live in
  // the list its sequence made).
  std::vector<std::unique_ptr<TPythonSequence>> Sources;
};

// The kind a parameter value binds as (the framework's, refined). The
// framework's classification of other objects may run their __getattr__.
[[nodiscard]] TPythonType ParamKindOf(PyObject* value);
// The size of a str (UTF-8 bytes), bytes-like or binary value; for an int
// the bytes it needs: 4 (int4), 8 (int8) or 16 (wider: numeric); 0 for the
// other kinds.
[[nodiscard]] Py_ssize_t ParamSizeOf(PyObject* value, TPythonType kind);
// The data type a value of the kind is converted as (dtUnknown for none).
// For ints the size is the width that the values need (ParamSizeOf).
[[nodiscard]] uint16_t KindToDataType(TPythonType kind, Py_ssize_t size);
// The data type of a parameter of that kind: the converted one, but none
// (dtUnknown) for str and None, whose type the server infers.
[[nodiscard]] uint16_t KindToParamDataType(TPythonType kind, Py_ssize_t size);
// The value converted to the kind that setinputsizes asked for: a new
// reference, or nullptr when there is no such conversion. Values of kinds
// that the binding takes as they are for that kind (an int for a float, an
// aware time for a time) are returned unchanged.
[[nodiscard]] PyObject* ConvertPythonValue(PyObject* value, TPythonType fromKind, TPythonType toKind);
[[nodiscard]] const char* KindName(TPythonType kind);
// The kind that holds values of both kinds without change, or ptUnknown.
[[nodiscard]] TPythonType WidenKind(TPythonType a, TPythonType b);
// The value v, of a kind that binding accepted (StoreValue refuses the
// others), as a parameter value of dataType. Value objects made for it
// (blobs, dates and times, intervals) get a reference in held, which the
// caller releases once the execution ends.
void PythonToParamValue(const TPytonValueInfo& v, uint16_t dataType, std::vector<TSharedObject*>& held, Variant& out);
// The module's PythonTypeToDataType with size 0 (type-cast rules).
[[nodiscard]] uint16_t CursorPythonTypeToDataType(TPythonType kind);

// ---- stored values to Python

// Reads the non-null value of field in the record rec (a new reference;
// never NULL).
using TPyReadField = PyObject*(TFieldDesc* field, uint8_t* rec, TLxRecordSet& recordSet);

// How a column that a type-cast rule presents as another data type is
// read (Python_ToPython.cpp).
struct TPyMappedRead;

// How one column of a result becomes a Python value, chosen once per result.
struct TPyColumnRead {
  TFieldDesc* Field = nullptr;
  TPyReadField* Read = nullptr;
  // Where the null flag is read: the offset of the field's indicator byte in
  // the record (>= 0), or one of the rules below zero (Python_ToPython.cpp).
  int32_t NullAt = 0;
  // Set for a column under a type-cast rule: it is read through the rule's
  // converters instead of Read.
  std::shared_ptr<const TPyMappedRead> Mapped;
};

// The readers of the visible fields of the record set's result.
void PrepareColumnReads(TLxRecordSet& recordSet, std::vector<TPyColumnRead>& columns);
// The row tuple of the record rec (a new reference).
[[nodiscard]] PyObject* BuildRow(const std::vector<TPyColumnRead>& columns, uint8_t* rec, TLxRecordSet& recordSet);
