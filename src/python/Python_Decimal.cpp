#include "python/Python_Decimal.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "pgvalues/PgObjects.h"

namespace {

PyObject* gDecimalClass = nullptr;  // one reference, for the life of the process
newfunc gDecimalNew = nullptr;      // Decimal's own tp_new when calling it is all that Decimal(text) does
// create_decimal of a decimal context whose precision and exponent limits are
// the largest there are: it makes the Decimal of a text exactly as
// Decimal(text) does, without the keyword parsing and the look-up of the
// thread's context. One reference; nullptr when it could not be made.
PyObject* gCreateExactDecimal = nullptr;
PyObject* gDecimalArgs = nullptr;  // a one-item argument tuple kept for the next call; nullptr while in use

// callable(arg) through an argument tuple that is used again for the next
// call once nobody else holds it (new reference; arg is taken over).
PyObject* CallWithKeptTuple(PyObject* callable, PyObject* arg) {
  PyObject* args = gDecimalArgs;
  gDecimalArgs = nullptr;
  if (args == nullptr && (args = PyTuple_New(1)) == nullptr) {
    Py_DECREF(arg);
    throw EPythonError();
  }
  PyTuple_SET_ITEM(args, 0, arg);
  PyObject* result = PyObject_Call(callable, args, nullptr);
  if (Py_REFCNT(args) == 1 && gDecimalArgs == nullptr) {
    PyTuple_SET_ITEM(args, 0, nullptr);
    Py_DECREF(arg);
    gDecimalArgs = args;
  } else {
    Py_DECREF(args);
  }
  return PyCheck(result);
}

// ---- the fast path: Decimals written in place.
//
// A Decimal of the decimal module's C implementation holds a sign, an
// exponent and a coefficient in words of 19 decimal digits, with room for four
// words inside the object. Parsing the text of a numeric takes the module
// about a thousand instructions; the Decimal of a plain text of at most 76
// significant digits is written into a new object instead, in a few dozen.
// That layout is the implementation's own, not an interface: it is used only
// on the interpreters it is tested on, and there only after
// ProbeDecimalLayout has found it in Decimals that the module made from
// text, and found the objects made here equal to those in every respect.

#ifdef Py_GIL_DISABLED
constexpr bool InterpreterLock = false;
#else
constexpr bool InterpreterLock = true;
#endif
// CPython 3.11, 3.12 and 3.13 with the interpreter lock.
constexpr bool FastPathTested = PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030E0000 && InterpreterLock;

struct TDecimalValue {
  uint8_t Flags;
  Py_ssize_t Exponent;
  Py_ssize_t Digits;  // decimal digits of the coefficient, at least 1
  Py_ssize_t Length;  // words in use, at least 1
  Py_ssize_t Allocated;
  uint64_t* Data;
};

constexpr Py_ssize_t DecimalInlineWords = 4;
constexpr size_t DecimalWordDigits = 19;
constexpr size_t DecimalInPlaceDigits = DecimalWordDigits * DecimalInlineWords;

struct TDecimalObject {
  PyObject_HEAD
  Py_hash_t Hash;
  TDecimalValue Value;
  uint64_t Words[DecimalInlineWords];
};

constexpr uint8_t DecimalNegative = 1;
constexpr uint8_t DecimalStaticObject = 16;
constexpr uint8_t DecimalStaticData = 32;

bool gDecimalInPlace = false;  // set once the probe has passed

// A plain decimal text: an optional "-", digits with at most one ".", at
// least one digit.
struct TDecimalParts {
  bool Negative = false;
  Py_ssize_t Exponent = 0;
  Py_ssize_t Digits = 1;
  Py_ssize_t Length = 1;
  uint64_t Words[DecimalInlineWords] = {};
};

// The parts of a plain decimal text as Decimal(text) reads it; false for
// any other text (exponents, NaN, infinities, blanks) and for a coefficient
// of more than 76 significant digits.
bool SplitDecimalText(const char* text, size_t length, TDecimalParts& parts) {
  const char* p = text;
  const char* const end = text + length;
  parts = TDecimalParts{};
  parts.Negative = p < end && *p == '-';
  if (parts.Negative) ++p;
  char digits[DecimalInPlaceDigits];
  size_t count = 0;  // significant digits, leading zeros dropped
  Py_ssize_t fraction = 0;
  bool dot = false;
  bool any = false;
  for (; p < end; ++p) {
    const char c = *p;
    if (c == '.') {
      if (dot) return false;
      dot = true;
      continue;
    }
    if (c < '0' || c > '9') return false;
    any = true;
    if (dot) ++fraction;
    if (count == 0 && c == '0') continue;
    if (count == DecimalInPlaceDigits) return false;
    digits[count++] = c;
  }
  if (!any) return false;
  parts.Exponent = -fraction;
  if (count == 0) return true;  // zero: one digit, one word of 0
  parts.Digits = static_cast<Py_ssize_t>(count);
  parts.Length = static_cast<Py_ssize_t>((count + DecimalWordDigits - 1) / DecimalWordDigits);
  // Words from the least significant end.
  size_t stop = count;
  for (Py_ssize_t w = 0; w < parts.Length; ++w) {
    const size_t start = stop > DecimalWordDigits ? stop - DecimalWordDigits : 0;
    uint64_t word = 0;
    for (size_t i = start; i < stop; ++i) word = word * 10 + static_cast<uint64_t>(digits[i] - '0');
    parts.Words[w] = word;
    stop = start;
  }
  return true;
}

// A new Decimal of parts (new reference), allocated by the Decimal type's
// own allocator as the decimal module allocates its objects.
PyObject* NewDecimalInPlace(const TDecimalParts& parts) {
  auto* type = reinterpret_cast<PyTypeObject*>(gDecimalClass);
  PyObject* o = PyCheck(type->tp_alloc(type, 0));
  auto* d = reinterpret_cast<TDecimalObject*>(o);
  d->Hash = -1;
  const uint8_t sign = parts.Negative ? DecimalNegative : 0;
  d->Value.Flags = static_cast<uint8_t>(DecimalStaticObject | DecimalStaticData | sign);
  d->Value.Exponent = parts.Exponent;
  d->Value.Digits = parts.Digits;
  d->Value.Length = parts.Length;
  d->Value.Allocated = DecimalInlineWords;
  d->Value.Data = d->Words;
  std::memcpy(d->Words, parts.Words, sizeof(d->Words));
  return o;
}

// ---- Decimals made by the decimal module from text (the fallback)

// Decimal(text) through the decimal module's own reading of the text.
PyObject* DecimalFromAsciiText(const char* text, size_t length) {
  TPyRef s(PyCheck(PyUnicode_New(static_cast<Py_ssize_t>(length), 127)));
  std::memcpy(PyUnicode_DATA(s.Get()), text, length);
  if (gCreateExactDecimal != nullptr) return CallWithKeptTuple(gCreateExactDecimal, s.Release());
  if (gDecimalNew == nullptr) return PyCheck(PyObject_CallOneArg(gDecimalClass, s.Get()));
  TPyRef args(PyCheck(PyTuple_New(1)));
  PyTuple_SET_ITEM(args.Get(), 0, s.Release());
  return PyCheck(gDecimalNew(reinterpret_cast<PyTypeObject*>(gDecimalClass), args.Get(), nullptr));
}

// Decimal(text) of ASCII text: written in place when it may be.
PyObject* DecimalFromAscii(const char* text, size_t length) {
  if (gDecimalInPlace) {
    TDecimalParts parts;
    if (SplitDecimalText(text, length, parts)) return NewDecimalInPlace(parts);
  }
  return DecimalFromAsciiText(text, length);
}

// Decimal(text): ASCII text through make (DecimalFromAscii, or the decimal
// module's own reading), any other through Decimal itself.
using TDecimalMaker = PyObject* (*)(const char* text, size_t length);
PyObject* DecimalOfText(const std::string& text, TDecimalMaker make) {
  for (char c : text)
    if (static_cast<unsigned char>(c) > 127) {
      TPyRef s(PyCheck(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()))));
      return PyCheck(PyObject_CallOneArg(gDecimalClass, s.Get()));
    }
  return make(text.data(), text.size());
}

