// PostGIS geometry and geography values: a tree of geometry objects read
// from and written as EWKT ("SRID=4326;POINT(1 2)") and hex EWKB (the
// server's text output of geometry columns).
//
// Points hold two to four coordinates; every other kind is a collection of
// child geometries (lines of points, polygons of rings, multi-geometries and
// collections of whole geometries). TPgGisGeometry is the shared value object
// of dtPgGeometry fields; it replaces its inner geometry by one of the right
// kind whenever a new text arrives.
//
// Hex EWKB is read in either byte order and written little-endian with upper
// case digits. Every count read from EWKB is checked against the bytes that
// remain, and geometries nest at most PgGisMaxDepth levels. Numbers in EWKT
// use "." whatever the format settings say. Failures raise Exception with the
// messages below; invalid numbers raise EConvertError.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/MemData.h"
#include "pgvalues/PgObjects.h"
#include "platform/SysUtils.h"

namespace pggis {
inline constexpr const char* SInvalidValue = "Invalid variable value: %s";
inline constexpr const char* SInvalidLength = "Invalid value length: %s";
inline constexpr const char* SInvalidFormat = "Invalid command format: %s";
inline constexpr const char* SInvalidBrackets = "Invalid count of bracket";
inline constexpr const char* SInvalidCommas = "Invalid count of commas";
inline constexpr const char* SInvalidType = "Invalid type of variable";
inline constexpr const char* SNotNull = "Variable not allow the null value";
inline constexpr const char* SIndexOutOfRange = "Index out of range";
inline constexpr const char* SNotSupported = "Operation not supported";
inline constexpr const char* SNotClosed = "The first and last points must be equal";
inline constexpr const char* SNotContinuous =
    "The last point of the previos line must be equal to the first point of the next line";
inline constexpr const char* SOddPoints = "There must be an odd number of points greater than one";
inline constexpr const char* SFirstLast = "You cannot work with last and first element";
}  // namespace pggis

// Text helpers shared by the PostGIS units.
namespace pggis_detail {
std::string MsgText(std::string_view text);
[[noreturn]] void Fail(const char* msg, std::string_view text);
[[noreturn]] void Fail(const char* msg);
bool IsBlank(char c);
std::string Trim(std::string_view s);
std::string Upper(std::string_view s);
std::string RemoveBlanks(std::string_view s);
std::vector<uint8_t> HexToBytes(std::string_view text);
std::string HexUInt32LE(uint32_t v);
size_t MatchBracket(std::string_view s, size_t open);
std::string StripOuter(const std::string& s);
// Counts one level of geometry nesting for its lifetime; refuses levels
// beyond PgGisMaxDepth.
struct TDepthGuard {
  explicit TDepthGuard(std::string_view text);
  ~TDepthGuard();
  TDepthGuard(const TDepthGuard&) = delete;
  TDepthGuard& operator=(const TDepthGuard&) = delete;
};
}  // namespace pggis_detail

// Geometries nested deeper than this (in EWKT or EWKB) are refused.
inline constexpr int32_t PgGisMaxDepth = 64;

// Type codes of the geometry kinds.
enum : uint16_t {
  pgGisBaseGeom = 200,
  pgGisPoint = 201,
  pgGisPointZ = 202,
  pgGisPointM = 203,
  pgGisPointZM = 204,
  pgGisBaseLine = 205,
  pgGisLineString = 206,
  pgGisCircularString = 207,
  pgGisTriangle = 208,
  pgGisLinearRing = 209,
  pgGisMultiPoint = 210,
  pgGisPolygon = 211,
  pgGisMultiLine = 212,
  pgGisMultiPolygon = 213,
  pgGisCollection = 214,
  pgGisTIN = 215,
  pgGisPolyhedralSurface = 216,
  pgGisCompoundCurve = 217,
  pgGisMultiCurve = 218,
  pgGisCurvePolygon = 219,
  pgGisMultiSurface = 220,
};

