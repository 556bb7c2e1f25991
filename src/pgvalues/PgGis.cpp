// PostGIS geometries: coordinates, SRID, the base geometry with its EWKT and
// hex EWKB reading and writing, and the points.
#include "pgvalues/PgGis.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/FormatSettings.h"

using namespace pggis;

namespace pggis_detail {

// Texts in messages are cut so that a huge input does not make a huge message.
std::string MsgText(std::string_view text) {
  // The limit counts bytes and leaves out the three dots, so a cut text comes out 203 bytes long.
  constexpr size_t kMax = 200;
  if (text.size() <= kMax) return std::string(text);
  return std::string(text.substr(0, kMax)) + "...";
}

// The message must hold one %s for the text; messages without a placeholder go to the overload
// below, which passes them on as they stand.
[[noreturn]] void Fail(const char* msg, std::string_view text) { throw Exception(Format(msg, MsgText(text))); }
[[noreturn]] void Fail(const char* msg) { throw Exception(msg); }

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

// Only ASCII letters change and the length stays the same, so a position found in the result is
// valid in the source text too. ParseBrackets relies on this when it looks for EMPTY.
std::string Upper(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return r;
}

std::string RemoveBlanks(std::string_view s) {
  std::string r;
  for (char c : s)
    if (!IsBlank(c)) r += c;
  return r;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Whole hex text to bytes: odd lengths and non-hex characters are refused.
std::vector<uint8_t> HexToBytes(std::string_view text) {
  // Checking the length first keeps the index 2 * i + 1 below within the text. An empty text
  // passes and gives no bytes.
  if (text.size() % 2 != 0) Fail(SInvalidLength, text);
  std::vector<uint8_t> bytes(text.size() / 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    int h = HexDigit(text[2 * i]), l = HexDigit(text[2 * i + 1]);
    if (h < 0 || l < 0) throw EConvertError(Format(SInvalidValue, MsgText(text)));
    bytes[i] = static_cast<uint8_t>(h << 4 | l);
  }
  return bytes;
}

static void AppendHex(std::string& out, const uint8_t* bytes, size_t count) {
  static const char kDigits[] = "0123456789ABCDEF";
  for (size_t i = 0; i < count; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
}

// Little-endian hex of a 32-bit value (the EWKB form of counts and SRIDs).
std::string HexUInt32LE(uint32_t v) {
  // Shifting out the low byte first gives the same digits on a host of any byte order: 4326 is
  // 0x10E6 and becomes "E6100000".
  uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                  static_cast<uint8_t>(v >> 24)};
  std::string s;
  AppendHex(s, b, 4);
  return s;
}

}  // namespace pggis_detail

// Reverses the four bytes, so hex digits read as one number turn into the value they hold in
// little-endian order: 0xE6100000 becomes 0x000010E6, which is 4326.
static uint32_t SwapUInt32(uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

namespace pggis_detail {

// The position just past the bracket that closes the one at open, or npos.
size_t MatchBracket(std::string_view s, size_t open) {
  // The character at open must be the opening bracket, so that depth is 1 from the first step on.
  // For "(0 0),(1 1)" and open 0 the result is 5, not the end of the text.
  int64_t depth = 0;
  for (size_t i = open; i < s.size(); ++i) {
    if (s[i] == '(') ++depth;
    else if (s[i] == ')' && --depth == 0) return i + 1;
  }
  return std::string_view::npos;
}

// Without the outer brackets when one pair encloses the whole text.
std::string StripOuter(const std::string& s) {
  // The end comparison keeps lists whole: "(1 2)" becomes "1 2", but "(0 0),(1 1)" stays as it is,
  // because its first bracket closes at 5 and the text has 11 characters. Only one pair is taken
  // off in a call.
  if (s.size() >= 2 && s.front() == '(' && MatchBracket(s, 0) == s.size()) return Trim(s.substr(1, s.size() - 2));
  return s;
}

namespace {
// One counter per thread, so parsing in one thread does not use up the nesting levels of another.
thread_local int32_t tDepth = 0;
}

}  // namespace pggis_detail

using namespace pggis_detail;

TDepthGuard::TDepthGuard(std::string_view text) {
  if (++tDepth > PgGisMaxDepth) {
    // A constructor that throws gets no destructor call, so the level must be given back here;
    // otherwise each refused text would lower the limit for the rest of the thread's life.
    --tDepth;
    Fail(SInvalidValue, text);
  }
}

TDepthGuard::~TDepthGuard() { --tDepth; }

// ---------------------------------------------------------------------------
// Reader

void TPgGisWkbReader::Fail(const char* msg) const { pggis_detail::Fail(msg, Text); }

// Compares with what remains instead of adding count to Pos, so a huge count cannot wrap around.
// The read methods call this before they move Pos, which keeps Pos at or below Size.
void TPgGisWkbReader::Need(size_t count) const {
  if (Remaining() < count) Fail(SInvalidValue);
}

uint8_t TPgGisWkbReader::ReadByte() {
  Need(1);
  return Data[Pos++];
}

uint32_t TPgGisWkbReader::ReadUInt32() {
  Need(4);
  const uint8_t* p = Data + Pos;
  Pos += 4;
  if (BigEndian)
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
  return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | uint32_t(p[0]);
}

// Builds the 64 bits by shifting each byte to its place for the current order and then copies them
// into the double, so Data needs no alignment.
double TPgGisWkbReader::ReadDouble() {
  Need(8);
  uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) {
    uint64_t b = Data[Pos + static_cast<size_t>(i)];
    bits |= BigEndian ? b << (8 * (7 - i)) : b << (8 * i);
  }
  Pos += 8;
  double d;
  std::memcpy(&d, &bits, 8);
  return d;
}

// ---------------------------------------------------------------------------
// Coordinate

TPgGisCoordinate::TPgGisCoordinate() : FValue(std::numeric_limits<double>::quiet_NaN()) {}

// NaN is a value here: the coordinate is then empty but not null. That differs from
// SetIsNull(true), after which GetValue raises.
void TPgGisCoordinate::SetValue(double value) {
  FValue = value;
  FIsNull = false;
  FIsEmpty = std::isnan(value);
}

void TPgGisCoordinate::CheckNotNull() const {
  if (FIsNull) Fail(SNotNull);
}

double TPgGisCoordinate::GetValue() const {
  CheckNotNull();
  return FValue;
}

// Changes only the flags and leaves FValue alone, so clearing null brings back the number held
// before, or the NaN of a new coordinate.
void TPgGisCoordinate::SetIsNull(bool value) {
  if (value == FIsNull) return;
  FIsNull = value;
  FIsEmpty = std::isnan(FValue);
}

bool TPgGisCoordinate::GetIsEmpty() const { return std::isnan(FValue) || FIsEmpty; }

// Insists on all 16 digits, so a shortened number is refused rather than padded. The value 1.0 is
// "3FF0000000000000" in big-endian and "000000000000F03F" in little-endian order.
static uint64_t HexBits(const std::string& text, bool littleEndian) {
  if (text.size() != 16) Fail(SInvalidLength, text);
  std::vector<uint8_t> b = HexToBytes(text);
  uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits |= uint64_t(b[static_cast<size_t>(i)]) << (littleEndian ? 8 * i : 8 * (7 - i));
  return bits;
}

void TPgGisCoordinate::SetAsHexBE(const std::string& text) {
  if (Trim(text).empty()) {
    SetIsNull(true);
    return;
  }
  uint64_t bits = HexBits(text, false);
  double d;
  std::memcpy(&d, &bits, 8);
  SetValue(d);
}

void TPgGisCoordinate::SetAsHex(const std::string& text) {
  if (Trim(text).empty()) {
    SetIsNull(true);
    return;
  }
  uint64_t bits = HexBits(text, true);
  double d;
  std::memcpy(&d, &bits, 8);
  SetValue(d);
}

std::string TPgGisCoordinate::GetAsHex() const {
  // GetValue raises for a null coordinate, so callers that may meet one must test for null first,
  // as GetHexBody of the point does.
  double v = GetValue();
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(bits >> (8 * i));
  std::string s;
  AppendHex(s, b, 8);
  return s;
}

void TPgGisCoordinate::SetAsText(const std::string& text) {
  std::string t = Trim(text);
  if (t.empty()) {
    SetIsNull(true);
    return;
  }
  SetValue(StrToFloat(t, InvariantFormatSettings()));
}

std::string TPgGisCoordinate::GetAsText() const { return FloatToStr(GetValue(), InvariantFormatSettings()); }

// ---------------------------------------------------------------------------
// SRID

void TPgGisSRID::SetAsHex(const std::string& text) {
  if (text.size() > 8) Fail(SInvalidLength, text);
  std::string t = Trim(text);
  if (t.empty()) {
    FValue = 0;
    return;
  }
  uint32_t v = 0;
  // Reads the digits as one big-endian number and swaps it afterwards. The end pointer is compared
  // too, because from_chars stops quietly at the first character that is not a hex digit.
  auto r = std::from_chars(t.data(), t.data() + t.size(), v, 16);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size())
    throw EConvertError(Format("'%s' is not a valid integer value", t));
  FValue = static_cast<int32_t>(SwapUInt32(v));
}

