// Geometric values in the server's text forms. Numbers are read and written
// as the server's float8 does, with "." whatever the format settings say.
#include <cmath>
#include <cstring>
#include <limits>

#include "pgvalues/PgObjects.h"

namespace {

const char* const InvalidGeometric = "Invalid geometric string";
const char* const InvalidPoint = "Invalid POINT string";

// The six blanks of the C locale's isspace, spelled out so that the process locale has no effect.
inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

void SkipSpace(std::string_view s, size_t& i) {
  while (i < s.size() && IsSpace(s[i])) ++i;
}

// "(x,y)" or "x,y" at i; i moves past it and the blanks after a closing
// parenthesis.
bool DecodePair(std::string_view s, size_t& i, double& x, double& y) {
  SkipSpace(s, i);
  // The closing parenthesis is required exactly when one was opened: "(1,2" fails, while in "1,2)"
  // the parenthesis is not consumed and is left for the caller to judge.
  bool delimited = i < s.size() && s[i] == '(';
  if (delimited) ++i;
  if (!PgObjects::ScanPgFloat(s, i, x)) return false;
  if (i >= s.size() || s[i] != ',') return false;
  ++i;
  if (!PgObjects::ScanPgFloat(s, i, y)) return false;
  if (delimited) {
    if (i >= s.size() || s[i] != ')') return false;
    ++i;
    SkipSpace(s, i);
  }
  return true;
}

// The point count of a list of pairs: the commas must be odd in number.
int32_t PairCount(std::string_view s) {
  int64_t commas = 0;
  for (char c : s)
    if (c == ',') ++commas;
  // A pair holds one comma and neighbours are joined by one more, so n pairs have 2n-1:
  // "(1,2),(3,4)" has 3 commas and gives 2. An even count, zero included, gives -1.
  if (commas % 2 == 0) return -1;
  int64_t n = (commas + 1) / 2;
  return n > INT32_MAX ? -1 : static_cast<int32_t>(n);
}

// The server's path syntax with npts pairs from i: "[...]" (open when
// allowed), "(...)", or bare pairs. i moves past the closing delimiters.
bool DecodePath(std::string_view s, size_t& i, int32_t npts, bool allowOpen, std::vector<double>& coords,
                bool& open) {
  // Counts the enclosing delimiter taken here, not the parentheses of the single pairs, which
  // DecodePair consumes.
  int32_t depth = 0;
  SkipSpace(s, i);
  open = i < s.size() && s[i] == '[';
  if (open) {
    if (!allowOpen) return false;
    ++depth;
    ++i;
  } else if (i < s.size() && s[i] == '(') {
    // Looks ahead before consuming. A second parenthesis, as in "((1,2),(3,4))", makes the first
    // an enclosure; in "(1,2),(3,4)" the first belongs to the pair and must stay for DecodePair.
    size_t cp = i + 1;
    SkipSpace(s, cp);
    if (cp < s.size() && s[cp] == '(') {
      ++depth;
      i = cp;
    } else if (s.rfind('(') == i) {
      // The only opening parenthesis: it encloses bare pairs.
      ++depth;
      i = cp;
    }
  }
  coords.clear();
  coords.reserve(static_cast<size_t>(npts) * 2);
  for (int32_t k = 0; k < npts; ++k) {
    double x, y;
    if (!DecodePair(s, i, x, y)) return false;
    coords.push_back(x);
    coords.push_back(y);
    // The comma between pairs is optional at this point, so "(1,2)(3,4)" decodes when npts is 2.
    if (i < s.size() && s[i] == ',') ++i;
  }
  while (depth > 0) {
    if (i < s.size() && (s[i] == ')' || (s[i] == ']' && open && depth == 1))) {
      --depth;
      ++i;
      SkipSpace(s, i);
    } else {
      return false;
    }
  }
  // Text after i is not judged here: the callers compare i with the size themselves.
  return true;
}

// The server's fuzzy comparisons of coordinates.
constexpr double GeoEpsilon = 1.0e-06;
// The exact comparison comes first because equal infinities differ by NaN, which would fail the
// tolerance test. 1 and 1.0000005 count as equal; NaN equals nothing.
bool FPEq(double a, double b) { return a == b || std::fabs(a - b) <= GeoEpsilon; }
bool FPZero(double a) { return std::fabs(a) <= GeoEpsilon; }

// Writes null points too, with the coordinates they hold, so callers test the nullness of the
// whole value first.
void AppendPoints(std::string& out, const std::vector<TPgPoint*>& points) {
  for (size_t k = 0; k < points.size(); ++k) {
    if (k > 0) out += ',';
    points[k]->AppendText(out);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// TPgPoint

void TPgPoint::SetX(double value) {
  FIsNull = false;
  FX = value;
}

void TPgPoint::SetY(double value) {
  FIsNull = false;
  FY = value;
}

// Appends without looking at the null flag, which lets arrays and circles build their text in one
// string.
void TPgPoint::AppendText(std::string& result) const {
  result += '(';
  result += PgObjects::PgFloatToText(FX);
  result += ',';
  result += PgObjects::PgFloatToText(FY);
  result += ')';
}

std::string TPgPoint::GetAsString() const {
  if (GetIsNull()) return std::string();
  std::string result;
  AppendText(result);
  return result;
}

void TPgPoint::SetAsString(const std::string& value) {
  FIsNull = false;
  size_t i = 0;
  // Parsed into locals and stored only once the whole text is accepted, so a throw leaves the old
  // coordinates in place.
  double x, y;
  if (!DecodePair(value, i, x, y)) throw EConvertError(InvalidPoint);
  SkipSpace(value, i);
  if (i != value.size()) throw EConvertError(InvalidPoint);
  FX = x;
  FY = y;
}

void TPgPoint::Assign(const TPgSharedObject* source) {
  if (auto* p = dynamic_cast<const TPgPoint*>(source)) {
    TPgSharedObject::Assign(source);
    FX = p->FX;
    FY = p->FY;
  }
}

// ---------------------------------------------------------------------------
// TPgPointsArray

TPgPointsArray::~TPgPointsArray() { SetCount(0); }

// Nullness follows the points and not FIsNull: an empty array is null, and a single non-null point
// makes the whole non-null.
bool TPgPointsArray::GetIsNull() const {
  for (const TPgPoint* p : FPoints)
    if (!p->GetIsNull()) return false;
  return true;
}

// The array owns its points. Shrinking frees them from the end, growing appends new ones, and
// those that remain keep their values; the destructor passes 0 to free them all.
void TPgPointsArray::SetCount(int32_t value) {
  if (value < 0) throw EListError(Format("List count out of bounds (%d)", value));
  while (static_cast<int32_t>(FPoints.size()) > value) {
    TPgPoint* p = FPoints.back();
    FPoints.pop_back();
    p->Free();
  }
  // With the room reserved, push_back cannot reallocate and throw while a new point is not yet
  // stored.
  FPoints.reserve(static_cast<size_t>(value));
  while (static_cast<int32_t>(FPoints.size()) < value) FPoints.push_back(new TPgPoint());
}

TPgPoint* TPgPointsArray::GetPoint(int32_t index) const {
  if (index < 0 || index >= static_cast<int32_t>(FPoints.size()))
    throw EListError(Format("List index out of bounds (%d)", index));
  return FPoints[static_cast<size_t>(index)];
}

std::string TPgPointsArray::GetAsString() const {
  if (GetIsNull()) return std::string();
  bool closed = GetIsClosed();
  std::string result;
  result += closed ? '(' : '[';
  AppendPoints(result, FPoints);
  result += closed ? ')' : ']';
  return result;
}

// A fixedCount of 0 takes the count from the commas in text; segments and boxes pass 2. True means
// that the whole text was used and coords holds x and y alternately.
bool TPgPointsArray::DecodePoints(std::string_view text, int32_t fixedCount, std::vector<double>& coords,
                                  bool& open) {
  int32_t npts = fixedCount;
  size_t i = 0;
  if (npts == 0) {
    npts = PairCount(text);
    if (npts <= 0) return false;
    // A path may have one parenthesis around bare pairs: "(1,2,3,4)".
    SkipSpace(text, i);
    int32_t depth = 0;
    // For "(1,2,3,4)" three commas give npts 2; the parenthesis is taken here, DecodePath reads
    // the bare pairs, and depth makes the closing one mandatory afterwards.
    if (i < text.size() && text[i] == '(' && text.rfind('(') == i) {
      ++i;
      ++depth;
    }
    if (!DecodePath(text, i, npts, true, coords, open)) return false;
    if (depth > 0) {
      if (i >= text.size() || text[i] != ')') return false;
      ++i;
      SkipSpace(text, i);
    }
  } else if (!DecodePath(text, i, npts, true, coords, open)) {
    return false;
  }
  return i == text.size();
}

// Four numbers x0,y0,x1,y1 make two points. The setters also clear each point's null flag, on
// which GetIsNull depends.
void TPgPointsArray::StorePoints(const std::vector<double>& coords) {
  int32_t n = static_cast<int32_t>(coords.size() / 2);
  SetCount(n);
  for (int32_t k = 0; k < n; ++k) {
    FPoints[static_cast<size_t>(k)]->SetX(coords[static_cast<size_t>(2 * k)]);
    FPoints[static_cast<size_t>(k)]->SetY(coords[static_cast<size_t>(2 * k + 1)]);
  }
}

void TPgPointsArray::SetAsString(const std::string& value) {
  FIsNull = false;
  std::vector<double> coords;
  bool open;
  if (!DecodePoints(value, 0, coords, open)) throw EConvertError(InvalidGeometric);
  StorePoints(coords);
  // Only text starting with "[" counts as open; parenthesised and bare lists are closed.
  SetIsClosed(!open);
}

void TPgPointsArray::Assign(const TPgSharedObject* source) {
  auto* src = dynamic_cast<const TPgPointsArray*>(source);
  if (!src || src == this) return;
  TPgSharedObject::Assign(source);
  // Resizing first lets the points pair up by index. Values are copied into this array's own
  // points, so the two arrays share none.
  SetCount(src->GetCount());
  for (size_t k = 0; k < FPoints.size(); ++k) FPoints[k]->Assign(src->FPoints[k]);
}

// ---------------------------------------------------------------------------
// Line segments, boxes, paths

std::string TPgLSeg::GetAsString() const {
  if (GetIsNull()) return std::string();
  std::string result = "[";
  AppendPoints(result, FPoints);
  result += ']';
  return result;
}

void TPgLSeg::SetAsString(const std::string& value) {
  FIsNull = false;
  std::vector<double> coords;
  bool open;
  // open only satisfies the call: a segment keeps no such state, and its text is written with
  // brackets whichever delimiters were read.
  if (!DecodePoints(value, 2, coords, open)) throw EConvertError(InvalidGeometric);
  StorePoints(coords);
}

std::string TPgBox::GetAsString() const {
  if (GetIsNull()) return std::string();
  // The corners are written without an outer delimiter, as in "(3,4),(1,2)".
  std::string result;
  AppendPoints(result, FPoints);
  return result;
}

void TPgBox::SetAsString(const std::string& value) {
  FIsNull = false;
  std::vector<double> coords;
  bool open;
  if (!DecodePoints(value, 2, coords, open)) throw EConvertError(InvalidGeometric);
  StorePoints(coords);
}

void TPgPath::Assign(const TPgSharedObject* source) {
  TPgPointsArray::Assign(source);
  // Another kind of point array supplies its points but leaves the closed flag as it was.
  if (auto* p = dynamic_cast<const TPgPath*>(source)) FIsClosed = p->FIsClosed;
}

// ---------------------------------------------------------------------------
// TPgCircle

TPgCircle::TPgCircle() : FCenter(new TPgPoint()) {}

TPgCircle::~TPgCircle() { ReleaseShared(FCenter); }

// SetRadius clears only the circle's own flag, so a null centre keeps the circle null.
bool TPgCircle::GetIsNull() const { return FIsNull || FCenter->GetIsNull(); }

void TPgCircle::SetRadius(double value) {
  FIsNull = false;
  FRadius = value;
}

std::string TPgCircle::GetAsString() const {
  if (GetIsNull()) return std::string();
  std::string result = "<";
  FCenter->AppendText(result);
  result += ',';
  result += PgObjects::PgFloatToText(FRadius);
  result += '>';
  return result;
}

void TPgCircle::SetAsString(const std::string& value) {
  FIsNull = false;
  std::string_view s = value;
  size_t i = 0;
  int32_t depth = 0;
  SkipSpace(s, i);
  if (i < s.size() && s[i] == '<') {
    ++depth;
    ++i;
  } else if (i < s.size() && s[i] == '(') {
    // A lone parenthesis belongs to the centre, as in "(1,2),3"; only a second one, as in
    // "((1,2),3)", makes the first an enclosure.
    size_t cp = i + 1;
    SkipSpace(s, cp);
    if (cp < s.size() && s[cp] == '(') {
      ++depth;
      i = cp;
    }
  }
  double x, y, r;
  if (!DecodePair(s, i, x, y)) throw EConvertError(InvalidGeometric);
  if (i < s.size() && s[i] == ',') ++i;
  // Zero is allowed, and so is NaN, for which r < 0 is false.
  if (!PgObjects::ScanPgFloat(s, i, r) || r < 0) throw EConvertError(InvalidGeometric);
  while (depth > 0) {
    if (i < s.size() && (s[i] == ')' || (s[i] == '>' && depth == 1))) {
      --depth;
      ++i;
      SkipSpace(s, i);
    } else {
      throw EConvertError(InvalidGeometric);
    }
  }
  if (i != s.size()) throw EConvertError(InvalidGeometric);
  FCenter->SetX(x);
  FCenter->SetY(y);
  FRadius = r;
}

void TPgCircle::Assign(const TPgSharedObject* source) {
  if (auto* c = dynamic_cast<const TPgCircle*>(source)) {
    TPgSharedObject::Assign(source);
    // The value is copied into this circle's own centre; the pointers stay apart, so each
    // destructor releases its own.
    FCenter->Assign(c->FCenter);
    FRadius = c->FRadius;
  }
}

// ---------------------------------------------------------------------------
// TPgLine

void TPgLine::SetA(double value) {
  FIsNull = false;
  FA = value;
}
void TPgLine::SetB(double value) {
  FIsNull = false;
  FB = value;
}
void TPgLine::SetC(double value) {
  FIsNull = false;
  FC = value;
}

std::string TPgLine::GetAsString() const {
  if (GetIsNull()) return std::string();
  std::string result = "{";
  result += PgObjects::PgFloatToText(FA);
  result += ',';
  result += PgObjects::PgFloatToText(FB);
  result += ',';
  result += PgObjects::PgFloatToText(FC);
  result += '}';
  return result;
}

void TPgLine::SetAsString(const std::string& value) {
  FIsNull = false;
  std::string_view s = value;
  size_t i = 0;
  SkipSpace(s, i);
  double a, b, c;
  if (i < s.size() && s[i] == '{') {
    ++i;
    // s[i++] tests the separator and steps past it. The size test must come before it to keep the
    // index in range.
    if (!PgObjects::ScanPgFloat(s, i, a) || i >= s.size() || s[i++] != ',') throw EConvertError(InvalidGeometric);
    if (!PgObjects::ScanPgFloat(s, i, b) || i >= s.size() || s[i++] != ',') throw EConvertError(InvalidGeometric);
    if (!PgObjects::ScanPgFloat(s, i, c) || i >= s.size() || s[i++] != '}') throw EConvertError(InvalidGeometric);
    SkipSpace(s, i);
    // With A and B both within the tolerance of zero there is no line, so "{0,0,5}" is refused.
    if (i != s.size() || (FPZero(a) && FPZero(b))) throw EConvertError(InvalidGeometric);
  } else {
    // Two distinct points on the line, in the line segment syntax.
    std::vector<double> p;
    bool open;
    if (!DecodePath(s, i, 2, true, p, open) || i != s.size()) throw EConvertError(InvalidGeometric);
    double x1 = p[0], y1 = p[1], x2 = p[2], y2 = p[3];
    if (FPEq(x1, x2) && FPEq(y1, y2)) throw EConvertError(InvalidGeometric);
    // The coefficients satisfy A*x + B*y + C = 0: points (3,0) and (3,5) give {-1,0,3}. Testing x
    // first also keeps the slope below from dividing by a difference near zero.
    if (FPEq(x1, x2)) {
      a = -1;
      b = 0;
      c = x1;
    } else if (FPEq(y1, y2)) {
      a = 0;
      b = -1;
      c = y1;
    } else {
      // Points (0,1) and (2,5) give a = -4 / -2 = 2, b = -1 and c = 1 - 2*0 = 1.
      a = (y1 - y2) / (x1 - x2);
      b = -1;
      c = y1 - a * x1;
      // No negative zero in C.
      if (c == 0.0) c = 0.0;
    }
  }
  FA = a;
  FB = b;
  FC = c;
}

void TPgLine::Assign(const TPgSharedObject* source) {
  if (auto* l = dynamic_cast<const TPgLine*>(source)) {
    TPgSharedObject::Assign(source);
    FA = l->FA;
    FB = l->FB;
    FC = l->FC;
  }
}