// Dimensions.
enum : uint16_t { pgGisXY = 0, pgGisXYZ = 1, pgGisXYM = 2, pgGisXYZM = 3 };

// EWKB flag bits of the 32-bit type.
inline constexpr uint32_t PgGisWkbZFlag = 0x80000000u;
inline constexpr uint32_t PgGisWkbMFlag = 0x40000000u;
inline constexpr uint32_t PgGisWkbSRIDFlag = 0x20000000u;

// The bytes of an EWKB text being read, with the byte order of the geometry
// whose header was read last.
struct TPgGisWkbReader {
  const uint8_t* Data = nullptr;
  size_t Size = 0;
  size_t Pos = 0;
  bool BigEndian = false;
  std::string_view Text;  // the whole hex text, for messages

  size_t Remaining() const { return Size - Pos; }
  uint8_t ReadByte();
  uint32_t ReadUInt32();
  double ReadDouble();
  // Raises SInvalidValue when fewer than count bytes remain.
  void Need(size_t count) const;
  [[noreturn]] void Fail(const char* msg) const;
};

// ---------------------------------------------------------------------------

class TPgGisCoordinate : public TObject {
 public:
  LX_CLASS(TPgGisCoordinate, TObject)
  TPgGisCoordinate();

  void SetValue(double value);
  double GetValue() const;
  void SetIsNull(bool value);
  bool GetIsNull() const { return FIsNull; }
  // The value is NaN (also for a null coordinate, whose value is NaN).
  bool GetIsEmpty() const;
  void CheckNotNull() const;

  // Sixteen hex digits: the double's 64 bits high half first (BE) or its
  // 8 bytes in little-endian order (the EWKB form). A blank text makes the
  // coordinate null.
  void SetAsHexBE(const std::string& text);
  void SetAsHex(const std::string& text);
  std::string GetAsHex() const;
  // Decimal text with "."; a blank text makes the coordinate null.
  void SetAsText(const std::string& text);
  std::string GetAsText() const;

 private:
  double FValue;
  bool FIsNull = true;
  bool FIsEmpty = true;
};

class TPgGisSRID : public TObject {
 public:
  LX_CLASS(TPgGisSRID, TObject)
  TPgGisSRID() = default;

  void SetValue(int32_t value) { FValue = value; }
  int32_t GetValue() const { return FValue; }
  // At most 8 hex digits of the little-endian EWKB form; blank gives 0.
  void SetAsHex(const std::string& text);
  std::string GetAsHex() const;
  // At most 6 decimal digits after trimming; blank gives 0.
  void SetAsText(const std::string& text);
  std::string GetAsText() const;

 private:
  int32_t FValue = 0;
};

// ---------------------------------------------------------------------------

class TPgGisBaseGeom : public TObject {
 public:
  LX_CLASS(TPgGisBaseGeom, TObject)
  TPgGisBaseGeom();
  TPgGisBaseGeom(const TPgGisBaseGeom&) = delete;
  TPgGisBaseGeom& operator=(const TPgGisBaseGeom&) = delete;
  ~TPgGisBaseGeom() override = default;

  // Reads EWKT, hex EWKB or a bare coordinate text.
  virtual void SetGeomText(const std::string& text);
  // EWKT; "[null]" for a null geometry.
  virtual std::string GetGeomText() const;
  // Checks the keyword and the brackets of an EWKT without its SRID prefix;
  // Inner is the text inside the outer brackets. False when the text says
  // EMPTY (the geometry is then empty and not null).
  virtual bool ParseBrackets(const std::string& text, std::string& inner);
  virtual void SetCoordText(const std::string& /*text*/) {}
  virtual std::string GetCoordText() const { return std::string(); }