std::string TPgGisSRID::GetAsHex() const { return HexUInt32LE(static_cast<uint32_t>(FValue)); }

void TPgGisSRID::SetAsText(const std::string& text) {
  std::string t = Trim(text);
  // The limit applies after trimming and counts a sign as well, so 999999 is the largest SRID a
  // text can give.
  if (t.size() > 6) Fail(SInvalidLength, text);
  if (t.empty()) {
    FValue = 0;
    return;
  }
  int32_t v = 0;
  const char* b = t.data();
  // from_chars takes a minus sign but no plus sign, so a plus is stepped over by hand.
  if (*b == '+') ++b;
  auto r = std::from_chars(b, t.data() + t.size(), v, 10);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size() || b == t.data() + t.size())
    throw EConvertError(Format("'%s' is not a valid integer value", t));
  FValue = v;
}

std::string TPgGisSRID::GetAsText() const { return std::to_string(static_cast<uint32_t>(FValue)); }

// ---------------------------------------------------------------------------
// Base geometry

TPgGisBaseGeom::TPgGisBaseGeom() : FSRID(std::make_unique<TPgGisSRID>()) {}

// The caller owns the result. Each concrete class has to override this, since Clone would
// otherwise copy into an object of the parent class.
TPgGisBaseGeom* TPgGisBaseGeom::Create() const { return new TPgGisBaseGeom; }

