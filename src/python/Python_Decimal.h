// Decimals: the decimal module's class, the Decimals of fetched numerics and
// of money texts, and the plain text of a Decimal parameter.
//
// A Decimal of a numeric is written in place where the interpreter allows it
// (the fast path, below); every other Decimal is made by the decimal module
// from the value's text. Errors are native exceptions (EPythonError with the
// Python error set).
#pragma once

#include "python/Python_Types.h"

#include <string>

class TPgNumeric;

// Finds the decimal module's class and sets up the conversion (the cursor
// type's start-up calls it; a second call sets the fast path up again).
// False with a Python error.
[[nodiscard]] bool InitDecimalConversion();

// The fast path: on the interpreters it is tested on (CPython 3.11 to 3.13,
// builds with the interpreter lock), the Decimal of a numeric of at most 76
// significant digits is written into a new object of the C implementation's
// layout instead of being parsed from text. It is used only when a probe at
// start-up found that layout in Decimals the module made, and never when the
// environment variable below is set to a non-empty value at import.
constexpr const char* DecimalFastPathSwitch = "POSTGRESQL_NO_DECIMAL_FAST_PATH";
// Whether the fast path is in use.
[[nodiscard]] bool DecimalsWrittenInPlace();

// New references.
[[nodiscard]] PyObject* NumericToDecimal(const TPgNumeric& n);
// The same always through the decimal module's reading of the value's text.
[[nodiscard]] PyObject* NumericToDecimalByText(const TPgNumeric& n);
// Decimal(text) of a plain decimal text.
[[nodiscard]] PyObject* DecimalFromText(const std::string& text);

// value is a decimal.Decimal (or of a subclass).
[[nodiscard]] bool IsDecimal(PyObject* value);
// The plain text of a Decimal ("NaN", "Infinity", "-Infinity" for the
// specials), which the numeric value reads without loss. Calls the value's
// methods: user code may run.
[[nodiscard]] std::string DecimalText(PyObject* value);