  virtual void SetAsHexEWKB(const std::string& text);
  virtual std::string WriteHexEWKB() const;
  // Reads a whole hex text; Exact: nothing may follow the geometry. Returns
  // the number of hex characters left after it.
  size_t ReadHexEWKB(const std::string& text, bool exact, bool hasCount);
  // Reads one geometry (header and body) at the reader's position.
  virtual void ReadHexEWKB(TPgGisWkbReader& reader, bool exact, bool hasCount);
  // The kind's OGC type number (the low bits of the EWKB type).
  virtual void CheckHexTypeWord(const TPgGisWkbReader& reader, uint32_t typeNumber);
  virtual void ReadHexFlags(const TPgGisWkbReader& reader, uint32_t flags);
  virtual void ReadHexCount(TPgGisWkbReader& /*reader*/) {}
  virtual void ReadHexBody(TPgGisWkbReader& /*reader*/) {}
  virtual std::string GetHexTypeWord() const { return "0000"; }
  virtual std::string GetHexCount() const { return std::string(); }
  virtual std::string GetHexBody() const { return std::string(); }

  virtual void CheckNotNull() const;
  virtual void SetIsNull(bool value) { FIsNull = value; }
  virtual bool GetIsNull() const { return FIsNull; }
  virtual void UpdateIsEmpty() { FIsEmpty = true; }
  virtual void SetIsEmpty(bool value) { FIsEmpty = value; }
  virtual bool GetIsEmpty() const { return FIsEmpty; }
  // A new empty geometry of this class and dimensions.
  virtual TPgGisBaseGeom* Create() const;
  virtual void Assign(const TPgGisBaseGeom* source);
  // A full copy: Create then Assign.
  std::unique_ptr<TPgGisBaseGeom> Clone() const;

  TPgGisSRID& GetSRID() { return *FSRID; }
  const TPgGisSRID& GetSRID() const { return *FSRID; }
  const std::string& GetKeyword() const { return FKeyword; }
  void SetKeyword(const std::string& value) { FKeyword = value; }
  uint16_t GetTypeCode() const { return FTypeCode; }
  uint16_t GetDims() const { return FDims; }
  void SetDims(uint16_t value) { FDims = value; }
  bool IsPoint() const { return FTypeCode >= pgGisPoint && FTypeCode <= pgGisPointZM; }

  // Takes the SRID prefix off an EWKT and sets the SRID (0 without one);
  // returns the trimmed rest.
  std::string StripSRID(const std::string& text);

 protected:
  // The flag digit and SRID of the EWKB header.
  std::string GetHexHeader() const;
  // The keyword without a dimension suffix ("LINESTRING").
  virtual std::string BaseKeyword() const { return FKeyword; }

  std::unique_ptr<TPgGisSRID> FSRID;
  bool FIsNull = true;
  bool FIsEmpty = true;
  std::string FKeyword;
  uint16_t FTypeCode = pgGisBaseGeom;
  uint16_t FDims = pgGisXY;
};

// ---- points ----------------------------------------------------------------

class TPgGisBasePoint : public TPgGisBaseGeom {
 public:
  LX_CLASS(TPgGisBasePoint, TPgGisBaseGeom)
  TPgGisBasePoint();
  static std::unique_ptr<TPgGisBasePoint> CreateFromText(const std::string& text, const std::string& keyword,
                                                         uint16_t typeCode, uint16_t dims);

  void SetX(const TPgGisCoordinate& c) { SetCoord(0, c); }
  void SetY(const TPgGisCoordinate& c) { SetCoord(1, c); }
  void SetX(double v);
  void SetY(double v);
  double GetX() const { return FCoords[0].GetValue(); }
  double GetY() const { return FCoords[1].GetValue(); }
  int32_t GetCoordCount() const { return FCoordCount; }
  const TPgGisCoordinate& GetCoord(int32_t index) const { return FCoords[index]; }

  void SetCoordText(const std::string& text) override;
  std::string GetCoordText() const override;
  void CheckHexTypeWord(const TPgGisWkbReader& reader, uint32_t typeNumber) override;
  void ReadHexBody(TPgGisWkbReader& reader) override;
  std::string GetHexTypeWord() const override { return "0100"; }
  std::string GetHexBody() const override;
  void CheckNotNull() const override;
  void SetIsNull(bool value) override;
  bool GetIsNull() const override;
  bool GetIsEmpty() const override;
  void UpdateIsEmpty() override;
  TPgGisBaseGeom* Create() const override;
  void Assign(const TPgGisBaseGeom* source) override;

