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
// The size of a str (UTF-8 bytes), bytes-like or binary value; 0 for the
// other kinds.
[[nodiscard]] Py_ssize_t ParamSizeOf(PyObject* value, TPythonType kind);
// The data type of a parameter kind (dtUnknown for none).
[[nodiscard]] uint16_t KindToDataType(TPythonType kind, Py_ssize_t size);
[[nodiscard]] const char* KindName(TPythonType kind);
// The kind that holds values of both kinds without change, or ptUnknown.
[[nodiscard]] TPythonType WidenKind(TPythonType a, TPythonType b);
// The value v as a parameter value of dataType. Value objects made for it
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
// The values of a procedure's parameters after the call: None without
// parameters, else a tuple (a new reference).
[[nodiscard]] PyObject* OutputValues(TParamDescs& params);