// ---- the texts and parts of numerics

// The two digits of 0 to 99, one pair after another.
constexpr char DigitPairs[] =
    "00010203040506070809101112131415161718192021222324"
    "25262728293031323334353637383940414243444546474849"
    "50515253545556575859606162636465666768697071727374"
    "75767778798081828384858687888990919293949596979899";

// The text of a finite numeric as TPgNumeric::ToText writes it with ".",
// into buffer; 0 when it would not fit or a digit is out of range (the
// caller then takes the value's own text).
size_t WriteNumericText(const TPgNumeric& n, char* buffer, size_t capacity) {
  const TPgNumeric::TDigitArray& digits = n.GetDigits();
  const int64_t count = static_cast<int64_t>(digits.size());
  const int64_t weight = n.GetWeight();
  const int64_t intGroups = weight >= 0 ? weight + 1 : 0;
  const int64_t fracGroups = std::max<int64_t>(count - weight - 1, 0);
  const int64_t bound = 2 + std::max<int64_t>(intGroups * 4, 1) + std::max<int64_t>(fracGroups * 4, n.GetDScale());
  if (bound > static_cast<int64_t>(capacity)) return 0;
  bool nonZero = false;
  for (uint16_t d : digits) {
    if (d > 9999) return 0;
    nonZero = nonZero || d != 0;
  }
  char* p = buffer;
  if (n.IsNegative() && nonZero) *p++ = '-';
  // A group of four digits as two pairs.
  auto put4 = [&p](uint16_t d) {
    std::memcpy(p, DigitPairs + 2 * (d / 100), 2);
    std::memcpy(p + 2, DigitPairs + 2 * (d % 100), 2);
    p += 4;
  };
  // Integer part, without leading zeros.
  char* const intStart = p;
  for (int64_t i = 0; i <= weight; ++i) {
    const uint16_t d = i < count ? digits[static_cast<size_t>(i)] : 0;
    if (p != intStart)
      put4(d);
    else if (d != 0)
      p = std::to_chars(p, p + 4, d).ptr;
  }
  if (p == intStart) *p++ = '0';
  // Fraction: every digit, trailing zeros dropped, then padded to the scale.
  char* const dot = p++;
  *dot = '.';
  for (int64_t i = weight + 1; i < count; ++i) put4(i < 0 ? 0 : digits[static_cast<size_t>(i)]);
  while (p > dot + 1 && p[-1] == '0') --p;
  while (p - (dot + 1) < n.GetDScale()) *p++ = '0';
  if (p == dot + 1) p = dot;
  return static_cast<size_t>(p - buffer);
}