std::unique_ptr<TPgGisBaseGeom> TPgGisBaseGeom::Clone() const {
  std::unique_ptr<TPgGisBaseGeom> g(Create());
  g->Assign(this);
  return g;
}

void TPgGisBaseGeom::CheckNotNull() const {
  if (FIsNull) Fail(SNotNull);
}

void TPgGisBaseGeom::Assign(const TPgGisBaseGeom* source) {
  if (!source || source == this) return;
  // A point class has a fixed number and meaning of coordinates, so it cannot take over other
  // dimensions; other kinds simply adopt those of the source. The test comes before the first
  // change, so a refusal leaves this object as it was.
  if (source->FDims != FDims && FKeyword.compare(0, 5, "POINT") == 0) Fail(SInvalidType);
  FKeyword = source->FKeyword;
  FTypeCode = source->FTypeCode;
  FIsNull = source->FIsNull;
  FIsEmpty = source->FIsEmpty;
  FDims = source->FDims;
  // Copies the number and not the pointer, because every geometry owns its own SRID object.
  FSRID->SetValue(source->FSRID->GetValue());
}

std::string TPgGisBaseGeom::StripSRID(const std::string& text) {
  std::string t = Trim(text);
  if (t.size() >= 4 && Upper(t.substr(0, 4)) == "SRID") {
    // For "SRID=4326;POINT(1 2)" the semicolon is at 9, so the 4 characters from position 5 are
    // the number. The first five characters must be "SRID=", so the semicolon cannot lie before
    // position 5 and the length cannot go below zero.
    size_t semi = t.find(';');
    if (t.size() < 5 || t[4] != '=' || semi == std::string::npos) Fail(SInvalidValue, text);
    FSRID->SetAsText(t.substr(5, semi - 5));
    return Trim(t.substr(semi + 1));
  }
  // A text without the prefix clears the SRID, so an object that is filled again does not keep the
  // one of its former text.
  FSRID->SetValue(0);
  return t;
}