  // The coordinates only (no header), as points inside lines are stored.
  void ReadCoords(TPgGisWkbReader& reader);

 protected:
  void SetCoord(int32_t index, const TPgGisCoordinate& c);
  // The dimensions the class's EWKB must have.
  virtual uint16_t RequiredDims() const { return pgGisXY; }

  TPgGisCoordinate FCoords[4];
  int32_t FCoordCount = 2;
};

class TPgGisBasePoint3D : public TPgGisBasePoint {
 public:
  LX_CLASS(TPgGisBasePoint3D, TPgGisBasePoint)
  TPgGisBasePoint3D();
  // The third coordinate: Z, or M for TPgGisPoint3DM.
  void SetZ(const TPgGisCoordinate& c) { SetCoord(2, c); }
  void SetZ(double v);
  double GetZ() const { return FCoords[2].GetValue(); }
};

class TPgGisBasePoint4D : public TPgGisBasePoint3D {
 public:
  LX_CLASS(TPgGisBasePoint4D, TPgGisBasePoint3D)
  TPgGisBasePoint4D();
  void SetM(const TPgGisCoordinate& c) { SetCoord(3, c); }
  void SetM(double v);
  double GetM() const { return FCoords[3].GetValue(); }
};

class TPgGisPoint2D : public TPgGisBasePoint {
 public:
  LX_CLASS(TPgGisPoint2D, TPgGisBasePoint)
  TPgGisPoint2D() = default;
  TPgGisBaseGeom* Create() const override { return new TPgGisPoint2D; }
};

class TPgGisPoint3D : public TPgGisBasePoint3D {
 public:
  LX_CLASS(TPgGisPoint3D, TPgGisBasePoint3D)
  TPgGisPoint3D();
  TPgGisBaseGeom* Create() const override { return new TPgGisPoint3D; }

 protected:
  uint16_t RequiredDims() const override { return pgGisXYZ; }
};

class TPgGisPoint3DZ : public TPgGisPoint3D {
 public:
  LX_CLASS(TPgGisPoint3DZ, TPgGisPoint3D)
  TPgGisPoint3DZ();
  TPgGisBaseGeom* Create() const override { return new TPgGisPoint3DZ; }
};

class TPgGisPoint3DM : public TPgGisBasePoint3D {
 public:
  LX_CLASS(TPgGisPoint3DM, TPgGisBasePoint3D)
  TPgGisPoint3DM();
  TPgGisBaseGeom* Create() const override { return new TPgGisPoint3DM; }

 protected:
  uint16_t RequiredDims() const override { return pgGisXYM; }
};

class TPgGisPoint4D : public TPgGisBasePoint4D {
 public:
  LX_CLASS(TPgGisPoint4D, TPgGisBasePoint4D)
  TPgGisPoint4D();
  TPgGisBaseGeom* Create() const override { return new TPgGisPoint4D; }

 protected:
  uint16_t RequiredDims() const override { return pgGisXYZM; }
};

class TPgGisPoint4DZM : public TPgGisPoint4D {
 public:
  LX_CLASS(TPgGisPoint4DZM, TPgGisPoint4D)
  TPgGisPoint4DZM();
  TPgGisBaseGeom* Create() const override { return new TPgGisPoint4DZM; }
};

// ---- collections -----------------------------------------------------------

class TPgGisBaseCollection : public TPgGisBaseGeom {
 public:
  LX_CLASS(TPgGisBaseCollection, TPgGisBaseGeom)
  TPgGisBaseCollection();
  ~TPgGisBaseCollection() override;

  // Creates a collection of this class from EWKT or hex EWKB; a Z, M or ZM
  // after the keyword sets the dimensions, and without one the dimensions
  // follow the number of values in the first coordinate.
  void InitFromText(const std::string& text);
  void InitTyped(const std::string& text, uint16_t typeCode, const std::string& keyword, uint16_t dims);

