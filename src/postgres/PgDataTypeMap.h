// The PostgreSQL side of the data-type mapping engine: the PostgreSQL
// database types (codes 501..568 under provider code 500) and their entries
// in the global registry, the translation of a column's type OID into such a
// code, and the PostgreSQL converter manager with its fetch rules and the
// on-demand converters between the PostgreSQL value objects and text, bytes,
// memos, blobs and variants.
//
// Value-object slots (dtPgNumeric, dtPgDate ... dtPgTimeTZ, dtPgGeometry)
// hold a reference to an object that the record already owns; converters
// read and fill that object and never add or drop a reference. A nullptr slot or
// an object of the wrong class is an internal error of the caller.
//
// Like every converter of the engine these never raise for bad data: text
// that does not parse leaves the destination object as it was and returns
// csInvalidDateTimeValue (dates and times), csInvalidNumericValue (numerics)
// or csInvalidDataMapping (geometries); text longer than a string or byte
// target is cut to it and reported as csStringTooLong / csBinaryTooLong.
// Everything is built once at load and read without locks afterwards.
#pragma once

#include <cstdint>

#include "datatypemap/LxDataTypeMap.h"

// ---------------------------------------------------------------------------
// Database type codes

inline constexpr uint16_t pgProviderCode = 500;

enum : uint16_t {
  pgBigInt = 501,
  pgBigSerial = 502,
  pgBoolean = 505,
  pgBytea = 506,
  pgCharacter = 507,
  pgCharacterVarying = 508,
  pgDate = 509,
  pgDoublePrecision = 510,
  pgInteger = 511,
  pgMoney = 512,
  pgNumeric = 513,
  pgReal = 514,
  pgSmallint = 515,
  pgSerial = 516,
  pgText = 517,
  pgTime = 518,
  pgTimeWithTimeZone = 519,
  pgTimeStamp = 520,
  pgTimeStampWithTimeZone = 521,
  pgUUID = 523,
  pgBit = 551,
  pgBitVarying = 552,
  pgBox = 553,
  pgCidr = 554,
  pgCircle = 555,
  pgInterval = 557,
  pgLine = 558,
  pgLSeg = 559,
  pgPath = 561,
  pgPoint = 562,
  pgPolygon = 563,
  pgJsonb = 568,
};

// The database type of a server type OID; 0 for an OID without one. Serial
// types are not told apart from their integer types.
uint16_t TypeOidToDBType(uint32_t oid);

// ---------------------------------------------------------------------------
// Converters

class TPgDataConverters : public TDataConverters {
 public:
  LX_CLASS(TPgDataConverters, TDataConverters)
  TPgDataConverters() = delete;

  // ---- PostGIS geometry (the EWKT text) and its reverse
  static TConvertStatus PgGeometryToString(TConvertInfo&), PgGeometryToExtString(TConvertInfo&),
        PgGeometryToWideString(TConvertInfo&), PgGeometryToExtWideString(TConvertInfo&),
        PgGeometryToBytes(TConvertInfo&), PgGeometryToExtBytes(TConvertInfo&),
        PgGeometryToVarBytes(TConvertInfo&), PgGeometryToExtVarBytes(TConvertInfo&),
        PgGeometryToVariant(TConvertInfo&), PgGeometryToMemo(TConvertInfo&), PgGeometryToBlob(TConvertInfo&),
        PgGeometryToWideMemo(TConvertInfo&);
  static TConvertStatus StringToPgGeometry(TConvertInfo&), ExtStringToPgGeometry(TConvertInfo&),
        WideStringToPgGeometry(TConvertInfo&), ExtWideStringToPgGeometry(TConvertInfo&),
        BytesToPgGeometry(TConvertInfo&), ExtBytesToPgGeometry(TConvertInfo&), VarBytesToPgGeometry(TConvertInfo&),
        ExtVarBytesToPgGeometry(TConvertInfo&), VariantToPgGeometry(TConvertInfo&),
        MemoToPgGeometry(TConvertInfo&), BlobToPgGeometry(TConvertInfo&), WideMemoToPgGeometry(TConvertInfo&);

  // ---- Numerics, dates and times as text
  static TConvertStatus PgNumericToString(TConvertInfo&), PgNumericToWideString(TConvertInfo&),
        StringToPgNumeric(TConvertInfo&), WideStringToPgNumeric(TConvertInfo&);
  static TConvertStatus PgDateToString(TConvertInfo&), PgDateToWideString(TConvertInfo&),
        StringToPgDate(TConvertInfo&), WideStringToPgDate(TConvertInfo&);
  static TConvertStatus PgTimeToString(TConvertInfo&), PgTimeToWideString(TConvertInfo&),
        StringToPgTime(TConvertInfo&), WideStringToPgTime(TConvertInfo&);
  static TConvertStatus PgTimeTZToString(TConvertInfo&), PgTimeTZToWideString(TConvertInfo&),
        StringToPgTimeTZ(TConvertInfo&), WideStringToPgTimeTZ(TConvertInfo&);
  static TConvertStatus PgTimeStampToString(TConvertInfo&), PgTimeStampToWideString(TConvertInfo&),
        StringToPgTimeStamp(TConvertInfo&), WideStringToPgTimeStamp(TConvertInfo&);
  static TConvertStatus PgTimeStampTZToString(TConvertInfo&), PgTimeStampTZToWideString(TConvertInfo&),
        StringToPgTimeStampTZ(TConvertInfo&), WideStringToPgTimeStampTZ(TConvertInfo&);

  // ---- Size converters of the date and time texts: at least the length of
  // the longest text the value type prints, so that a field presented as
  // text without a length of its own holds every value whole.
  static int32_t PgDateTextSize(int32_t size);
  static int32_t PgTimeTextSize(int32_t size);
  static int32_t PgTimeTZTextSize(int32_t size);
  static int32_t PgTimeStampTextSize(int32_t size);
  static int32_t PgTimeStampTZTextSize(int32_t size);
};

// ---------------------------------------------------------------------------
// Converter manager and map rules

// The generic conversions of the base, then the PostgreSQL fetch rules and
// on-demand converters.
class TPgConverterManager : public TConverterManager {
 public:
  LX_CLASS(TPgConverterManager, TConverterManager)
  TPgConverterManager();

  uint16_t GetProviderCode() const override { return pgProviderCode; }

 private:
  void RegisterFetchConverters();
  void RegisterOnDemandConverters();
  // Registers the pair and its reverse (target as source, converters swapped).
  void AddPair(uint16_t sourceType, uint16_t targetType, TDataConverter getDataConverter,
               TDataConverter putDataConverter, TSizeConverter getSizeConverter);
};

// The rules of a PostgreSQL connection or command.
class TPgMapRules : public TLxMapRules {
 public:
  LX_CLASS(TPgMapRules, TLxMapRules)
  TPgMapRules() = default;

  // The global PostgreSQL manager.
  TConverterManager* GetConverterManager() const override;
};

// ---------------------------------------------------------------------------
// Unit start-up

// Registers the PostgreSQL database types in DBTypeInfos and creates the
// global manager. Called at load; safe to repeat.
void InitPgDataTypeMap();
// The global manager (created on first use when InitPgDataTypeMap has not
// run yet).
TPgConverterManager& PgConverterManager();