// Blanks are removed and case is ignored before the keywords are compared, so "Point Z (1 2 3)"
// fits the keyword POINTZ. FKeyword must therefore be set before a text is parsed.
bool TPgGisBaseGeom::ParseBrackets(const std::string& text, std::string& inner) {
  size_t open = text.find('(');
  if (open == std::string::npos) {
    std::string up = Upper(text);
    size_t e = up.rfind("EMPTY");
    // EMPTY must follow a keyword and a blank, and only blanks may come after it.
    if (e == std::string::npos || e == 0 || !IsBlank(text[e - 1]) || !Trim(text.substr(e + 5)).empty())
      Fail(SInvalidValue, text);
    if (Upper(RemoveBlanks(text.substr(0, e))) != Upper(FKeyword)) Fail(SInvalidFormat, text);
    // The empty flag has to be set first: for a point whose coordinates are still null,
    // SetIsNull(false) falls back to null unless the point is already marked empty.
    SetIsEmpty(true);
    SetIsNull(false);
    return false;
  }
  if (Upper(RemoveBlanks(text.substr(0, open))) != Upper(FKeyword)) Fail(SInvalidFormat, text);
  std::string part = Trim(text.substr(open));
  // One pair of brackets must enclose the whole rest, and every bracket
  // inside must be matched.
  if (part.size() < 2 || part.back() != ')' || MatchBracket(part, 0) != part.size()) Fail(SInvalidBrackets);
  inner = Trim(part.substr(1, part.size() - 2));
  return true;
}