  int32_t GetCount() const { return static_cast<int32_t>(FItems.size()); }
  // Grows with empty slots or frees the children beyond value; 0 makes the
  // collection not null and empty.
  void SetCount(int32_t value);
  TPgGisBaseGeom* GetItem(int32_t index) const;
  // Takes ownership of child.
  virtual void SetItem(int32_t index, std::unique_ptr<TPgGisBaseGeom> child);
  virtual void Add(std::unique_ptr<TPgGisBaseGeom> child);
  virtual void AddItem(std::unique_ptr<TPgGisBaseGeom> child);
  virtual void Delete(int32_t index);
  virtual void Insert(int32_t index, std::unique_ptr<TPgGisBaseGeom> child);
  static bool SameCoordinates(const TPgGisBaseGeom* a, const TPgGisBaseGeom* b);

  void SetGeomText(const std::string& text) override;
  void SetCoordText(const std::string& text) override;
  std::string GetCoordText() const override;
  void SetAsHexEWKB(const std::string& text) override;
  using TPgGisBaseGeom::ReadHexEWKB;
  void ReadHexEWKB(TPgGisWkbReader& reader, bool exact, bool hasCount) override;
  void CheckHexTypeWord(const TPgGisWkbReader& reader, uint32_t typeNumber) override;
  void ReadHexCount(TPgGisWkbReader& reader) override;
  void ReadHexBody(TPgGisWkbReader& reader) override;
  std::string GetHexTypeWord() const override { return HexTypeWord(); }
  std::string GetHexCount() const override;
  std::string GetHexBody() const override;
  TPgGisBaseGeom* Create() const override;
  void Assign(const TPgGisBaseGeom* source) override;

  virtual std::string GetChildText(int32_t index) const;
  // Creates the child of one item of coordinate text.
  virtual std::unique_ptr<TPgGisBaseGeom> ParseChild(int32_t index, const std::string& item);
  // The kind's rules (closedness, point counts, continuity).
  virtual void CheckConstraints() const {}
  // Whether child may be stored in this kind (the dimensions aside).
  virtual bool AcceptsChild(const TPgGisBaseGeom* child) const;

 protected:
  virtual std::string HexTypeWord() const { return "0700"; }
  virtual uint32_t WkbTypeNumber() const { return 7; }
  std::string BaseKeyword() const override;
  virtual const char* KeywordOfClass() const { return "GEOMETRYCOLLECTION"; }
  // The minimum bytes one child takes in the EWKB body.
  virtual size_t MinChildBytes() const { return 9; }
  // Reads the child at index from the body (complete EWKB by default).
  virtual std::unique_ptr<TPgGisBaseGeom> ReadHexChild(TPgGisWkbReader& reader);
  // Whether a child is written in bare brackets rather than as full EWKT.
  virtual bool IsPlainChild(const TPgGisBaseGeom* /*child*/) const { return false; }
  void CheckChild(const TPgGisBaseGeom* child) const;
  // A child of a plain kind made from its bracketed text.
  std::unique_ptr<TPgGisBaseGeom> PlainChild(TPgGisBaseGeom* child, const std::string& item) const;
  // Runs CheckConstraints; on failure undo runs before the exception leaves.
  template <class Undo>
  void CheckOrUndo(Undo undo);
  void Clear() { FItems.clear(); }

  std::vector<std::unique_ptr<TPgGisBaseGeom>> FItems;
};

class TPgGisBaseLine : public TPgGisBaseCollection {
 public:
  LX_CLASS(TPgGisBaseLine, TPgGisBaseCollection)
  TPgGisBaseLine();