// The parts of the Decimal of WriteNumericText's text for a finite numeric
// whose coefficient in that text has at most 19 digits, read from its digit
// groups; false for any other (the caller then writes the text).
bool SplitNumeric(const TPgNumeric& n, TDecimalParts& parts) {
  if (n.IsNaN() || n.IsInfinity()) return false;
  // 10^0 to 10^19.
  static constexpr auto Powers = [] {
    std::array<uint64_t, 20> p{};
    p[0] = 1;
    for (size_t i = 1; i < p.size(); ++i) p[i] = p[i - 1] * 10;
    return p;
  }();
  const TPgNumeric::TDigitArray& digits = n.GetDigits();
  const int64_t count = static_cast<int64_t>(digits.size());
  const int64_t weight = n.GetWeight();
  // The text's digits are the groups first..last, the missing ones 0: the
  // integer part from group 0 (none when the weight is negative), the
  // fraction up to the last group.
  const int64_t first = weight >= 0 ? 0 : weight + 1;
  const int64_t last = std::max(weight, count - 1);
  if (last - first + 1 > 5) return false;
  uint64_t c = 0;
  bool nonZero = false;
  for (int64_t i = first; i <= last; ++i) {
    const uint16_t d = i >= 0 && i < count ? digits[static_cast<size_t>(i)] : 0;
    if (d > 9999) return false;
    if (c > (UINT64_MAX - 9999) / 10000) return false;
    c = c * 10000 + d;
    nonZero = nonZero || d != 0;
  }
  // The fraction: its trailing zeros dropped, then padded to the scale.
  const int64_t fraction = 4 * std::max<int64_t>(count - 1 - weight, 0);
  int64_t kept = fraction;
  uint64_t stripped = c;
  while (kept > 0 && stripped % 10 == 0 && stripped != 0) {
    stripped /= 10;
    --kept;
  }
  if (stripped == 0) kept = 0;
  const int64_t scale = std::max<int64_t>(n.GetDScale(), kept);
  if (scale <= fraction) {
    // Only zeros are dropped: twenty of them leave nothing of a 64-bit value.
    const int64_t drop = fraction - scale;
    c = drop < static_cast<int64_t>(Powers.size()) ? c / Powers[static_cast<size_t>(drop)] : 0;
  } else {
    const int64_t pad = scale - fraction;
    if (pad >= 19 || c > (Powers[19] - 1) / Powers[static_cast<size_t>(pad)]) return false;
    c *= Powers[static_cast<size_t>(pad)];
  }
  if (c >= Powers[19]) return false;
  parts = TDecimalParts{};
  parts.Negative = n.IsNegative() && nonZero;
  parts.Exponent = static_cast<Py_ssize_t>(-scale);
  Py_ssize_t digitCount = 1;
  while (digitCount < 19 && c >= Powers[digitCount]) ++digitCount;
  parts.Digits = digitCount;
  parts.Length = 1;
  parts.Words[0] = c;
  return true;
}

