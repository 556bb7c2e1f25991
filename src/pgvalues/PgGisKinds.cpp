// PostGIS geometries made of other geometries (lines, polygons, multi-
// geometries, curves, surfaces, collections) and the geometry value object
// with its factory.
#include <algorithm>
#include <cstring>

#include "pgvalues/PgGis.h"
#include "platform/ScopeGuard.h"

using namespace pggis;
using namespace pggis_detail;

namespace {

// XYZ and XYM both hold three numbers, so only XY and XYZM need a case of their own.
size_t CoordCountOf(uint16_t dims) { return dims == pgGisXY ? 2 : dims == pgGisXYZM ? 4 : 3; }

bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The dimensions an EWKT without dimension suffix implies: taken from the
// first coordinate tuple (its number of values, or the Z/M/ZM suffix of the
// keyword that opens it).
uint16_t InferDims(std::string_view text) {
  // The first ')' and the last '(' before it enclose the first innermost tuple list, however deep
  // it is nested. In "POLYGON((0 0 1,1 0 1,1 1 1,0 0 1))" that is the ring; cutting it at its
  // first comma leaves "0 0 1", three values, so XYZ.
  size_t close = text.find(')');
  if (close == std::string_view::npos) return pgGisXY;
  size_t open = text.rfind('(', close);
  if (open == std::string_view::npos) return pgGisXY;
  // The letters just before the tuple's bracket.
  size_t k = open;
  while (k > 0 && IsBlank(text[k - 1])) --k;
  size_t w = k;
  while (w > 0 && (IsLetter(text[w - 1]) || IsBlank(text[w - 1]))) --w;
  std::string word = Upper(RemoveBlanks(text.substr(w, k - w)));
  auto ends = [&](const char* s) {
    size_t n = std::strlen(s);
    // The word must be longer than the suffix, so a lone "M" or "Z" before the bracket does not
    // count as a keyword with a suffix.
    return word.size() > n && word.compare(word.size() - n, n, s) == 0;
  };
  // ZM has to be tested before M, because a word ending in ZM also ends in M.
  if (ends("ZM")) return pgGisXYZM;
  if (ends("M")) return pgGisXYM;
  if (ends("Z")) return pgGisXYZ;
  std::string_view tuple = text.substr(open + 1, close - open - 1);
  size_t comma = tuple.find(',');
  if (comma != std::string_view::npos) tuple = tuple.substr(0, comma);
  int32_t n = 0;
  bool in = false;
  for (char c : tuple) {
    bool blank = IsBlank(c);
    if (!blank && !in) ++n;
    in = !blank;
  }
  // Three numbers mean XYZ. XYM cannot be told from the numbers and is found only through an M
  // suffix.
  return n == 3 ? pgGisXYZ : n == 4 ? pgGisXYZM : pgGisXY;
}

// The EWKT text after its SRID prefix, without changing any geometry.
std::string AfterSRID(const std::string& text) {
  std::string t = Trim(text);
  // A text that starts with SRID must go on with '=' and hold a ';', or it fails.
  // "SRID=4326;POINT(1 2)" gives "POINT(1 2)"; the number itself is not looked at here.
  if (t.size() >= 4 && Upper(t.substr(0, 4)) == "SRID") {
    size_t semi = t.find(';');
    if (t.size() < 5 || t[4] != '=' || semi == std::string::npos) Fail(SInvalidValue, text);
    return Trim(t.substr(semi + 1));
  }
  return t;
}

// The keyword of an EWKT (blanks removed, upper case, EMPTY cut off).
std::string KeywordWord(const std::string& rest) {
  // Without a bracket the whole text is taken, and only then is EMPTY cut off: "Point Z empty"
  // becomes "POINTZ". In "GEOMETRYCOLLECTION(POINT EMPTY)" the word ends at the bracket, so the
  // inner EMPTY plays no part.
  size_t open = rest.find('(');
  std::string word = Upper(RemoveBlanks(rest.substr(0, open)));
  if (open == std::string::npos && word.size() >= 5 && word.compare(word.size() - 5, 5, "EMPTY") == 0)
    word.resize(word.size() - 5);
  return word;
}

// Tells a coordinate text without a keyword, which starts with a bracket or a number, from one
// that opens with a keyword.
bool IsBareText(char c) { return c == '(' || (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.'; }

// Declared ahead because EndPoint and these two call each other.
const TPgGisBaseGeom* FirstPoint(const TPgGisBaseGeom* g);
const TPgGisBaseGeom* LastPoint(const TPgGisBaseGeom* g);

// Walks down the first or last members until it meets a point, so a curve built of curves yields
// the end of its outermost part. The result is null when the geometry is not a collection, or when
// a collection on the way is empty or has an unfilled slot there; neighbouring members are not
// tried instead.
const TPgGisBaseGeom* EndPoint(const TPgGisBaseGeom* g, bool last) {
  const auto* c = dynamic_cast<const TPgGisBaseCollection*>(g);
  if (!c || c->GetCount() == 0) return nullptr;
  const TPgGisBaseGeom* item = c->GetItem(last ? c->GetCount() - 1 : 0);
  if (!item) return nullptr;
  if (item->IsPoint()) return item;
  return last ? LastPoint(item) : FirstPoint(item);
}
const TPgGisBaseGeom* FirstPoint(const TPgGisBaseGeom* g) { return EndPoint(g, false); }
const TPgGisBaseGeom* LastPoint(const TPgGisBaseGeom* g) { return EndPoint(g, true); }

// Compares the outer end points only. If just one of them is missing, SameCoordinates returns
// false and the curve counts as open.
bool IsClosed(const TPgGisBaseGeom* g) {
  const TPgGisBaseGeom* a = FirstPoint(g);
  const TPgGisBaseGeom* b = LastPoint(g);
  if (!a && !b) return true;  // an empty curve
  return TPgGisBaseCollection::SameCoordinates(a, b);
}

// Compound curves are left out on purpose: TPgGisCompoundCurve must not take one as a member, and
// the kinds that do accept them add that test themselves.
bool IsCurve(const TPgGisBaseGeom* g) {
  uint16_t t = g->GetTypeCode();
  return t == pgGisLineString || t == pgGisCircularString;
}

}  // namespace

// ---------------------------------------------------------------------------
// Base collection

TPgGisBaseCollection::TPgGisBaseCollection() {
  // These defaults serve TPgGisCollection as they stand; the constructors of the other kinds
  // overwrite them.
  FTypeCode = pgGisCollection;
  FKeyword = "GEOMETRYCOLLECTION";
}

TPgGisBaseCollection::~TPgGisBaseCollection() { SetCount(0); }

TPgGisBaseGeom* TPgGisBaseCollection::Create() const { return new TPgGisBaseCollection; }

std::string TPgGisBaseCollection::BaseKeyword() const { return KeywordOfClass(); }

// Having no items is not enough to tell null from empty. Only when the parse has not marked the
// value as empty does it become null.
void TPgGisBaseCollection::InitFromText(const std::string& text) {
  SetGeomText(text);
  if (FItems.empty() && !FIsEmpty) FIsNull = true;
}

void TPgGisBaseCollection::InitTyped(const std::string& text, uint16_t typeCode, const std::string& keyword,
                                     uint16_t dims) {
  // The kind, keyword and dimensions come from the caller. The base class setter is called
  // directly, so the keyword check and the dimension inference of this class's SetGeomText do not
  // run and cannot replace them.
  FTypeCode = typeCode;
  FKeyword = keyword;
  FDims = dims;
  TPgGisBaseGeom::SetGeomText(text);
}

void TPgGisBaseCollection::SetCount(int32_t value) {
  if (value < 0) Fail(SIndexOutOfRange);
  // Growing adds null slots that must be filled before the value is written: the text and hex
  // writers fail on a null slot. Shrinking destroys the members cut off. The flags change only for
  // a count of 0, which means an empty value and not a null one.
  FItems.resize(static_cast<size_t>(value));
  if (value == 0) {
    FIsNull = false;
    FIsEmpty = true;
  }
}

TPgGisBaseGeom* TPgGisBaseCollection::GetItem(int32_t index) const {
  if (index < 0 || index >= GetCount()) Fail(SIndexOutOfRange);
  // The collection keeps ownership. The pointer may be null if the slot has not been filled since
  // SetCount.
  return FItems[static_cast<size_t>(index)].get();
}

bool TPgGisBaseCollection::AcceptsChild(const TPgGisBaseGeom* child) const {
  // A linear ring lives only inside a polygon, and an untyped geometry has no kind to write, so
  // neither may be a member by default. Derived kinds narrow this further.
  return child->GetTypeCode() != pgGisLinearRing && child->GetTypeCode() != pgGisBaseGeom;
}

void TPgGisBaseCollection::CheckChild(const TPgGisBaseGeom* child) const {
  // The null test comes first because AcceptsChild dereferences the member. Dimensions must match
  // exactly: an XY point cannot enter an XYZ collection.
  if (!child || child->GetDims() != FDims || !AcceptsChild(child)) Fail(SInvalidType);
}

template <class Undo>
void TPgGisBaseCollection::CheckOrUndo(Undo undo) {
  // The callers change the list first and check it afterwards, since the rules apply to the list
  // as a whole. If CheckConstraints throws, the guard runs the undo step while the exception
  // passes; Dismiss turns that off once the check has succeeded.
  auto undoOnFailure = OnScopeExit(std::move(undo));
  CheckConstraints();
  undoOnFailure.Dismiss();
}

void TPgGisBaseCollection::SetItem(int32_t index, std::unique_ptr<TPgGisBaseGeom> child) {
  if (index < 0 || index >= GetCount()) Fail(SIndexOutOfRange);
  CheckChild(child.get());
  auto& slot = FItems[static_cast<size_t>(index)];
  // The old member is kept until the check has passed, so a refused change can put it back. Moving
  // the first point of a closed ring, for example, fails with SNotClosed and leaves the ring as it
  // was.
  std::unique_ptr<TPgGisBaseGeom> old = std::move(slot);
  slot = std::move(child);
  CheckOrUndo([&] { slot = std::move(old); });
}

void TPgGisBaseCollection::Add(std::unique_ptr<TPgGisBaseGeom> child) {
  CheckChild(child.get());
  // Checks the member but neither the rules for the whole list nor the flags. The parser depends
  // on this: a ring is not closed until its last point has been added.
  FItems.push_back(std::move(child));
}

void TPgGisBaseCollection::AddItem(std::unique_ptr<TPgGisBaseGeom> child) {
  // Remembered so that a refused first member leaves a null or empty value exactly as it was.
  bool wasNull = FIsNull, wasEmpty = FIsEmpty;
  Add(std::move(child));
  FIsNull = false;
  FIsEmpty = false;
  CheckOrUndo([&] {
    FItems.pop_back();
    FIsNull = wasNull;
    FIsEmpty = wasEmpty;
  });
}

void TPgGisBaseCollection::Delete(int32_t index) {
  if (index < 0 || index >= GetCount()) Fail(SIndexOutOfRange);
  auto pos = FItems.begin() + index;
  // The member is held here until the list without it has been checked. Take three joined curves 0
  // 0 to 1 1, 1 1 to 2 2 and 2 2 to 3 3: deleting the middle one leaves 1 1 next to 2 2, which
  // fails, and the curve goes back in. The undo step computes its position afresh because erase
  // has invalidated pos.
  std::unique_ptr<TPgGisBaseGeom> removed = std::move(*pos);
  FItems.erase(pos);
  CheckOrUndo([&] { FItems.insert(FItems.begin() + index, std::move(removed)); });
}

void TPgGisBaseCollection::Insert(int32_t index, std::unique_ptr<TPgGisBaseGeom> child) {
  // The index must name an existing member, and the new one goes before it. An index equal to the
  // count is refused, so appending is left to AddItem, as is the first member of an empty
  // collection.
  if (index < 0 || index >= GetCount()) Fail(SIndexOutOfRange);
  CheckChild(child.get());
  FItems.insert(FItems.begin() + index, std::move(child));
  CheckOrUndo([&] { FItems.erase(FItems.begin() + index); });
}

bool TPgGisBaseCollection::SameCoordinates(const TPgGisBaseGeom* a, const TPgGisBaseGeom* b) {
  // Anything that is not a point, a null pointer included, compares as different.
  // TPgGisCompoundCurve relies on this to refuse members that have no end point.
  const auto* p = dynamic_cast<const TPgGisBasePoint*>(a);
  const auto* q = dynamic_cast<const TPgGisBasePoint*>(b);
  if (!p || !q) return false;
  // Type code and SRID count as well as the numbers: a pgGisPoint with XYZ dimensions differs from
  // a pgGisPointZ holding the same values.
  if (p->GetDims() != q->GetDims() || p->GetTypeCode() != q->GetTypeCode() ||
      p->GetSRID().GetValue() != q->GetSRID().GetValue() || p->GetCoordCount() != q->GetCoordCount())
    return false;
  for (int32_t i = 0; i < p->GetCoordCount(); ++i) {
    const TPgGisCoordinate& x = p->GetCoord(i);
    const TPgGisCoordinate& y = q->GetCoord(i);
    if (x.GetIsNull() != y.GetIsNull()) return false;
    // Values are compared exactly, without a tolerance, so ends that differ by a rounding step do
    // not join. Two null coordinates are equal.
    if (!x.GetIsNull() && !(x.GetValue() == y.GetValue())) return false;
  }
  return true;
}

void TPgGisBaseCollection::SetGeomText(const std::string& text) {
  // The old members go first, so a text that fails to parse does not leave them behind.
  FItems.clear();
  std::string t = Trim(text);
  // Hex EWKB starts with 0, from its byte order byte, and bare coordinates have no keyword. Both
  // skip this block and keep the dimensions already set.
  if (!t.empty() && t[0] != '0' && !IsBareText(t[0])) {
    // The keyword, its dimension suffix, and the dimensions it implies.
    std::string rest = AfterSRID(t);
    std::string word = KeywordWord(rest);
    std::string kw = KeywordOfClass();
    // Only the start has to match here; what follows the keyword must then be a known dimension
    // suffix. For a line string, "LINESTRINGZM" leaves "ZM", while "LINESTRINGX" fails below.
    if (word.compare(0, kw.size(), kw) != 0) Fail(SInvalidFormat, text);
    std::string suffix = word.substr(kw.size());
    // A suffix decides the dimensions by itself. Without one they come from the first tuple:
    // "LINESTRING(1 2 3,4 5 6)" becomes XYZ, and "LINESTRINGM(1 2 3,4 5 6)" is XYM.
    if (suffix == "Z")
      FDims = pgGisXYZ;
    else if (suffix == "M")
      FDims = pgGisXYM;
    else if (suffix == "ZM")
      FDims = pgGisXYZM;
    else if (suffix.empty())
      FDims = InferDims(rest.substr(std::min(rest.size(), kw.size())));
    else
      Fail(SInvalidFormat, text);
    FKeyword = word;
  }
  TPgGisBaseGeom::SetGeomText(text);
}

void TPgGisBaseCollection::SetCoordText(const std::string& text) {
  // Held for the whole call, because nested members come back into this method through ParseChild
  // and PlainChild.
  TDepthGuard guard(text);
  FItems.clear();
  std::string t = Trim(text);
  if (t.empty()) Fail(SInvalidValue, text);
  std::vector<std::string> items;
  size_t start = 0;
  int64_t depth = 0;
  // Splits at the commas outside all brackets. The loop runs one step past the end and sees a
  // comma there, which closes the last item. "(0 0,1 1),(2 2,3 3)" gives two items, since the
  // commas inside the brackets are met at depth 1.
  for (size_t i = 0; i <= t.size(); ++i) {
    char c = i < t.size() ? t[i] : ',';
    if (c == '(') ++depth;
    else if (c == ')') --depth;
    else if (c == ',' && depth == 0) {
      items.push_back(Trim(std::string_view(t).substr(start, i - start)));
      start = i + 1;
    }
  }
  // Every item is tested before the first is parsed, so a doubled, leading or trailing comma is
  // reported as such and not as a bad member.
  for (const std::string& item : items)
    if (item.empty()) Fail(SInvalidCommas);
  for (size_t i = 0; i < items.size(); ++i) {
    std::unique_ptr<TPgGisBaseGeom> child = ParseChild(static_cast<int32_t>(i), items[i]);
    Add(std::move(child));
  }
  // The rules can be judged only now that all members are in.
  CheckConstraints();
}

std::string TPgGisBaseCollection::GetChildText(int32_t index) const {
  const TPgGisBaseGeom* child = GetItem(index);
  if (!child) Fail(SNotNull);
  // A plain member is written without its keyword because the parent's kind implies it; the others
  // write their full EWKT. Both forms can meet in one text: "COMPOUNDCURVE((0 0,1
  // 1),CIRCULARSTRING(1 1,2 2,3 1))".
  if (IsPlainChild(child)) {
    if (child->GetIsEmpty() && !child->GetIsNull()) return "EMPTY";
    return "(" + child->GetCoordText() + ")";
  }
  return child->GetGeomText();
}

std::string TPgGisBaseCollection::GetCoordText() const {
  std::string s;
  for (int32_t i = 0; i < GetCount(); ++i) {
    if (i) s += ',';
    s += GetChildText(i);
  }
  return s;
}

std::unique_ptr<TPgGisBaseGeom> TPgGisBaseCollection::ParseChild(int32_t /*index*/, const std::string& item) {
  // By default each member names its own kind, so the factory chooses the class from the member's
  // keyword. Kinds that allow members without keywords override this.
  return TPgGisGeometry::CreateGeom(item);
}

std::unique_ptr<TPgGisBaseGeom> TPgGisBaseCollection::PlainChild(TPgGisBaseGeom* child,
                                                                 const std::string& item) const {
  // Takes ownership at once, so the member is freed if anything below fails.
  std::unique_ptr<TPgGisBaseGeom> g(child);
  // The plain text names no dimensions, so the member takes those of its parent. They have to be
  // set before its coordinates are parsed.
  g->SetDims(FDims);
  // Only M is spelled out in the keyword: three numbers alone would be read as XYZ, while XYZ and
  // XYZM show in the number of values. A kind whose keyword is empty gets none.
  if (auto* c = dynamic_cast<TPgGisBaseCollection*>(g.get()); c && c->KeywordOfClass()[0] != '\0')
    c->SetKeyword(std::string(c->KeywordOfClass()) + (FDims == pgGisXYM ? "M" : ""));
  std::string t = Trim(item);
  if (Upper(t) == "EMPTY") {
    if (auto* c = dynamic_cast<TPgGisBaseCollection*>(g.get())) c->SetCount(0);
    g->SetIsEmpty(true);
    g->SetIsNull(false);
    return g;
  }
  if (t.empty() || t[0] != '(') Fail(SInvalidFormat, item);
  // One pair of brackets belongs to the parent's notation and is taken off here; the member parses
  // the rest and applies its own rules.
  g->SetCoordText(StripOuter(t));
  g->SetIsEmpty(false);
  g->SetIsNull(false);
  return g;
}

void TPgGisBaseCollection::SetAsHexEWKB(const std::string& text) {
  ReadHexEWKB(text, true, true);
}

void TPgGisBaseCollection::ReadHexEWKB(TPgGisWkbReader& reader, bool exact, bool /*hasCount*/) {
  FItems.clear();
  // The count is asked for whatever the caller passed, because ReadHexChild passes false without
  // knowing whether its member is a collection.
  TPgGisBaseGeom::ReadHexEWKB(reader, exact, true);
  FIsNull = false;
  FIsEmpty = FItems.empty();
  CheckConstraints();
}

void TPgGisBaseCollection::CheckHexTypeWord(const TPgGisWkbReader& reader, uint32_t typeNumber) {
  if (typeNumber != WkbTypeNumber()) reader.Fail(SInvalidValue);
}

void TPgGisBaseCollection::ReadHexCount(TPgGisWkbReader& reader) {
  if (reader.Remaining() < 4) reader.Fail(SInvalidLength);
  uint32_t count = reader.ReadUInt32();
  // Each child takes at least MinChildBytes: a count beyond what the
  // remaining bytes can hold is refused before anything is allocated.
  if (count > reader.Remaining() / MinChildBytes()) reader.Fail(SInvalidValue);
  // Creates null slots only; ReadHexBody fills them.
  SetCount(static_cast<int32_t>(count));
}

std::unique_ptr<TPgGisBaseGeom> TPgGisBaseCollection::ReadHexChild(TPgGisWkbReader& reader) {
  // The child's own header names its kind.
  reader.Need(5);
  // The header is read from a copy, so the shared reader stays at the start of the member, which
  // then reads its own header again. Five bytes are enough: one for the byte order and four for
  // the type.
  TPgGisWkbReader peek = reader;
  uint8_t order = peek.ReadByte();
  if (order > 1) reader.Fail(SInvalidValue);
  peek.BigEndian = order == 0;
  uint32_t type = peek.ReadUInt32();
  uint16_t typeCode, dims;
  std::string keyword;
  TPgGisGeometry::TypeCodeFromWkbType(type, reader.Text, typeCode, keyword, dims);
  std::unique_ptr<TPgGisBaseGeom> child = TPgGisGeometry::CreateGeomByTypeCode(typeCode, dims);
  // Reads from the shared reader and so moves it on to the next member.
  child->ReadHexEWKB(reader, false, false);
  child->SetIsNull(false);
  return child;
}

void TPgGisBaseCollection::ReadHexBody(TPgGisWkbReader& reader) {
  for (auto& slot : FItems) {
    std::unique_ptr<TPgGisBaseGeom> child = ReadHexChild(reader);
    // Checked before it is stored, so a member of the wrong kind or with other dimensions stops
    // the reading.
    CheckChild(child.get());
    slot = std::move(child);
  }
}

std::string TPgGisBaseCollection::GetHexCount() const { return HexUInt32LE(static_cast<uint32_t>(FItems.size())); }

std::string TPgGisBaseCollection::GetHexBody() const {
  std::string s;
  for (const auto& child : FItems) {
    // A null slot cannot be skipped: GetHexCount counts all slots, and the count would no longer
    // match the body.
    if (!child) Fail(SNotNull);
    s += child->WriteHexEWKB();
  }
  return s;
}

void TPgGisBaseCollection::Assign(const TPgGisBaseGeom* source) {
  if (!source || source == this) return;
  const auto* c = dynamic_cast<const TPgGisBaseCollection*>(source);
  // Only a collection of the same kind: a copy of another kind's children
  // would break this kind's rules.
  if (!c || c->ClassInfo() != ClassInfo()) Fail(SInvalidType);
  // All refusals lie above this line, so an unsuitable source leaves the target unchanged. The
  // members are cloned and not shared; null slots stay null.
  TPgGisBaseGeom::Assign(source);
  FItems.clear();
  for (const auto& child : c->FItems) FItems.push_back(child ? child->Clone() : nullptr);
}

// ---------------------------------------------------------------------------
// Lines

TPgGisBaseLine::TPgGisBaseLine() { FTypeCode = pgGisBaseLine; }

bool TPgGisBaseLine::AcceptsChild(const TPgGisBaseGeom* child) const { return child->IsPoint(); }

std::unique_ptr<TPgGisBaseGeom> TPgGisBaseLine::NewPoint() const {
  // Indexed by the dimensions, XY, XYZ, XYM, XYZM being 0 to 3; the mask keeps the index inside
  // the table. Points of a line thus get the suffixed type codes, which SameCoordinates compares.
  static const uint16_t kCodes[4] = {pgGisPoint, pgGisPointZ, pgGisPointM, pgGisPointZM};
  return TPgGisGeometry::CreateGeomByTypeCode(kCodes[FDims & 3], FDims);
}

// Removes a bracket pair around the whole point list. A triangle needs this, as its text has a
// second pair for its single ring.
void TPgGisBaseLine::SetCoordText(const std::string& text) { TPgGisBaseCollection::SetCoordText(StripOuter(Trim(text))); }

std::unique_ptr<TPgGisBaseGeom> TPgGisBaseLine::ParseChild(int32_t /*index*/, const std::string& item) {
  // An item is a bare tuple such as "1 2", so the point's class and dimensions come from the line
  // and not from the text.
  std::unique_ptr<TPgGisBaseGeom> p = NewPoint();
  std::string t = Trim(item);
  if (Upper(t) == "EMPTY") {
    p->SetIsEmpty(true);
    p->SetIsNull(false);
    return p;
  }
  p->SetCoordText(t);
  p->SetIsEmpty(false);
  p->SetIsNull(false);
  return p;
}

std::string TPgGisBaseLine::GetChildText(int32_t index) const {
  const TPgGisBaseGeom* child = GetItem(index);
  if (!child) Fail(SNotNull);
  return child->GetCoordText();
}

// Points in a line are bare 8-byte numbers without a header: 16 bytes for XY, 24 for XYZ. With 40
// bytes left, an XY line may claim 2 points but not 3.
size_t TPgGisBaseLine::MinChildBytes() const { return 8 * CoordCountOf(FDims); }

void TPgGisBaseLine::ReadHexBody(TPgGisWkbReader& reader) {
  for (auto& slot : FItems) {
    std::unique_ptr<TPgGisBaseGeom> p = NewPoint();
    // Only the coordinates are read, since these points have no byte order or type of their own.
    // The cast relies on NewPoint creating a kind of TPgGisBasePoint.
    static_cast<TPgGisBasePoint*>(p.get())->ReadCoords(reader);
    slot = std::move(p);
  }
}

// Reads a count and points without any header, the form rings have inside a polygon, and is the
// counterpart of WritePoints. As no ReadHexEWKB runs for a ring, the flags and the rule check are
// handled here.
void TPgGisBaseLine::ReadPoints(TPgGisWkbReader& reader) {
  FItems.clear();
  ReadHexCount(reader);
  ReadHexBody(reader);
  FIsNull = false;
  FIsEmpty = FItems.empty();
  CheckConstraints();
}

std::string TPgGisBaseLine::GetHexBody() const {
  std::string s;
  for (const auto& child : FItems) {
    if (!child) Fail(SNotNull);
    // Takes the point's body and not WriteHexEWKB, which would put a header before each point.
    s += child->GetHexBody();
  }
  return s;
}

std::string TPgGisBaseLine::WritePoints() const { return GetHexCount() + GetHexBody(); }

TPgGisLineString::TPgGisLineString() {
  FTypeCode = pgGisLineString;
  FKeyword = "LINESTRING";
}

TPgGisCircularString::TPgGisCircularString() {
  FTypeCode = pgGisCircularString;
  FKeyword = "CIRCULARSTRING";
}
// The number of points must stay odd, so a single point can never be added or removed. SetItem
// stays usable, as it keeps the count.
void TPgGisCircularString::AddItem(std::unique_ptr<TPgGisBaseGeom>) { Fail(SNotSupported); }
void TPgGisCircularString::Delete(int32_t) { Fail(SNotSupported); }
void TPgGisCircularString::Insert(int32_t, std::unique_ptr<TPgGisBaseGeom>) { Fail(SNotSupported); }
void TPgGisCircularString::CheckConstraints() const {
  size_t n = FItems.size();
  // Each arc takes a start, a middle and an end point and shares its end with the next arc: 3
  // points make one arc, 5 make two, and 4 are refused. No points at all is an empty curve.
  if (n != 0 && (n < 3 || n % 2 == 0)) Fail(SOddPoints);
}

TPgGisTriangle::TPgGisTriangle() {
  FTypeCode = pgGisTriangle;
  FKeyword = "TRIANGLE";
}
// Adding, removing and inserting points are closed off; SetItem remains, and its result must still
// be closed.
void TPgGisTriangle::AddItem(std::unique_ptr<TPgGisBaseGeom>) { Fail(SNotSupported); }
void TPgGisTriangle::Delete(int32_t) { Fail(SNotSupported); }
void TPgGisTriangle::Insert(int32_t, std::unique_ptr<TPgGisBaseGeom>) { Fail(SNotSupported); }
void TPgGisTriangle::CheckConstraints() const {
  if (!IsClosed(this)) Fail(SNotClosed);
}
// The extra pair of brackets stands for the ring, as in a polygon: "TRIANGLE((0 0,0 1,1 1,0 0))".
std::string TPgGisTriangle::GetCoordText() const { return "(" + TPgGisBaseLine::GetCoordText() + ")"; }
// In the binary form a triangle is laid out like a polygon, so its count is the number of rings, 0
// or 1. The number of points follows in the body.
std::string TPgGisTriangle::GetHexCount() const { return HexUInt32LE(FItems.empty() ? 0 : 1); }
std::string TPgGisTriangle::GetHexBody() const {
  if (FItems.empty()) return std::string();
  // The base version is named explicitly because the override above would give the ring count
  // here.
  return TPgGisBaseCollection::GetHexCount() + TPgGisBaseLine::GetHexBody();
}
void TPgGisTriangle::ReadHexBody(TPgGisWkbReader& reader) {
  // The ring count has been read as the count: 0 (empty) or one ring.
  if (FItems.size() > 1) reader.Fail(SInvalidValue);
  if (FItems.empty()) return;
  // The ring count of 1 left one null slot. It is dropped, and the list is sized again by the
  // number of points, after the same test against the remaining bytes as in ReadHexCount.
  FItems.clear();
  if (reader.Remaining() < 4) reader.Fail(SInvalidLength);
  uint32_t count = reader.ReadUInt32();
  if (count > reader.Remaining() / TPgGisBaseLine::MinChildBytes()) reader.Fail(SInvalidValue);
  FItems.resize(count);
  TPgGisBaseLine::ReadHexBody(reader);
}

TPgGisLinearRing::TPgGisLinearRing() {
  FTypeCode = pgGisLinearRing;
  // A ring has no keyword, since it appears in text only as a bracketed part of a polygon.
  FKeyword = "";
}
void TPgGisLinearRing::AddItem(std::unique_ptr<TPgGisBaseGeom>) { Fail(SNotSupported); }
void TPgGisLinearRing::Delete(int32_t index) {
  // First and last point are the same place, so removing either alone would open the ring.
  if (index == 0 || index == GetCount() - 1) Fail(SFirstLast);
  TPgGisBaseLine::Delete(index);
}
void TPgGisLinearRing::Insert(int32_t index, std::unique_ptr<TPgGisBaseGeom> child) {
  // New points can go in at 1 to count - 2, so at 1 or 2 in a ring of four points.
  if (index == 0 || index == GetCount() - 1) Fail(SFirstLast);
  TPgGisBaseLine::Insert(index, std::move(child));
}
void TPgGisLinearRing::CheckConstraints() const {
  if (!IsClosed(this)) Fail(SNotClosed);
}

TPgGisMultiPoint::TPgGisMultiPoint() {
  FTypeCode = pgGisMultiPoint;
  FKeyword = "MULTIPOINT";
}
std::string TPgGisMultiPoint::GetChildText(int32_t index) const {
  const TPgGisBaseGeom* child = GetItem(index);
  if (!child) Fail(SNotNull);
  // An empty point has no coordinates to show and needs the word to hold its place between the
  // commas.
  if (child->GetIsEmpty() && !child->GetIsNull()) return "EMPTY";
  // The server's EWKT writes the points of a multipoint without brackets.
  return child->GetCoordText();
}
// Unlike the points of a line, each one here has its own 5-byte header, so an XY point takes 21
// bytes.
size_t TPgGisMultiPoint::MinChildBytes() const { return 5 + 8 * CoordCountOf(FDims); }
// Goes past the line's version to the collection's, which reads a header for each member;
// GetHexBody does the same for writing.
void TPgGisMultiPoint::ReadHexBody(TPgGisWkbReader& reader) { TPgGisBaseCollection::ReadHexBody(reader); }
std::string TPgGisMultiPoint::GetHexBody() const { return TPgGisBaseCollection::GetHexBody(); }

// ---------------------------------------------------------------------------
// Polygons and the other collections

TPgGisPolygon::TPgGisPolygon() {
  FTypeCode = pgGisPolygon;
  FKeyword = "POLYGON";
}
bool TPgGisPolygon::AcceptsChild(const TPgGisBaseGeom* c) const { return c->GetTypeCode() == pgGisLinearRing; }
std::unique_ptr<TPgGisBaseGeom> TPgGisPolygon::ParseChild(int32_t, const std::string& item) {
  return PlainChild(new TPgGisLinearRing, item);
}
std::unique_ptr<TPgGisBaseGeom> TPgGisPolygon::ReadHexChild(TPgGisWkbReader& reader) {
  auto ring = std::make_unique<TPgGisLinearRing>();
  // Rings carry no header in the binary form, so the polygon must hand its dimensions on before
  // the points are read; they decide how many numbers make up a point.
  ring->SetDims(FDims);
  ring->ReadPoints(reader);
  return ring;
}
std::string TPgGisPolygon::GetHexBody() const {
  std::string s;
  for (const auto& child : FItems) {
    if (!child) Fail(SNotNull);
    // The cast relies on AcceptsChild letting only linear rings in.
    s += static_cast<const TPgGisLinearRing*>(child.get())->WritePoints();
  }
  return s;
}

TPgGisMultiLine::TPgGisMultiLine() {
  FTypeCode = pgGisMultiLine;
  FKeyword = "MULTILINESTRING";
}
bool TPgGisMultiLine::AcceptsChild(const TPgGisBaseGeom* c) const { return c->GetTypeCode() == pgGisLineString; }
std::unique_ptr<TPgGisBaseGeom> TPgGisMultiLine::ParseChild(int32_t, const std::string& item) {
  return PlainChild(new TPgGisLineString, item);
}

TPgGisMultiPolygon::TPgGisMultiPolygon() {
  FTypeCode = pgGisMultiPolygon;
  FKeyword = "MULTIPOLYGON";
}
bool TPgGisMultiPolygon::AcceptsChild(const TPgGisBaseGeom* c) const { return c->GetTypeCode() == pgGisPolygon; }
std::unique_ptr<TPgGisBaseGeom> TPgGisMultiPolygon::ParseChild(int32_t, const std::string& item) {
  return PlainChild(new TPgGisPolygon, item);
}

// The base constructor has already set the type code and keyword of a general collection.
TPgGisCollection::TPgGisCollection() = default;

TPgGisTIN::TPgGisTIN() {
  FTypeCode = pgGisTIN;
  FKeyword = "TIN";
}
bool TPgGisTIN::AcceptsChild(const TPgGisBaseGeom* c) const { return c->GetTypeCode() == pgGisTriangle; }
std::unique_ptr<TPgGisBaseGeom> TPgGisTIN::ParseChild(int32_t, const std::string& item) {
  // An item looks like "((0 0,0 1,1 1,0 0))": PlainChild removes the outer brackets and the
  // triangle's SetCoordText the inner ones.
  return PlainChild(new TPgGisTriangle, item);
}

TPgGisPolyhedralSurface::TPgGisPolyhedralSurface() {
  FTypeCode = pgGisPolyhedralSurface;
  FKeyword = "POLYHEDRALSURFACE";
}
bool TPgGisPolyhedralSurface::AcceptsChild(const TPgGisBaseGeom* c) const {
  return c->GetTypeCode() == pgGisPolygon;
}
std::unique_ptr<TPgGisBaseGeom> TPgGisPolyhedralSurface::ParseChild(int32_t, const std::string& item) {
  return PlainChild(new TPgGisPolygon, item);
}

TPgGisCompoundCurve::TPgGisCompoundCurve() {
  FTypeCode = pgGisCompoundCurve;
  FKeyword = "COMPOUNDCURVE";
}
bool TPgGisCompoundCurve::AcceptsChild(const TPgGisBaseGeom* c) const { return IsCurve(c); }
// Only straight parts go without a keyword, which matches ParseChild: a part that opens with a
// bracket is a line string, and a circular string must be named.
bool TPgGisCompoundCurve::IsPlainChild(const TPgGisBaseGeom* c) const {
  return c->GetTypeCode() == pgGisLineString;
}
std::unique_ptr<TPgGisBaseGeom> TPgGisCompoundCurve::ParseChild(int32_t, const std::string& item) {
  std::string t = Trim(item);
  if (!t.empty() && t[0] == '(') return PlainChild(new TPgGisLineString, t);
  return TPgGisGeometry::CreateGeom(t);
}
void TPgGisCompoundCurve::CheckConstraints() const {
  for (size_t i = 1; i < FItems.size(); ++i) {
    // Each part must start exactly where the one before it ends: 0 0 to 1 1 may be followed by 1 1
    // to 2 0, but not by 1 2 to 2 0. Next to another part, an empty one has no end point and is
    // refused.
    const TPgGisBaseGeom* a = LastPoint(FItems[i - 1].get());
    const TPgGisBaseGeom* b = FirstPoint(FItems[i].get());
    if (!SameCoordinates(a, b)) Fail(SNotContinuous);
  }
}

TPgGisMultiCurve::TPgGisMultiCurve() {
  FTypeCode = pgGisMultiCurve;
  FKeyword = "MULTICURVE";
}
bool TPgGisMultiCurve::AcceptsChild(const TPgGisBaseGeom* c) const {
  return IsCurve(c) || c->GetTypeCode() == pgGisCompoundCurve;
}

TPgGisCurvePolygon::TPgGisCurvePolygon() {
  FTypeCode = pgGisCurvePolygon;
  FKeyword = "CURVEPOLYGON";
}
bool TPgGisCurvePolygon::AcceptsChild(const TPgGisBaseGeom* c) const {
  return IsCurve(c) || c->GetTypeCode() == pgGisCompoundCurve;
}
void TPgGisCurvePolygon::CheckConstraints() const {
  // Each ring must close on its own. For a compound curve this compares the start of its first
  // part with the end of its last, so the parts need not be closed themselves.
  for (const auto& ring : FItems)
    if (ring && !IsClosed(ring.get())) Fail(SNotClosed);
}

TPgGisMultiSurface::TPgGisMultiSurface() {
  FTypeCode = pgGisMultiSurface;
  FKeyword = "MULTISURFACE";
}
bool TPgGisMultiSurface::AcceptsChild(const TPgGisBaseGeom* c) const {
  return c->GetTypeCode() == pgGisPolygon || c->GetTypeCode() == pgGisCurvePolygon;
}
// Polygons are written without a keyword and curve polygons with one, in step with ParseChild
// below.
bool TPgGisMultiSurface::IsPlainChild(const TPgGisBaseGeom* c) const { return c->GetTypeCode() == pgGisPolygon; }
std::unique_ptr<TPgGisBaseGeom> TPgGisMultiSurface::ParseChild(int32_t, const std::string& item) {
  std::string t = Trim(item);
  if (!t.empty() && t[0] == '(') return PlainChild(new TPgGisPolygon, t);
  return TPgGisGeometry::CreateGeom(t);
}

// ---------------------------------------------------------------------------
// The value object and the factory

TPgGisGeometry::TPgGisGeometry() : FGeometry(std::make_unique<TPgGisBaseGeom>()) {}

std::string TPgGisGeometry::GetAsString() const { return FGeometry->GetGeomText(); }

void TPgGisGeometry::SetAsString(const std::string& value) {
  // A text that cannot be read leaves an untyped null value rather than a
  // partly read geometry.
  FGeometry = std::make_unique<TPgGisBaseGeom>();
  FGeometry = CreateGeom(value);
}

void TPgGisGeometry::Assign(const TPgSharedObject* source) {
  const auto* src = dynamic_cast<const TPgGisGeometry*>(source);
  // A null source, a source of another class and the object itself are ignored without an error.
  if (!src || src == this) return;
  const TPgGisBaseGeom* inner = src->FGeometry.get();
  // An untyped value takes on the kind of the source. A typed one keeps its kind, and a collection
  // then refuses a source of a different kind.
  if (FGeometry->GetTypeCode() == pgGisBaseGeom)
    FGeometry = CreateGeomByTypeCode(inner->GetTypeCode(), inner->GetDims());
  FGeometry->Assign(inner);
}

std::unique_ptr<TPgGisBaseGeom> TPgGisGeometry::CreateGeomByTypeCode(uint16_t typeCode, uint16_t dims) {
  switch (typeCode) {
    case pgGisPoint:
      switch (dims) {
        case pgGisXY: return std::make_unique<TPgGisPoint2D>();
        case pgGisXYZ: return std::make_unique<TPgGisPoint3D>();
        case pgGisXYM: return std::make_unique<TPgGisPoint3DM>();
        case pgGisXYZM: return std::make_unique<TPgGisPoint4D>();
        default: return std::make_unique<TPgGisBasePoint>();
      }
    // The suffixed codes fix the dimensions by themselves, so the dims argument is not used for
    // them.
    case pgGisPointZ: return std::make_unique<TPgGisPoint3DZ>();
    case pgGisPointM: return std::make_unique<TPgGisPoint3DM>();
    case pgGisPointZM: return std::make_unique<TPgGisPoint4DZM>();
    default: break;
  }
  std::unique_ptr<TPgGisBaseGeom> g;
  switch (typeCode) {
    case pgGisBaseLine: g = std::make_unique<TPgGisBaseLine>(); break;
    case pgGisLineString: g = std::make_unique<TPgGisLineString>(); break;
    case pgGisCircularString: g = std::make_unique<TPgGisCircularString>(); break;
    case pgGisTriangle: g = std::make_unique<TPgGisTriangle>(); break;
    case pgGisLinearRing: g = std::make_unique<TPgGisLinearRing>(); break;
    case pgGisMultiPoint: g = std::make_unique<TPgGisMultiPoint>(); break;
    case pgGisPolygon: g = std::make_unique<TPgGisPolygon>(); break;
    case pgGisMultiLine: g = std::make_unique<TPgGisMultiLine>(); break;
    case pgGisMultiPolygon: g = std::make_unique<TPgGisMultiPolygon>(); break;
    case pgGisCollection: g = std::make_unique<TPgGisCollection>(); break;
    case pgGisTIN: g = std::make_unique<TPgGisTIN>(); break;
    case pgGisPolyhedralSurface: g = std::make_unique<TPgGisPolyhedralSurface>(); break;
    case pgGisCompoundCurve: g = std::make_unique<TPgGisCompoundCurve>(); break;
    case pgGisMultiCurve: g = std::make_unique<TPgGisMultiCurve>(); break;
    case pgGisCurvePolygon: g = std::make_unique<TPgGisCurvePolygon>(); break;
    case pgGisMultiSurface: g = std::make_unique<TPgGisMultiSurface>(); break;
    // An unknown code gives an untyped geometry and not an error.
    default: return std::make_unique<TPgGisBaseGeom>();
  }
  g->SetDims(dims <= pgGisXYZM ? dims : static_cast<uint16_t>(pgGisXY));
  return g;
}

std::unique_ptr<TPgGisBaseGeom> TPgGisGeometry::CreateGeomFromText(uint16_t typeCode, const std::string& text,
                                                                   uint16_t dims) {
  if (typeCode >= pgGisPoint && typeCode <= pgGisPointZM) {
    static const char* const kKeywords[4] = {"POINT", "POINTZ", "POINTM", "POINTZM"};
    // Indexing by the difference needs the four point codes to be consecutive, in the order XY, Z,
    // M, ZM.
    return TPgGisBasePoint::CreateFromText(text, kKeywords[typeCode - pgGisPoint], typeCode, dims);
  }
  std::unique_ptr<TPgGisBaseGeom> g = CreateGeomByTypeCode(typeCode, dims);
  // Collections go through InitFromText, which also settles whether a value without items is null.
  if (auto* c = dynamic_cast<TPgGisBaseCollection*>(g.get()))
    c->InitFromText(text);
  else
    g->SetGeomText(text);
  return g;
}

std::unique_ptr<TPgGisBaseGeom> TPgGisGeometry::CreateGeom(const std::string& text) {
  std::string t = Trim(text);
  uint16_t typeCode, dims;
  // A leading 0 marks hex EWKB, whose first byte is 00 or 01. Ten digits cover that byte and the
  // four type bytes: "0101000000" is little endian with type 1, a point, and "0000000001" is the
  // same in big endian.
  if (!t.empty() && t[0] == '0') {
    std::string keyword;
    if (t.size() < 10) Fail(SInvalidLength, t);
    std::vector<uint8_t> head = HexToBytes(std::string_view(t).substr(0, 10));
    if (head[0] > 1) Fail(SInvalidValue, t);
    uint32_t type = head[0] == 0 ? uint32_t(head[1]) << 24 | uint32_t(head[2]) << 16 | uint32_t(head[3]) << 8 | head[4]
                                 : uint32_t(head[4]) << 24 | uint32_t(head[3]) << 16 | uint32_t(head[2]) << 8 | head[1];
    TypeCodeFromWkbType(type, t, typeCode, keyword, dims);
  } else {
    typeCode = TypeCodeFromKeyword(AfterSRID(t), dims);
  }
  // The text is passed on whole, SRID prefix included; AfterSRID only helped to find the keyword.
  return CreateGeomFromText(typeCode, t, dims);
}

uint16_t TPgGisGeometry::TypeCodeFromKeyword(const std::string& text, uint16_t& dims) {
  struct TKind {
    const char* Keyword;
    uint16_t Code;
  };
  static const TKind kKinds[] = {
      {"POINT", pgGisPoint},
      {"LINESTRING", pgGisLineString},
      {"CIRCULARSTRING", pgGisCircularString},
      {"TRIANGLE", pgGisTriangle},
      {"MULTIPOINT", pgGisMultiPoint},
      {"POLYGON", pgGisPolygon},
      {"MULTILINESTRING", pgGisMultiLine},
      {"MULTIPOLYGON", pgGisMultiPolygon},
      {"GEOMETRYCOLLECTION", pgGisCollection},
      {"TIN", pgGisTIN},
      {"POLYHEDRALSURFACE", pgGisPolyhedralSurface},
      {"COMPOUNDCURVE", pgGisCompoundCurve},
      {"MULTICURVE", pgGisMultiCurve},
      {"CURVEPOLYGON", pgGisCurvePolygon},
      {"MULTISURFACE", pgGisMultiSurface},
  };
  std::string t = Trim(text);
  std::string word = KeywordWord(t);
  dims = pgGisXY;
  for (const TKind& k : kKinds) {
    size_t n = std::strlen(k.Keyword);
    // Matching the start is not enough: the rest must be empty or a dimension suffix, otherwise
    // the search goes on and ends in the errors below.
    if (word.compare(0, n, k.Keyword) != 0) continue;
    std::string suffix = word.substr(n);
    uint16_t d;
    if (suffix.empty())
      d = InferDims(t);
    else if (suffix == "Z")
      d = pgGisXYZ;
    else if (suffix == "M")
      d = pgGisXYM;
    else if (suffix == "ZM")
      d = pgGisXYZM;
    else
      continue;
    dims = d;
    // Adds the dimensions to the code, so "POINTZ(1 2 3)" gives pgGisPointZ. "POINT(1 2 3)" stays
    // pgGisPoint with XYZ dimensions.
    if (k.Code == pgGisPoint && !suffix.empty()) return static_cast<uint16_t>(pgGisPoint + d);
    if (k.Code == pgGisPoint && d == pgGisXYM) dims = pgGisXY;  // three plain values are X Y Z
    return k.Code;
  }
  for (const TKind& k : kKinds) {
    size_t n = std::strlen(k.Keyword);
    // A word that is the beginning of a keyword, such as "LINESTR", is reported as cut short. So
    // is an empty one, while an unrelated word is an invalid value.
    if (word.size() < n && std::string_view(k.Keyword).substr(0, word.size()) == word) Fail(SInvalidLength, text);
  }
  Fail(SInvalidValue, text);
}

void TPgGisGeometry::TypeCodeFromHexTypeWord(const std::string& typeWord, uint16_t& typeCode, std::string& keyword,
                                             uint16_t& dims) {
  if (typeWord.size() < 8) Fail(SInvalidLength, typeWord);
  std::vector<uint8_t> b = HexToBytes(std::string_view(typeWord).substr(0, 8));
  // The word is read as little endian: "01000020" gives 0x20000001.
  uint32_t type = uint32_t(b[3]) << 24 | uint32_t(b[2]) << 16 | uint32_t(b[1]) << 8 | b[0];
  TypeCodeFromWkbType(type, typeWord, typeCode, keyword, dims);
}

void TPgGisGeometry::TypeCodeFromWkbType(uint32_t wkbType, std::string_view text, uint16_t& typeCode,
                                         std::string& keyword, uint16_t& dims) {
  struct TKind {
    uint32_t Number;
    uint16_t Code;
    const char* Keyword;
  };
  static const TKind kKinds[] = {
      {1, pgGisPoint, "POINT"},
      {2, pgGisLineString, "LINESTRING"},
      {3, pgGisPolygon, "POLYGON"},
      {4, pgGisMultiPoint, "MULTIPOINT"},
      {5, pgGisMultiLine, "MULTILINESTRING"},
      {6, pgGisMultiPolygon, "MULTIPOLYGON"},
      {7, pgGisCollection, "GEOMETRYCOLLECTION"},
      {8, pgGisCircularString, "CIRCULARSTRING"},
      {9, pgGisCompoundCurve, "COMPOUNDCURVE"},
      {10, pgGisCurvePolygon, "CURVEPOLYGON"},
      {11, pgGisMultiCurve, "MULTICURVE"},
      {12, pgGisMultiSurface, "MULTISURFACE"},
      {15, pgGisPolyhedralSurface, "POLYHEDRALSURFACE"},
      {16, pgGisTIN, "TIN"},
      {17, pgGisTriangle, "TRIANGLE"},
  };
  // Bits 16 to 28 must be clear; the three above them carry the Z, M and SRID marks of EWKB. ISO
  // numbers such as 1001 for a point with Z pass this test but match no entry in the table.
  if (wkbType & 0x1FFF0000u) Fail(SInvalidValue, text);
  const TKind* kind = nullptr;
  for (const TKind& k : kKinds)
    if (k.Number == (wkbType & 0xFFFFu)) kind = &k;
  if (!kind) Fail(SInvalidValue, text);
  // Z counts 1 and M counts 2, which gives the dimension values 0 to 3. The suffix table and the
  // point codes below depend on that order.
  dims = static_cast<uint16_t>(((wkbType & PgGisWkbZFlag) ? 1 : 0) | ((wkbType & PgGisWkbMFlag) ? 2 : 0));
  static const char* const kSuffix[4] = {"", "Z", "M", "ZM"};
  keyword = std::string(kind->Keyword) + kSuffix[dims];
  typeCode = kind->Code;
  if (typeCode == pgGisPoint && dims != pgGisXY) typeCode = static_cast<uint16_t>(pgGisPoint + dims);
}