  void SetCoordText(const std::string& text) override;
  std::string GetChildText(int32_t index) const override;
  std::unique_ptr<TPgGisBaseGeom> ParseChild(int32_t index, const std::string& item) override;
  bool AcceptsChild(const TPgGisBaseGeom* child) const override;
  TPgGisBaseGeom* Create() const override { return new TPgGisBaseLine; }
  // The count and coordinates of the points, as lines and rings store them.
  void ReadPoints(TPgGisWkbReader& reader);
  std::string WritePoints() const;

 protected:
  void ReadHexBody(TPgGisWkbReader& reader) override;
  std::string GetHexBody() const override;
  size_t MinChildBytes() const override;
  std::unique_ptr<TPgGisBaseGeom> NewPoint() const;
};

#define LX_PGGIS_KIND(Name, Parent)                       \
  LX_CLASS(Name, Parent)                                  \
  Name();                                                 \
  TPgGisBaseGeom* Create() const override { return new Name; }

class TPgGisLineString : public TPgGisBaseLine {
 public:
  LX_PGGIS_KIND(TPgGisLineString, TPgGisBaseLine)
 protected:
  std::string HexTypeWord() const override { return "0200"; }
  uint32_t WkbTypeNumber() const override { return 2; }
  const char* KeywordOfClass() const override { return "LINESTRING"; }
};

class TPgGisCircularString : public TPgGisBaseLine {
 public:
  LX_PGGIS_KIND(TPgGisCircularString, TPgGisBaseLine)
  void AddItem(std::unique_ptr<TPgGisBaseGeom> child) override;
  void Delete(int32_t index) override;
  void Insert(int32_t index, std::unique_ptr<TPgGisBaseGeom> child) override;
  void CheckConstraints() const override;

 protected:
  std::string HexTypeWord() const override { return "0800"; }
  uint32_t WkbTypeNumber() const override { return 8; }
  const char* KeywordOfClass() const override { return "CIRCULARSTRING"; }
};

class TPgGisTriangle : public TPgGisBaseLine {
 public:
  LX_PGGIS_KIND(TPgGisTriangle, TPgGisBaseLine)
  std::string GetCoordText() const override;
  void AddItem(std::unique_ptr<TPgGisBaseGeom> child) override;
  void Delete(int32_t index) override;
  void Insert(int32_t index, std::unique_ptr<TPgGisBaseGeom> child) override;
  void CheckConstraints() const override;
  std::string GetHexCount() const override;

 protected:
  void ReadHexBody(TPgGisWkbReader& reader) override;
  std::string GetHexBody() const override;
  size_t MinChildBytes() const override { return 4; }
  std::string HexTypeWord() const override { return "1100"; }
  uint32_t WkbTypeNumber() const override { return 17; }
  const char* KeywordOfClass() const override { return "TRIANGLE"; }
};

class TPgGisLinearRing : public TPgGisBaseLine {
 public:
  LX_PGGIS_KIND(TPgGisLinearRing, TPgGisBaseLine)
  void AddItem(std::unique_ptr<TPgGisBaseGeom> child) override;
  void Delete(int32_t index) override;
  void Insert(int32_t index, std::unique_ptr<TPgGisBaseGeom> child) override;
  void CheckConstraints() const override;

 protected:
  const char* KeywordOfClass() const override { return ""; }
};

class TPgGisMultiPoint : public TPgGisBaseLine {
 public:
  LX_PGGIS_KIND(TPgGisMultiPoint, TPgGisBaseLine)
  std::string GetChildText(int32_t index) const override;

 protected:
  void ReadHexBody(TPgGisWkbReader& reader) override;
  std::string GetHexBody() const override;
  size_t MinChildBytes() const override;
  std::string HexTypeWord() const override { return "0400"; }
  uint32_t WkbTypeNumber() const override { return 4; }
  const char* KeywordOfClass() const override { return "MULTIPOINT"; }
};

class TPgGisPolygon : public TPgGisBaseCollection {
 public:
  LX_PGGIS_KIND(TPgGisPolygon, TPgGisBaseCollection)
  std::unique_ptr<TPgGisBaseGeom> ParseChild(int32_t index, const std::string& item) override;
  bool AcceptsChild(const TPgGisBaseGeom* child) const override;