// The Decimal of a numeric's text, made from the text by make.
PyObject* NumericFromText(const TPgNumeric& n, TDecimalMaker make) {
  switch (n.GetSign()) {
    case TPgNumeric::NumericNaN: return make("NaN", 3);
    case TPgNumeric::NumericPInf: return make("Infinity", 8);
    case TPgNumeric::NumericNInf: return make("-Infinity", 9);
    default: break;
  }
  char buffer[160];
  const size_t length = WriteNumericText(n, buffer, sizeof(buffer));
  if (length > 0) return make(buffer, length);
  return DecimalOfText(n.GetAsString(), make);
}

// ---- start-up

// The context behind gCreateExactDecimal: every text is held without
// rounding, and one that is no number raises InvalidOperation as
// Decimal(text) does. It is used only when it makes Decimal itself; without
// it, Decimal is called.
void MakeExactDecimalContext() {
  TPyRef decimal(PyCheck(PyImport_ImportModule("decimal")));
  TPyRef contextClass(PyObject_GetAttrString(decimal.Get(), "Context"));
  TPyRef maxPrec(PyObject_GetAttrString(decimal.Get(), "MAX_PREC"));
  TPyRef maxEmax(PyObject_GetAttrString(decimal.Get(), "MAX_EMAX"));
  TPyRef minEmin(PyObject_GetAttrString(decimal.Get(), "MIN_EMIN"));
  TPyRef invalid(PyObject_GetAttrString(decimal.Get(), "InvalidOperation"));
  if (!contextClass || !maxPrec || !maxEmax || !minEmin || !invalid) {
    PyErr_Clear();
    return;
  }
  TPyRef kwargs(PyCheck(PyDict_New()));
  TPyRef traps(PyCheck(PyList_New(1)));
  PyList_SET_ITEM(traps.Get(), 0, invalid.Release());
  TPyRef zero(PyCheck(PyLong_FromLong(0)));
  PyCheck(PyDict_SetItemString(kwargs.Get(), "prec", maxPrec.Get()));
  PyCheck(PyDict_SetItemString(kwargs.Get(), "Emax", maxEmax.Get()));
  PyCheck(PyDict_SetItemString(kwargs.Get(), "Emin", minEmin.Get()));
  PyCheck(PyDict_SetItemString(kwargs.Get(), "clamp", zero.Get()));
  PyCheck(PyDict_SetItemString(kwargs.Get(), "traps", traps.Get()));
  TPyRef noArgs(PyCheck(PyTuple_New(0)));
  TPyRef context(PyObject_Call(contextClass.Get(), noArgs.Get(), kwargs.Get()));
  TPyRef create(context ? PyObject_GetAttrString(context.Get(), "create_decimal") : nullptr);
  if (!create) {
    PyErr_Clear();
    return;
  }
  // Only a context that gives Decimal itself, the same value and exponent.
  TPyRef probe(PyObject_CallFunction(create.Get(), "s", "-0.0100"));
  if (!probe || Py_TYPE(probe.Get()) != reinterpret_cast<PyTypeObject*>(gDecimalClass)) {
    PyErr_Clear();
    return;
  }
  TPyRef text(PyCheck(PyObject_Str(probe.Get())));
  if (PyUnicode_CompareWithASCIIString(text.Get(), "-0.0100") == 0) gCreateExactDecimal = create.Release();
}