// Chooses the reader by the first character after trimming: hex EWKB, bare coordinates or EWKT
// with an optional SRID.
void TPgGisBaseGeom::SetGeomText(const std::string& text) {
  std::string t = Trim(text);
  if (t.empty()) Fail(SInvalidLength, text);
  char c = t[0];
  // Hex EWKB starts with its byte order, 00 or 01. This test must stay ahead of the next one,
  // which accepts digits as the start of coordinates.
  if (c == '0') {
    SetAsHexEWKB(t);
    return;
  }
  if (c == '(' || (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.') {
    // Bare coordinates carry no keyword or SRID, so this branch leaves the current SRID in place,
    // unlike the EWKT branch, which resets it.
    SetCoordText(StripOuter(t));
    SetIsEmpty(false);
    SetIsNull(false);
    return;
  }
  std::string rest = StripSRID(t);
  std::string inner;
  // For EMPTY, ParseBrackets has already set both flags and returns false, so no coordinates are
  // read.
  if (ParseBrackets(rest, inner)) {
    SetCoordText(inner);
    SetIsEmpty(false);
    SetIsNull(false);
  }
}

std::string TPgGisBaseGeom::GetGeomText() const {
  if (GetIsNull()) {
    if (GetIsEmpty()) return "[null]";
    Fail(SNotNull);
  }
  std::string s;
  if (FSRID->GetValue() != 0) s = "SRID=" + FSRID->GetAsText() + ";";
  // As the server writes EWKT: Z is told by the coordinates, only M is named.
  std::string keyword = FKeyword;
  // POINTZM and POINTZ both become POINT, while POINTM keeps its suffix: without it, three values
  // would be taken for X, Y and Z.
  if (keyword.size() > 2 && keyword.compare(keyword.size() - 2, 2, "ZM") == 0)
    keyword.resize(keyword.size() - 2);
  else if (keyword.size() > 1 && keyword.back() == 'Z')
    keyword.pop_back();
  if (GetIsEmpty())
    s += keyword + " EMPTY";
  else
    s += keyword + "(" + GetCoordText() + ")";
  return s;
}

std::string TPgGisBaseGeom::GetHexHeader() const {
  // Indexed by the dimensions (0 to 3), plus 4 when there is an SRID; each digit is the high half
  // of the flag byte. XYZ with an SRID gives index 5 and 'A', that is 0x80 for Z and 0x20 for the
  // SRID.
  static const char kDigit[8] = {'0', '8', '4', 'C', '2', 'A', '6', 'E'};
  bool srid = FSRID->GetValue() != 0;
  std::string s = "00";
  s += kDigit[(FDims & 3) + (srid ? 4 : 0)];
  s += '0';
  if (srid) s += FSRID->GetAsHex();
  return s;
}

// The leading 01 announces little-endian order. For SRID=4326;POINT(1 2) the parts are "01",
// "0100", "0020E6100000", no count, and "000000000000F03F0000000000000040".
std::string TPgGisBaseGeom::WriteHexEWKB() const {
  return "01" + GetHexTypeWord() + GetHexHeader() + GetHexCount() + GetHexBody();
}

void TPgGisBaseGeom::SetAsHexEWKB(const std::string& text) {
  ReadHexEWKB(text, true, false);
  SetIsNull(false);
}

size_t TPgGisBaseGeom::ReadHexEWKB(const std::string& text, bool exact, bool hasCount) {
  std::vector<uint8_t> bytes = HexToBytes(text);
  TPgGisWkbReader reader;
  // The reader only points into bytes and text, so both must live until the read is over.
  reader.Data = bytes.data();
  reader.Size = bytes.size();
  reader.Text = text;
  ReadHexEWKB(reader, exact, hasCount);
  // Two hex digits stand for one byte, hence the factor; with exact set the result is 0.
  return reader.Remaining() * 2;
}

void TPgGisBaseGeom::CheckHexTypeWord(const TPgGisWkbReader& /*reader*/, uint32_t /*typeNumber*/) {}

void TPgGisBaseGeom::ReadHexFlags(const TPgGisWkbReader& /*reader*/, uint32_t flags) {
  // The SRID flag is parked in FDims as 4 until ReadHexEWKB takes it out again, so an override
  // must keep that bit or the SRID bytes would be read as coordinates.
  FDims = static_cast<uint16_t>(((flags & PgGisWkbZFlag) ? 1 : 0) | ((flags & PgGisWkbMFlag) ? 2 : 0) |
                                ((flags & PgGisWkbSRIDFlag) ? 4 : 0));
}

// Reads byte order, type, optional SRID, optional count and body, in that order. A child with a
// full header comes through here again, so the guard counts one level per nested geometry.
void TPgGisBaseGeom::ReadHexEWKB(TPgGisWkbReader& reader, bool exact, bool hasCount) {
  TDepthGuard guard(reader.Text);
  if (reader.Remaining() < 1) reader.Fail(SInvalidLength);
  uint8_t order = reader.ReadByte();
  if (order > 1) reader.Fail(SInvalidValue);
  // A nested geometry may use the other byte order, so the order of the outer one is kept and put
  // back after the body; the outer geometry's next fields would otherwise be misread.
  bool savedOrder = reader.BigEndian;
  reader.BigEndian = order == 0;
  if (reader.Remaining() < 4) reader.Fail(SInvalidLength);
  uint32_t type = reader.ReadUInt32();
  // Only the Z, M and SRID flags may be set above the 16-bit type number.
  if (type & 0x1FFF0000u) reader.Fail(SInvalidValue);
  // The kind is checked before the flags are stored, so a geometry of the wrong kind is refused
  // before its dimensions or SRID change.
  CheckHexTypeWord(reader, type & 0xFFFFu);
  ReadHexFlags(reader, type & 0xE0000000u);
  // A value above 3 means that the SRID bit is set. Type 0xA0000001 gives 5, so four SRID bytes
  // follow, and taking off 4 leaves 1, which is XYZ.
  if (FDims > 3) {
    if (reader.Remaining() < 4) reader.Fail(SInvalidLength);
    FSRID->SetValue(static_cast<int32_t>(reader.ReadUInt32()));
    FDims = static_cast<uint16_t>(FDims - 4);
  } else {
    FSRID->SetValue(0);
  }
  // The other kinds take their dimensions from the data, so their keyword is rebuilt, with a
  // suffix for XYM only. Points keep theirs, since their class fixes it.
  if (FTypeCode > pgGisPointZM) {
    std::string base = BaseKeyword();
    if (!base.empty()) FKeyword = base + (FDims == pgGisXYM ? "M" : "");
  }
  if (hasCount) ReadHexCount(reader);
  ReadHexBody(reader);
  reader.BigEndian = savedOrder;
  if (exact && reader.Remaining() != 0) reader.Fail(SInvalidValue);
}

// ---------------------------------------------------------------------------
// Points

TPgGisBasePoint::TPgGisBasePoint() {
  FTypeCode = pgGisPoint;
  FKeyword = "POINT";
}

// Only the number of coordinates is set here; the classes derived from this one say whether the
// third is Z or M.
TPgGisBasePoint3D::TPgGisBasePoint3D() { FCoordCount = 3; }
TPgGisBasePoint4D::TPgGisBasePoint4D() { FCoordCount = 4; }

// The keyword stays POINT, so this class reads "POINT(1 2 3)"; the class below reads the form with
// Z in the keyword.
TPgGisPoint3D::TPgGisPoint3D() { FDims = pgGisXYZ; }

TPgGisPoint3DZ::TPgGisPoint3DZ() {
  FTypeCode = pgGisPointZ;
  FKeyword = "POINTZ";
}

TPgGisPoint3DM::TPgGisPoint3DM() {
  FTypeCode = pgGisPointM;
  FKeyword = "POINTM";
  FDims = pgGisXYM;
}

TPgGisPoint4D::TPgGisPoint4D() { FDims = pgGisXYZM; }

TPgGisPoint4DZM::TPgGisPoint4DZM() {
  FTypeCode = pgGisPointZM;
  FKeyword = "POINTZM";
}

TPgGisBaseGeom* TPgGisBasePoint::Create() const { return new TPgGisBasePoint; }

std::unique_ptr<TPgGisBasePoint> TPgGisBasePoint::CreateFromText(const std::string& text,
                                                                 const std::string& keyword, uint16_t typeCode,
                                                                 uint16_t dims) {
  std::unique_ptr<TPgGisBaseGeom> g = TPgGisGeometry::CreateGeomByTypeCode(typeCode, dims);
  // Both pointers hold the object until release, so nothing that can throw may come between a
  // successful cast and that call. When the cast fails, g still owns the object and frees it.
  std::unique_ptr<TPgGisBasePoint> p(dynamic_cast<TPgGisBasePoint*>(g.get()));
  if (!p) Fail(SInvalidType);
  g.release();
  // The keyword must be in place before the text is read, because ParseBrackets compares the two.
  p->SetKeyword(keyword);
  p->SetGeomText(text);
  return p;
}

void TPgGisBasePoint::SetCoord(int32_t index, const TPgGisCoordinate& c) {
  if (index >= FCoordCount) Fail(SIndexOutOfRange);
  // Raises for a null coordinate, so a single coordinate cannot be set to null this way.
  double v = c.GetValue();
  TPgGisCoordinate& own = FCoords[index];
  // The null test comes first because GetValue raises on a null coordinate.
  if (own.GetIsNull() || !(own.GetValue() == v) || std::isnan(v)) own.SetValue(v);
  SetIsNull(false);
}

void TPgGisBasePoint::SetX(double v) {
  TPgGisCoordinate c;
  c.SetValue(v);
  SetCoord(0, c);
}

void TPgGisBasePoint::SetY(double v) {
  TPgGisCoordinate c;
  c.SetValue(v);
  SetCoord(1, c);
}

void TPgGisBasePoint3D::SetZ(double v) {
  TPgGisCoordinate c;
  c.SetValue(v);
  SetCoord(2, c);
}

void TPgGisBasePoint4D::SetM(double v) {
  TPgGisCoordinate c;
  c.SetValue(v);
  SetCoord(3, c);
}

// The coordinates must be all null or all set. A point that is only partly filled raises here, and
// so do GetIsNull and GetIsEmpty, which call this first.
void TPgGisBasePoint::CheckNotNull() const {
  int32_t nulls = 0;
  for (int32_t i = 0; i < FCoordCount; ++i)
    if (FCoords[i].GetIsNull()) ++nulls;
  if (nulls != 0 && nulls != FCoordCount) Fail(SNotNull);
}

void TPgGisBasePoint::SetIsNull(bool value) {
  bool anyNull = false;
  for (int32_t i = 0; i < FCoordCount; ++i) anyNull |= FCoords[i].GetIsNull();
  // A request for not null is turned down while a coordinate is null, unless the point counts as
  // empty. Filling a new 3D point, FIsNull is false after X, true after Y because Z is still null,
  // and false after Z.
  FIsNull = (!value && anyNull && !FIsEmpty) ? true : value;
  UpdateIsEmpty();
}

bool TPgGisBasePoint::GetIsNull() const {
  CheckNotNull();
  return FIsNull;
}

bool TPgGisBasePoint::GetIsEmpty() const {
  CheckNotNull();
  return FIsEmpty;
}

void TPgGisBasePoint::UpdateIsEmpty() {
  // The point is empty only when all its coordinates are; a single NaN beside real numbers does
  // not make it so.
  bool all = true;
  for (int32_t i = 0; i < FCoordCount; ++i) all &= FCoords[i].GetIsEmpty();
  FIsEmpty = all;
}

void TPgGisBasePoint::Assign(const TPgGisBaseGeom* source) {
  if (!source || source == this) return;
  const auto* p = dynamic_cast<const TPgGisBasePoint*>(source);
  // Comparing the counts is not enough, since XYZ and XYM both have three; the base Assign tells
  // these apart by their dimensions. Both checks run before anything is copied.
  if (!p || p->FCoordCount != FCoordCount) Fail(SInvalidType);
  TPgGisBaseGeom::Assign(source);
  for (int32_t i = 0; i < FCoordCount; ++i) FCoords[i] = p->FCoords[i];
}

void TPgGisBasePoint::SetCoordText(const std::string& text) {
  std::string t = StripOuter(Trim(text));
  std::vector<std::string> parts;
  std::string cur;
  for (char c : t) {
    if (IsBlank(c) || c == ',') {
      // Runs of blanks and commas count as one separator, because an empty piece is never stored.
      if (!cur.empty()) parts.push_back(cur), cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) parts.push_back(cur);
  if (static_cast<int32_t>(parts.size()) != FCoordCount) Fail(SInvalidFormat, FKeyword);
  // Converted first, so that a bad number leaves the point unchanged.
  double values[4];
  for (int32_t i = 0; i < FCoordCount; ++i)
    values[i] = StrToFloat(parts[static_cast<size_t>(i)], InvariantFormatSettings());
  for (int32_t i = 0; i < FCoordCount; ++i) FCoords[i].SetValue(values[i]);
}

std::string TPgGisBasePoint::GetCoordText() const {
  std::string s;
  for (int32_t i = 0; i < FCoordCount; ++i) {
    if (i) s += ' ';
    s += FCoords[i].GetAsText();
  }
  return s;
}

void TPgGisBasePoint::CheckHexTypeWord(const TPgGisWkbReader& reader, uint32_t typeNumber) {
  if (typeNumber != 1) reader.Fail(SInvalidValue);
}

void TPgGisBasePoint::ReadCoords(TPgGisWkbReader& reader) {
  // Tests for the whole point at once, 16 bytes in 2D and up to 32 in 4D, so a short input does
  // not leave some coordinates replaced and others not.
  if (reader.Remaining() < 8 * static_cast<size_t>(FCoordCount)) {
    if (reader.Remaining() == 0) FIsEmpty = true;
    reader.Fail(FCoordCount == 2 ? SInvalidValue : SInvalidLength);
  }
  for (int32_t i = 0; i < FCoordCount; ++i) FCoords[i].SetValue(reader.ReadDouble());
  // Lines read their points through this method without a header, so the flags are settled here
  // and not by the caller. Coordinates that are all NaN give an empty point that is not null.
  FIsNull = false;
  UpdateIsEmpty();
}

void TPgGisBasePoint::ReadHexBody(TPgGisWkbReader& reader) {
  // The byte count cannot tell XYZ from XYM, as both take 24 bytes, so the flags of the header
  // must match the class.
  if (FDims != RequiredDims()) Fail(SInvalidType);
  ReadCoords(reader);
}

std::string TPgGisBasePoint::GetHexBody() const {
  std::string s;
  // A null coordinate is written as a quiet NaN in little-endian order, since GetAsHex would
  // raise. Read back, such a point is empty but no longer null.
  for (int32_t i = 0; i < FCoordCount; ++i) s += FCoords[i].GetIsNull() ? "000000000000F87F" : FCoords[i].GetAsHex();
  return s;
}