 protected:
  bool IsPlainChild(const TPgGisBaseGeom*) const override { return true; }
  std::unique_ptr<TPgGisBaseGeom> ReadHexChild(TPgGisWkbReader& reader) override;
  std::string GetHexBody() const override;
  size_t MinChildBytes() const override { return 4; }
  std::string HexTypeWord() const override { return "0300"; }
  uint32_t WkbTypeNumber() const override { return 3; }
  const char* KeywordOfClass() const override { return "POLYGON"; }
};

class TPgGisMultiLine : public TPgGisBaseCollection {
 public:
  LX_PGGIS_KIND(TPgGisMultiLine, TPgGisBaseCollection)
  std::unique_ptr<TPgGisBaseGeom> ParseChild(int32_t index, const std::string& item) override;
  bool AcceptsChild(const TPgGisBaseGeom* child) const override;

 protected:
  bool IsPlainChild(const TPgGisBaseGeom*) const override { return true; }
  std::string HexTypeWord() const override { return "0500"; }
  uint32_t WkbTypeNumber() const override { return 5; }
  const char* KeywordOfClass() const override { return "MULTILINESTRING"; }
};

class TPgGisMultiPolygon : public TPgGisBaseCollection {
 public:
  LX_PGGIS_KIND(TPgGisMultiPolygon, TPgGisBaseCollection)
  std::unique_ptr<TPgGisBaseGeom> ParseChild(int32_t index, const std::string& item) override;
  bool AcceptsChild(const TPgGisBaseGeom* child) const override;

 protected:
  bool IsPlainChild(const TPgGisBaseGeom*) const override { return true; }
  std::string HexTypeWord() const override { return "0600"; }
  uint32_t WkbTypeNumber() const override { return 6; }
  const char* KeywordOfClass() const override { return "MULTIPOLYGON"; }
};

class TPgGisCollection : public TPgGisBaseCollection {
 public:
  LX_PGGIS_KIND(TPgGisCollection, TPgGisBaseCollection)
};

class TPgGisTIN : public TPgGisBaseCollection {
 public:
  LX_PGGIS_KIND(TPgGisTIN, TPgGisBaseCollection)
  std::unique_ptr<TPgGisBaseGeom> ParseChild(int32_t index, const std::string& item) override;
  bool AcceptsChild(const TPgGisBaseGeom* child) const override;

 protected:
  bool IsPlainChild(const TPgGisBaseGeom*) const override { return true; }
  std::string HexTypeWord() const override { return "1000"; }
  uint32_t WkbTypeNumber() const override { return 16; }
  const char* KeywordOfClass() const override { return "TIN"; }
};

class TPgGisPolyhedralSurface : public TPgGisBaseCollection {
 public:
  LX_PGGIS_KIND(TPgGisPolyhedralSurface, TPgGisBaseCollection)
  std::unique_ptr<TPgGisBaseGeom> ParseChild(int32_t index, const std::string& item) override;
  bool AcceptsChild(const TPgGisBaseGeom* child) const override;

 protected:
  bool IsPlainChild(const TPgGisBaseGeom*) const override { return true; }
  std::string HexTypeWord() const override { return "0F00"; }
  uint32_t WkbTypeNumber() const override { return 15; }
  const char* KeywordOfClass() const override { return "POLYHEDRALSURFACE"; }
};

// Curves in bare brackets are line strings; others carry their keyword.
class TPgGisCompoundCurve : public TPgGisBaseCollection {
 public:
  LX_PGGIS_KIND(TPgGisCompoundCurve, TPgGisBaseCollection)
  std::unique_ptr<TPgGisBaseGeom> ParseChild(int32_t index, const std::string& item) override;
  bool AcceptsChild(const TPgGisBaseGeom* child) const override;
  void CheckConstraints() const override;