// The fast path may be tried: an interpreter it is tested on, the one the
// module was built for, and not switched off.
bool FastPathAllowed() {
  if (!FastPathTested) return false;
#if PY_VERSION_HEX >= 0x030B0000
  if ((Py_Version >> 16) != (PY_VERSION_HEX >> 16)) return false;
#endif
  const char* off = std::getenv(DecimalFastPathSwitch);
  return off == nullptr || *off == '\0';
}

// Repr(a) == repr(b), or both calls refused.
bool SameResult(PyObject* a, PyObject* b, const char* method) {
  TPyRef x(PyObject_CallMethod(a, method, nullptr));
  if (!x) PyErr_Clear();
  TPyRef y(PyObject_CallMethod(b, method, nullptr));
  if (!y) PyErr_Clear();
  if (!x || !y) return !x && !y;  // both refused, as the square root of a negative value is
  TPyRef xs(PyCheck(PyObject_Repr(x.Get())));
  TPyRef ys(PyCheck(PyObject_Repr(y.Get())));
  return PyUnicode_Compare(xs.Get(), ys.Get()) == 0;
}

// One Decimal written here is the decimal module's Decimal of the same text
// in every respect (layout, text, hash, tuple, arithmetic).
bool ProbeOneText(const char* text) {
  auto* type = reinterpret_cast<PyTypeObject*>(gDecimalClass);
  const size_t length = std::strlen(text);
  TDecimalParts parts;
  if (!SplitDecimalText(text, length, parts)) return false;
  TPyRef made(DecimalFromAsciiText(text, length));
  if (Py_TYPE(made.Get()) != type) return false;
  // The module's own object, read through this layout.
  const auto* d = reinterpret_cast<const TDecimalObject*>(made.Get());
  const uint8_t storage = DecimalStaticObject | DecimalStaticData;
  if (d->Value.Data != d->Words || d->Value.Allocated != DecimalInlineWords || (d->Value.Flags & storage) != storage ||
      (d->Value.Flags & ~storage) != (parts.Negative ? DecimalNegative : 0) || d->Value.Exponent != parts.Exponent ||
      d->Value.Digits != parts.Digits || d->Value.Length != parts.Length ||
      std::memcmp(d->Words, parts.Words, static_cast<size_t>(parts.Length) * sizeof(uint64_t)) != 0)
    return false;
  // One written here behaves as the module's own.
  TPyRef mine(NewDecimalInPlace(parts));
  if (PyObject_RichCompareBool(mine.Get(), made.Get(), Py_EQ) != 1 ||
      PyObject_Hash(mine.Get()) != PyObject_Hash(made.Get()))
    return false;
  for (const char* method : {"__str__", "__repr__", "as_tuple", "__neg__", "normalize", "sqrt", "__float__"})
    if (!SameResult(mine.Get(), made.Get(), method)) return false;
  TPyRef sum(PyCheck(PyNumber_Add(mine.Get(), made.Get())));
  TPyRef twice(PyCheck(PyNumber_Add(made.Get(), made.Get())));
  return PyObject_RichCompareBool(sum.Get(), twice.Get(), Py_EQ) == 1;
}