 protected:
  bool IsPlainChild(const TPgGisBaseGeom* child) const override;
  std::string HexTypeWord() const override { return "0900"; }
  uint32_t WkbTypeNumber() const override { return 9; }
  const char* KeywordOfClass() const override { return "COMPOUNDCURVE"; }
};

class TPgGisMultiCurve : public TPgGisCompoundCurve {
 public:
  LX_PGGIS_KIND(TPgGisMultiCurve, TPgGisCompoundCurve)
  bool AcceptsChild(const TPgGisBaseGeom* child) const override;
  void CheckConstraints() const override {}

 protected:
  std::string HexTypeWord() const override { return "0B00"; }
  uint32_t WkbTypeNumber() const override { return 11; }
  const char* KeywordOfClass() const override { return "MULTICURVE"; }
};

class TPgGisCurvePolygon : public TPgGisCompoundCurve {
 public:
  LX_PGGIS_KIND(TPgGisCurvePolygon, TPgGisCompoundCurve)
  bool AcceptsChild(const TPgGisBaseGeom* child) const override;
  void CheckConstraints() const override;

 protected:
  std::string HexTypeWord() const override { return "0A00"; }
  uint32_t WkbTypeNumber() const override { return 10; }
  const char* KeywordOfClass() const override { return "CURVEPOLYGON"; }
};

class TPgGisMultiSurface : public TPgGisBaseCollection {
 public:
  LX_PGGIS_KIND(TPgGisMultiSurface, TPgGisBaseCollection)
  std::unique_ptr<TPgGisBaseGeom> ParseChild(int32_t index, const std::string& item) override;
  bool AcceptsChild(const TPgGisBaseGeom* child) const override;

 protected:
  bool IsPlainChild(const TPgGisBaseGeom* child) const override;
  std::string HexTypeWord() const override { return "0C00"; }
  uint32_t WkbTypeNumber() const override { return 12; }
  const char* KeywordOfClass() const override { return "MULTISURFACE"; }
};

#undef LX_PGGIS_KIND

// ---------------------------------------------------------------------------
// The value object of geometry and geography fields and parameters.

class TPgGisGeometry : public TPgSharedObject {
 public:
  LX_CLASS(TPgGisGeometry, TPgSharedObject)
  TPgGisGeometry();

  bool GetIsNull() const override { return FGeometry->GetIsNull(); }
  // EWKT of the inner geometry ("[null]" when it is null).
  std::string GetAsString() const override;
  // EWKT or hex EWKB; the inner geometry is replaced by one of its kind.
  void SetAsString(const std::string& value) override;
  std::string GetAsHexEWKB() const { return FGeometry->WriteHexEWKB(); }
  // An untyped value takes the source's kind; a typed one copies through
  // its own kind's rules.
  void Assign(const TPgSharedObject* source) override;

  TPgGisBaseGeom* GetGeometry() const { return FGeometry.get(); }

  // The factory.
  static std::unique_ptr<TPgGisBaseGeom> CreateGeomByTypeCode(uint16_t typeCode, uint16_t dims);
  static std::unique_ptr<TPgGisBaseGeom> CreateGeomFromText(uint16_t typeCode, const std::string& text,
                                                            uint16_t dims);
  // The geometry of any EWKT or hex EWKB, its kind recognised from the text.
  static std::unique_ptr<TPgGisBaseGeom> CreateGeom(const std::string& text);
  // The kind of the keyword at the start of an EWKT without SRID prefix.
  static uint16_t TypeCodeFromKeyword(const std::string& text, uint16_t& dims);
  // The kind of the EWKB type field, 8 hex digits in little-endian order.
  static void TypeCodeFromHexTypeWord(const std::string& typeWord, uint16_t& typeCode, std::string& keyword,
                                      uint16_t& dims);
  // The kind of a 32-bit EWKB type.
  static void TypeCodeFromWkbType(uint32_t wkbType, std::string_view text, uint16_t& typeCode,
                                  std::string& keyword, uint16_t& dims);

 private:
  std::unique_ptr<TPgGisBaseGeom> FGeometry;
};