// True when the Decimals that the decimal module makes from text have the
// layout that NewDecimalInPlace writes, and the ones it writes are the same
// values in every respect. False with no Python error set.
bool ProbeDecimalLayout() {
  if (!PyType_Check(gDecimalClass)) return false;
  auto* type = reinterpret_cast<PyTypeObject*>(gDecimalClass);
  if (type->tp_basicsize != static_cast<Py_ssize_t>(sizeof(TDecimalObject)) || type->tp_itemsize != 0 ||
      type->tp_alloc == nullptr)
    return false;
  static const char* const texts[] = {
      "0", "-0", "0.00", "-0.0100", "1", "-1", "7.", ".5", "123.4500", "9999999999999999999",
      "10000000000000000000", "-18446744073709551615", "-12345678901234567890.123456789012345678901234567890",
      "0.000000000000000000000000000000000000000001", "000123.000",
      "1234567890123456789012345678901234567890123456789012345678901234567890123456",
      "-999999999999999999999999999999999999999999999999999999999999999999999999999.9"};
  bool same = true;
  try {
    for (const char* text : texts) {
      same = ProbeOneText(text);
      if (!same) break;
    }
  } catch (const EPythonError&) {
    same = false;
  }
  if (PyErr_Occurred()) PyErr_Clear();
  return same;
}

}  // namespace

bool InitDecimalConversion() {
  try {
    if (gDecimalClass == nullptr) {
      TPyRef decimal(PyCheck(PyImport_ImportModule("decimal")));
      gDecimalClass = PyCheck(PyObject_GetAttrString(decimal.Get(), "Decimal"));
    }
    // Decimal(text) is Decimal's tp_new when Decimal is a type of its own
    // that keeps object's initializer: then that is called directly.
    if (gDecimalNew == nullptr && PyType_Check(gDecimalClass)) {
      auto* decimalType = reinterpret_cast<PyTypeObject*>(gDecimalClass);
      if (decimalType->tp_new != nullptr && decimalType->tp_init == PyBaseObject_Type.tp_init)
        gDecimalNew = decimalType->tp_new;
    }
    if (gCreateExactDecimal == nullptr) MakeExactDecimalContext();
  } catch (const EPythonError&) {
    return false;
  }
  gDecimalInPlace = false;
  gDecimalInPlace = FastPathAllowed() && ProbeDecimalLayout();
  return true;
}

bool DecimalsWrittenInPlace() { return gDecimalInPlace; }

PyObject* NumericToDecimal(const TPgNumeric& n) {
  if (gDecimalInPlace) {
    TDecimalParts parts;
    if (SplitNumeric(n, parts)) return NewDecimalInPlace(parts);
  }
  return NumericFromText(n, DecimalFromAscii);
}

PyObject* NumericToDecimalByText(const TPgNumeric& n) { return NumericFromText(n, DecimalFromAsciiText); }

PyObject* DecimalFromText(const std::string& text) { return DecimalOfText(text, DecimalFromAscii); }

bool IsDecimal(PyObject* value) {
  return gDecimalClass != nullptr && PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(gDecimalClass));
}

std::string DecimalText(PyObject* value) {
  TPyRef finite(PyCheck(PyObject_CallMethod(value, "is_finite", nullptr)));
  if (finite.Get() != Py_True) {
    TPyRef isNaN(PyCheck(PyObject_CallMethod(value, "is_nan", nullptr)));
    if (isNaN.Get() == Py_True) return "NaN";
    TPyRef isSigned(PyCheck(PyObject_CallMethod(value, "is_signed", nullptr)));
    return isSigned.Get() == Py_True ? "-Infinity" : "Infinity";
  }
  TPyRef plain(PyCheck(PyUnicode_FromString("f")));
  TPyRef text(PyCheck(PyObject_Format(value, plain.Get())));
  return PyValueText(text.Get());
}
