// The data-type mapping engine: the conversion record and its status codes,
// the converters between the generic data types, the converter registry
// keyed by pairs of data types, the registry of database types and the
// mapping rules with which connections and commands present columns.
//
// Converters never raise for bad data: they return a conversion status and,
// when IgnoreConvertErrors is set, still store the nearest value that the
// destination can hold. Callers (the data-access layer) turn a status into
// EDataMappingError. Internal errors of the caller (a missing blob or variant
// object) are assertion failures naming the unit LxDataTypeMap.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/LxTimeStamp.h"
#include "core/LxTypes.h"
#include "core/MemData.h"
#include "core/MvConsts.h"
#include "datatypemap/LxDataConverterList.h"
#include "platform/Bcd.h"
#include "platform/Classes.h"
#include "platform/FormatSettings.h"
#include "platform/SysUtils.h"
#include "platform/Variant.h"

// ---------------------------------------------------------------------------
// Conversion status codes and their messages

using TConvertStatus = uint8_t;

inline constexpr TConvertStatus csSuccess = 0;
inline constexpr TConvertStatus csBinaryTooLong = 1;
inline constexpr TConvertStatus csStringTooLong = 2;
inline constexpr TConvertStatus csDataTruncated = 3;
inline constexpr TConvertStatus csFractionTruncated = 4;
inline constexpr TConvertStatus csInvalidBinaryValue = 5;
inline constexpr TConvertStatus csInvalidBlobValue = 6;
inline constexpr TConvertStatus csInvalidDataMapping = 7;
inline constexpr TConvertStatus csInvalidValueScale = 8;
inline constexpr TConvertStatus csValueTooLong = 9;
inline constexpr TConvertStatus csValueOutOfRange = 10;
inline constexpr TConvertStatus csInvalidBooleanValue = 11;
inline constexpr TConvertStatus csInvalidGuidValue = 12;
inline constexpr TConvertStatus csInvalidIntervalValue = 13;
inline constexpr TConvertStatus csInvalidDateTimeValue = 14;
inline constexpr TConvertStatus csInvalidSQLTimeStampValue = 15;
inline constexpr TConvertStatus csInvalidIntegerValue = 16;
inline constexpr TConvertStatus csInvalidNumericValue = 17;
constexpr int32_t ConvertStatusCount = 18;

// Indexed by status: entry 0 is empty, 1..17 the status messages of mvconsts.
extern const char* const ConvertStatusMessages[ConvertStatusCount];
// The message of a status with valueText in place of its "%s"; the empty
// text for 0 and for a code above 17.
std::string ConvertStatusMessage(TConvertStatus status, const std::string& valueText);

// ---------------------------------------------------------------------------
// Exceptions of the unit

// The base of the unit's exceptions; raised by the converter tables.
LX_DECLARE_EXCEPTION(EDataTypeMappingError, Exception)
// An invalid mapping rule.
LX_DECLARE_EXCEPTION(EInvalidDBTypeMapping, EDataTypeMappingError)
// A value that failed to convert (raised by the data-access layer).
LX_DECLARE_EXCEPTION(EDataMappingError, EDataTypeMappingError)

// ---------------------------------------------------------------------------
// The conversion record

// What every converter reads and writes; owned by its caller. Source and
// Dest address values in the internal form of their data type: for the
// heap-held types the slot that holds the heap buffer's address, for blob
// types the slot that holds the TBlob reference, for dtVariant the slot that
// holds the TVariantObject reference. Lengths, scales and ranges that are
// not given are -1.
struct TConvertInfo {
  TStringHeap* StringHeap = nullptr;  // heap of heap-held destinations
  void* Source = nullptr;
  int32_t SourceOffset = 0;  // first character or byte to convert
  int32_t SourceLen = 0;     // characters or bytes; negative text: zero-terminated
  int32_t SourceScale = 0;   // decimal places, fraction digits of timestamps
  void* Dest = nullptr;
  int32_t DestOffset = 0;  // where writing starts
  int32_t DestLen = 0;     // in: capacity; out: length written including DestOffset
  int32_t DestScale = 0;   // decimal places, fraction digits of timestamps
  bool IgnoreConvertErrors = false;
  std::string Format;  // date, time and timestamp layout; empty: the settings' defaults
  const TFormatSettings* FormatSettings = nullptr;  // nullptr: the process default settings
};

// A data converter and a size converter. A derived converter class registers
// its own static members the same way.
using TDataConverter = TConvertStatus (*)(TConvertInfo& info);
using TSizeConverter = int32_t (*)(int32_t size);

// Target sizes from source sizes, for fields whose values are converted.
class TSizeConverters : public TObject {
 public:
  LX_CLASS(TSizeConverters, TObject)
  TSizeConverters() = delete;
  static int32_t CopySize(int32_t size);
  static int32_t DoubleSize(int32_t size);  // UTF-16 characters to bytes
  static int32_t HalfSize(int32_t size);    // bytes to UTF-16 characters, rounded down
  static int32_t ZeroSize(int32_t size);    // decimals have no length of their own
  static int32_t GuidSize(int32_t size);    // 38, a braced GUID text
};

// How WriteMemoText treats the kind of its destination blob.
enum class TMemoKind {
  Ansi,     // dtMemo: an empty blob is made 8-bit; an 8-bit blob is required
  Unicode,  // dtWideMemo: an empty blob is made Unicode; a Unicode blob is required
  Raw,      // UTF-16 units written into any blob, whose kind is left alone
};

// The data converters and the helpers they share. Never instantiated.
class TDataConverters : public TObject {
 public:
  LX_CLASS(TDataConverters, TObject)
  TDataConverters() = delete;

  // ---- Write primitives
  // Each takes the part of the source from sourceOffset (sourceLen becomes
  // the count still to write) and writes it at destOffset of a destination
  // of destLen units (destLen becomes the room left, then destOffset plus
  // the count written). A value longer than the room returns the overflow
  // status (1 for bytes, 2 for text): without ignoreConvertErrors nothing is
  // written, with it the value is cut to the room. The text primitives
  // measure a zero-terminated source when sourceLen is negative. Negative
  // offsets write nothing and return csInvalidDataMapping.
  [[nodiscard]] static TConvertStatus WriteBytes(const void* source, int32_t sourceOffset, int32_t& sourceLen,
                                                 void* dest, int32_t destOffset, int32_t& destLen,
                                                 bool ignoreConvertErrors);
  // A 16-bit length word (destOffset + count) at dest, the bytes at dest + 2.
  [[nodiscard]] static TConvertStatus WriteVarBytes(const void* source, int32_t sourceOffset, int32_t& sourceLen,
                                                    void* dest, int32_t destOffset, int32_t& destLen,
                                                    bool ignoreConvertErrors);
  // The heap-held forms replace the buffer in the slot at destSlot by a new
  // one (the first destOffset units of the old one kept) and release the old.
  [[nodiscard]] static TConvertStatus WriteExtBytes(TStringHeap* heap, const void* source, int32_t sourceOffset,
                                                    int32_t& sourceLen, void* destSlot, int32_t destOffset,
                                                    int32_t& destLen, bool ignoreConvertErrors);
  [[nodiscard]] static TConvertStatus WriteExtVarBytes(TStringHeap* heap, const void* source, int32_t sourceOffset,
                                                       int32_t& sourceLen, void* destSlot, int32_t destOffset,
                                                       int32_t& destLen, bool ignoreConvertErrors);
  [[nodiscard]] static TConvertStatus WriteAStr(const void* source, int32_t sourceOffset, int32_t& sourceLen,
                                                void* dest, int32_t destOffset, int32_t& destLen,
                                                bool ignoreConvertErrors);
  [[nodiscard]] static TConvertStatus WriteExtAStr(TStringHeap* heap, const void* source, int32_t sourceOffset,
                                                   int32_t& sourceLen, void* destSlot, int32_t destOffset,
                                                   int32_t& destLen, bool ignoreConvertErrors);
  [[nodiscard]] static TConvertStatus WriteWStr(const void* source, int32_t sourceOffset, int32_t& sourceLen,
                                                void* dest, int32_t destOffset, int32_t& destLen,
                                                bool ignoreConvertErrors);
  [[nodiscard]] static TConvertStatus WriteExtWStr(TStringHeap* heap, const void* source, int32_t sourceOffset,
                                                   int32_t& sourceLen, void* destSlot, int32_t destOffset,
                                                   int32_t& destLen, bool ignoreConvertErrors);

  // ---- Blob access
  // Writes bytes into the TBlob referenced at destSlot (marked cached; cleared
  // first when destOffset is 0). A destLen of 0 or less means no limit.
  [[nodiscard]] static TConvertStatus WriteBlob(const void* source, int32_t sourceOffset, int32_t& sourceLen,
                                                void* destSlot, int32_t destOffset, int32_t& destLen,
                                                bool ignoreConvertErrors);
  // The text of the blob referenced at sourceSlot from sourceOffset, cut to
  // the room destLen - destOffset (a room of -1: no limit; status 2 when
  // cut). sourceLen becomes the length from sourceOffset to the end and
  // sourceOffset 0. A reader of the whole text (a room of -1) may leave the
  // status unread.
  static TConvertStatus BlobToAStr(const void* sourceSlot, int32_t& sourceOffset, int32_t& sourceLen,
                                   int32_t destOffset, int32_t destLen, std::string& result);
  static TConvertStatus BlobToWStr(const void* sourceSlot, int32_t& sourceOffset, int32_t& sourceLen,
                                   int32_t destOffset, int32_t destLen, std::u16string& result, bool needUnicode);
  // BlobToAStr with three bytes of room per character, converted to UTF-16;
  // sourceLen becomes the length of the result.
  static TConvertStatus AnsiBlobToWStr(const void* sourceSlot, int32_t& sourceOffset, int32_t& sourceLen,
                                       int32_t destOffset, int32_t destLen, std::u16string& result);
  static TConvertStatus WideBlobToAStr(const void* sourceSlot, int32_t& sourceOffset, int32_t& sourceLen,
                                       int32_t destOffset, int32_t destLen, std::string& result, bool needUnicode);

  // ---- Text to date and time with an explicit format
  // An empty format parses with the process default settings; otherwise the
  // format becomes the short date (long time) format of a copy of the unit
  // settings, with the date separator "-" when the format has one, else ".".
  [[nodiscard]] static bool TryStrToDateFmt(const std::string& text, const std::string& format, TDateTime& value);
  [[nodiscard]] static bool TryStrToTimeFmt(const std::string& text, const std::string& format, TDateTime& value);
  // The format's part before its first blank is the date format, the rest
  // the time format.
  [[nodiscard]] static bool TryStrToDateTimeFmt(const std::string& text, const std::string& format, TDateTime& value);
  [[nodiscard]] static bool TryStrToSQLTimeStampFmt(const std::string& text, const std::string& format,
                                                    TSQLTimeStamp& value);
  // Splits "date time.fraction" into the text before the decimal separator
  // and the fraction in microseconds (digits beyond the sixth are cut). No
  // fraction (rest = text, fraction 0) when the text has no blank before the
  // separator. False when the fraction holds anything but digits.
  static bool SplitTimeFraction(const std::string& text, const TFormatSettings& settings, std::string& rest,
                                int32_t& fraction);
  // The 32-bit day (dtDate) or millisecond (dtTime) of a text into dest:
  // 14 for text that does not parse (the value 0 under ignoreConvertErrors),
  // TextToDate 3 (value stored) when the text carried a time.
  [[nodiscard]] static TConvertStatus TextToDate(const std::string& text, const std::string& format,
                                                 bool ignoreConvertErrors, void* dest);
  [[nodiscard]] static TConvertStatus TextToTime(const std::string& text, const std::string& format,
                                                 bool ignoreConvertErrors, void* dest);

  // ---- Formatting
  // A 64-bit value holding a number times 10000: 12500 gives "1.25".
  static std::string CurrencyToStr(int64_t value);
  // The format shortened (AM/PM, AMPM, A/P or milliseconds dropped) when it
  // is longer than destLen.
  static std::string FitDateTimeFormat(const std::string& format, int32_t destLen);
  // The timestamp's text; an empty format writes midnight as a time too;
  // sourceScale > 0 appends that many fraction digits.
  [[nodiscard]] static TConvertStatus SQLTimeStampToStrFmt(const TSQLTimeStamp& ts, int32_t sourceScale,
                                                           const TFormatSettings& settings, const std::string& format,
                                                           std::string& text);

  // ---- Decimals
  // A TBcd into the dtBCD form (an int64 holding the number times 10000) at
  // dest, checked against destScale when destLen or destScale is positive.
  [[nodiscard]] static TConvertStatus FitFMTBCDToBCD(const TBcd& bcd, void* dest, int32_t destLen, int32_t destScale,
                                                     bool ignoreConvertErrors);
  // A TBcd into dest fitted to precision destLen and scale destScale.
  [[nodiscard]] static TConvertStatus FitFMTBCDToFMTBCD(const TBcd& source, void* dest, int32_t destLen,
                                                        int32_t destScale, bool ignoreConvertErrors);

  // ---- GUIDs and timestamps
  // The trimmed, braced and checked GUID text into dest as 38 characters.
  [[nodiscard]] static TConvertStatus TextToGuid(const std::string& text, int32_t& sourceLen, void* dest,
                                                 int32_t& destLen, bool ignoreConvertErrors);
  // 15 and the record of 1899-12-30 00:00:00 for a record that is no date
  // and time.
  [[nodiscard]] static TConvertStatus ValidateSQLTimeStamp(TSQLTimeStamp& ts);
  // The 16 bytes of a GUID text, in text order, into dest.
  [[nodiscard]] static TConvertStatus TextToGuidBytes(const void* source, int32_t sourceLen, bool ignoreConvertErrors,
                                                      int32_t destLen, void* dest);
  // The address and size of a variant's value bytes; 7 for a kind without
  // a byte form.
  [[nodiscard]] static TConvertStatus VariantDataPtr(const Variant& v, const void*& data, int32_t& size);

  // ---- Steps shared by the families
  // Writes textLen characters (8-bit, or UTF-16 for Unicode and Raw) from
  // info.SourceOffset into the memo or blob referenced at info.Dest; status 2
  // when cut to a positive DestLen.
  [[nodiscard]] static TConvertStatus WriteMemoText(TConvertInfo& info, const void* text, int32_t textLen,
                                                    TMemoKind kind);
  // Writes the count bytes of a fixed-size value into a dtBytes, dtVarBytes,
  // dtExtBytes, dtExtVarBytes or dtBlob destination, from offset 0 to offset
  // 0; status 1 when they do not fit.
  [[nodiscard]] static TConvertStatus WriteValueBytes(TConvertInfo& info, const void* bytes, int32_t count,
                                                      uint16_t targetType);
  // The text rules of the text converters: S into a number, Boolean, decimal,
  // date, time or timestamp target. settingsTimeStampFormat: a dtSQLTimeStamp
  // target parses with the FormatSettings' short date and long time formats
  // instead of Format.
  [[nodiscard]] static TConvertStatus TextToValue(const std::string& s, uint16_t targetType, TConvertInfo& info,
                                                  bool settingsTimeStampFormat);
  // Writes len bytes of UTF-8 text into a dtString, dtWideString (converted
  // to UTF-16), dtExtString or dtExtWideString destination from offset 0,
  // setting SourceLen to its length in the target's units; the primitive's
  // status (0 or 2).
  [[nodiscard]] static TConvertStatus WriteTextValue(TConvertInfo& info, const char* text, int32_t len,
                                                     uint16_t targetType);
  // The same for UTF-16 text.
  [[nodiscard]] static TConvertStatus WriteWideTextValue(TConvertInfo& info, const char16_t* text, int32_t len,
                                                         uint16_t targetType);

  // ---- Pass-through converters
  [[nodiscard]] static TConvertStatus CopyDoubleValue(TConvertInfo& info);    // dtFloat <-> dtCurrency
  [[nodiscard]] static TConvertStatus CopyBlobReference(TConvertInfo& info);  // among dtBlob, dtMemo, dtWideMemo
  // dtCurrency to dtBCD: remainders below 0.09 of the fourth decimal are noise.
  [[nodiscard]] static TConvertStatus CurrencyToBCD(TConvertInfo& info);

  // ---- Data converters, named <Source>To<Target> (LxDataConverterList.h)
#define LX_DECLARE_DATA_CONVERTER(Source, Target) \
  [[nodiscard]] static TConvertStatus Source##To##Target(TConvertInfo& info);
  LX_DATA_CONVERTERS(LX_DECLARE_DATA_CONVERTER)
#undef LX_DECLARE_DATA_CONVERTER
};

// ---------------------------------------------------------------------------
// Converter registry

// A registered way of fetching a database type: columns of DBType within
// the bounds (-1: open) are presented as FieldType and kept as StorageType.
class TFetchConverter : public TObject {
 public:
  LX_CLASS(TFetchConverter, TObject)
  TFetchConverter(uint16_t dbType, int32_t dbLengthMin, int32_t dbLengthMax, int32_t dbScaleMin,
                  int32_t dbScaleMax, uint16_t fieldType, uint16_t storageType, TDataConverter getDataConverter,
                  TDataConverter putDataConverter);

  uint16_t DBType;
  int32_t DBLengthMin;
  int32_t DBLengthMax;
  int32_t DBScaleMin;
  int32_t DBScaleMax;
  uint16_t FieldType;
  uint16_t StorageType;
  TDataConverter GetDataConverter;
  TDataConverter PutDataConverter;
};

// A registered pair of conversions between SourceType and TargetType: the
// get converter reads a SourceType value as TargetType, the put converter
// writes a TargetType value back as SourceType.
class TOnDemandConverter : public TObject {
 public:
  LX_CLASS(TOnDemandConverter, TObject)
  TOnDemandConverter(uint16_t sourceType, uint16_t targetType, TDataConverter getDataConverter,
                     TDataConverter putDataConverter, TSizeConverter getSizeConverter,
                     TSizeConverter putSizeConverter);

  uint16_t SourceType;
  uint16_t TargetType;
  TSizeConverter GetSizeConverter;
  TSizeConverter PutSizeConverter;
  TDataConverter GetDataConverter;
  TDataConverter PutDataConverter;
};

struct TConverterDictionaryItem {
  uint32_t Hash;    // 0: an empty slot
  TObject* Entry;   // owned
};

// An open-addressing hash table with linear probing keyed by an ordered pair
// of 16-bit codes; at most half full. Owns its entries.
class TConverterDictionary : public TObject {
 public:
  LX_CLASS(TConverterDictionary, TObject)
  // Raises EDataTypeMappingError "List capacity out of bounds" for a
  // negative capacity.
  explicit TConverterDictionary(int32_t capacity = 0);
  TConverterDictionary(const TConverterDictionary&) = delete;
  TConverterDictionary& operator=(const TConverterDictionary&) = delete;
  ~TConverterDictionary() override;

  // The stored hash of a pair: never 0.
  static uint32_t HashOf(uint16_t a, uint16_t b);

  int32_t GetCount() const { return FCount; }
  int32_t GetGrowLimit() const { return FGrowLimit; }
  int32_t GetTableSize() const { return static_cast<int32_t>(FItems.size()); }
  const TConverterDictionaryItem& GetSlot(int32_t index) const { return FItems.at(static_cast<size_t>(index)); }

  // Makes room for n entries (see the sizing rule); raises "List capacity out
  // of bounds" below Count. 0 clears.
  void SetCapacity(int32_t n);
  void Grow();
  virtual void Rehash(int32_t newSize);
  // The complement of the first empty slot on the probe path of hash;
  // INT32_MIN for an empty table.
  int32_t FindFreeSlot(uint32_t hash) const;
  // Frees every entry and empties the table.
  void Clear();

 protected:
  // Stores an entry in the free slot that a search ended on (the
  // complement); grows first when the table is at its limit.
  void Store(int32_t freeSlotComplement, uint32_t hash, TObject* entry);

  std::vector<TConverterDictionaryItem> FItems;
  int32_t FCount = 0;
  int32_t FGrowLimit = 0;
};

class TFetchConverterDictionary : public TConverterDictionary {
 public:
  LX_CLASS(TFetchConverterDictionary, TConverterDictionary)
  using TConverterDictionary::TConverterDictionary;

  // Takes ownership; raises "List does not allow duplicates" (and frees the
  // entry) when one with the same type pair and bounds is present.
  void Add(TFetchConverter* entry);
  // The slot of the entry with this key, else the complement of the empty
  // slot that ended the search (INT32_MIN for an empty table).
  int32_t FindIndex(uint16_t dbType, int32_t dbLengthMin, int32_t dbLengthMax, int32_t dbScaleMin,
                    int32_t dbScaleMax, uint16_t fieldType) const;
  // The first entry of the pair, in order of addition, whose ranges admit
  // the column's length and scale (-1: not given); a negative result when
  // none does.
  int32_t FindMatchIndex(uint16_t dbType, int32_t dbLength, int32_t dbScale, uint16_t fieldType) const;
  TFetchConverter* Find(uint16_t dbType, int32_t dbLength, int32_t dbScale, uint16_t fieldType) const;
};

class TOnDemandConverterDictionary : public TConverterDictionary {
 public:
  LX_CLASS(TOnDemandConverterDictionary, TConverterDictionary)
  using TConverterDictionary::TConverterDictionary;

  void Add(TOnDemandConverter* entry);
  int32_t FindIndex(uint16_t sourceType, uint16_t targetType) const;
  TOnDemandConverter* Find(uint16_t sourceType, uint16_t targetType) const;
};

// The registry of one database provider: fetch converters by database type
// and on-demand converters by pair of data types. The base registers the
// 756 conversions between the generic data types and no fetch converters;
// a provider's manager adds its own in its constructor. Filled at start-up,
// read without locks afterwards.
class TConverterManager : public TObject {
 public:
  LX_CLASS(TConverterManager, TObject)
  TConverterManager();
  TConverterManager(const TConverterManager&) = delete;
  TConverterManager& operator=(const TConverterManager&) = delete;
  ~TConverterManager() override;

  // Default formats of rules that map to dtDate, dtTime, and the date-time
  // and timestamp types; empty in the base.
  virtual std::string GetDateFormat() const { return std::string(); }
  virtual std::string GetTimeFormat() const { return std::string(); }
  virtual std::string GetDateTimeFormat() const { return std::string(); }
  // 0 in the base, 500 for PostgreSQL.
  virtual uint16_t GetProviderCode() const { return 0; }

  void AddFetchConverter(uint16_t dbType, uint16_t fieldType);
  void AddStoredFetchConverter(uint16_t dbType, uint16_t fieldType, uint16_t storageType,
                               TDataConverter getDataConverter = nullptr, TDataConverter putDataConverter = nullptr);
  void AddRangedFetchConverter(uint16_t dbType, int32_t dbLengthMin, int32_t dbLengthMax, int32_t dbScaleMin,
                               int32_t dbScaleMax, uint16_t fieldType, uint16_t storageType,
                               TDataConverter getDataConverter = nullptr,
                               TDataConverter putDataConverter = nullptr);
  void AddFetchConverterEntry(TFetchConverter* entry);
  void AddOnDemandConverter(uint16_t sourceType, uint16_t targetType, TDataConverter getDataConverter,
                            TDataConverter putDataConverter, TSizeConverter getSizeConverter = nullptr,
                            TSizeConverter putSizeConverter = nullptr);
  void AddOnDemandConverterEntry(TOnDemandConverter* entry);

  // nullptr when nothing is registered.
  TFetchConverter* FindFetchConverter(uint16_t dbType, int32_t dbLength, int32_t dbScale, uint16_t fieldType) const;
  TOnDemandConverter* FindOnDemandConverter(uint16_t sourceType, uint16_t targetType) const;

  void ClearFetchConverters();
  void ClearOnDemandConverters();

  const TFetchConverterDictionary& GetFetchConverters() const { return *FFetchConverters; }
  const TOnDemandConverterDictionary& GetOnDemandConverters() const { return *FOnDemandConverters; }

 private:
  void RegisterGenericConverters();

  std::unique_ptr<TFetchConverterDictionary> FFetchConverters;
  std::unique_ptr<TOnDemandConverterDictionary> FOnDemandConverters;
};

// ---------------------------------------------------------------------------
// Database types and mapping rules

// One database type a provider knows.
class TDBTypeInfo : public TObject {
 public:
  LX_CLASS(TDBTypeInfo, TObject)
  TDBTypeInfo(uint16_t dbType, std::string typeName, bool lengthSupported, bool scaleSupported)
      : DBType(dbType), TypeName(std::move(typeName)), LengthSupported(lengthSupported),
        ScaleSupported(scaleSupported) {}

  uint16_t DBType;
  std::string TypeName;  // the name used in messages
  bool LengthSupported;  // a rule for this type may give a length range
  bool ScaleSupported;   // ... a scale range
};

// The database types in order of registration.
class TDBTypeInfos : public TObject {
 public:
  LX_CLASS(TDBTypeInfos, TObject)
  TDBTypeInfos() = default;

  // Nothing changes when the code is already registered.
  void Add(uint16_t dbType, const std::string& typeName, bool lengthSupported, bool scaleSupported);
  TDBTypeInfo* FindTypeInfo(uint16_t dbType) const;
  int32_t GetCount() const { return FTypeInfos.Count(); }
  TDBTypeInfo* GetItem(int32_t index) const { return static_cast<TDBTypeInfo*>(FTypeInfos.GetObject(index)); }
  // The first problem of a rule's database type and bounds as a new, unraised
  // exception that the caller owns; nullptr when the combination is valid.
  std::unique_ptr<EInvalidDBTypeMapping> CheckDBTypeMapping(uint16_t dbType, int32_t dbLengthMin,
                                                            int32_t dbLengthMax, int32_t dbScaleMin,
                                                            int32_t dbScaleMax, bool noFieldName) const;

 private:
  TLxObjectList FTypeInfos;
};

// The one registry of the system's database types, filled by the providers'
// start-up and read only afterwards.
TDBTypeInfos& DBTypeInfos();

class TMapRules;

// A rule by database type (FieldName empty) or by column name: such columns
// are presented with FieldLength, FieldScale and Format, and their
// conversion statuses are not raised when IgnoreErrors is set.
class TMapRule : public TPersistent {
 public:
  LX_CLASS(TMapRule, TPersistent)
  explicit TMapRule(TMapRules* collection) : FCollection(collection) {}

  TMapRules* GetCollection() const { return FCollection; }

  std::string FieldName;
  uint16_t DBType = 0;  // 0: any type (with a field name only)
  int32_t DBLengthMin = -1;
  int32_t DBLengthMax = -1;
  int32_t DBScaleMin = -1;
  int32_t DBScaleMax = -1;
  int32_t FieldLength = -1;
  int32_t FieldScale = -1;
  std::string Format;
  bool IgnoreErrors = false;

  // Copies the rule into dest when dest is a rule; does nothing otherwise.
  void AssignTo(TPersistent* dest) const override;
  void CopyTo(TMapRule* dest) const;

 private:
  TMapRules* FCollection;  // not owned
};

class TLxMapRule : public TMapRule {
 public:
  LX_CLASS(TLxMapRule, TMapRule)
  using TMapRule::TMapRule;

  uint16_t FieldType = 0;  // the data type in which the column is presented

  void AssignTo(TPersistent* dest) const override;
};

// An owning collection of rules in order of addition.
class TMapRules : public TPersistent {
 public:
  LX_CLASS(TMapRules, TPersistent)
  TMapRules() = default;
  TMapRules(const TMapRules&) = delete;
  TMapRules& operator=(const TMapRules&) = delete;

  // A new rule of the collection's item class, appended.
  TMapRule* Add();
  int32_t GetCount() const { return static_cast<int32_t>(FItems.size()); }
  // Raises EListError for an index out of range.
  TMapRule* GetItem(int32_t index) const;
  void Delete(int32_t index);
  void Clear() { FItems.clear(); }

 protected:
  // The item class of the collection.
  virtual TMapRule* CreateMapRule() { return new TMapRule(this); }

 private:
  std::vector<std::unique_ptr<TMapRule>> FItems;
};

// The rules of a connection or command, in matching order: the rule added
// first wins.
class TLxMapRules : public TMapRules {
 public:
  LX_CLASS(TLxMapRules, TMapRules)
  TLxMapRules() = default;

  // Validates the rule against DBTypeInfos and appends it. An invalid rule
  // raises EInvalidDBTypeMapping, or gives nullptr when IgnoreInvalidRules is set.
  TLxMapRule* AddRule(const std::string& fieldName, uint16_t dbType, int32_t dbLengthMin, int32_t dbLengthMax,
                      int32_t dbScaleMin, int32_t dbScaleMax, uint16_t fieldType, int32_t fieldLength,
                      int32_t fieldScale, bool ignoreErrors, const std::string& format);
  static bool IsRuleMatched(const TMapRule& rule, uint16_t dbType, int32_t dbLength, int32_t dbScale);
  // Rules with a field name equal to fieldName (Unicode case folded) whose
  // DBType is 0 or whose type and ranges admit the column; nullptr when none.
  TLxMapRule* FindRuleByFieldName(const std::string& fieldName, uint16_t dbType, int32_t dbLength,
                                  int32_t dbScale) const;
  // Rules with a DBType of their own that admit the column; nullptr when none.
  TLxMapRule* FindRuleByDBType(uint16_t dbType, int32_t dbLength, int32_t dbScale) const;
  // A non-empty format, else the converter manager's default for the rule's
  // field type.
  std::string GetDefaultFormat(const TLxMapRule& rule, const std::string& format) const;
  TLxMapRule* GetItem(int32_t index) const { return static_cast<TLxMapRule*>(TMapRules::GetItem(index)); }
  // The provider's converter manager; the base has none, and asking it is
  // an internal error.
  virtual TConverterManager* GetConverterManager() const;

  bool GetIgnoreInvalidRules() const { return FIgnoreInvalidRules; }
  void SetIgnoreInvalidRules(bool value) { FIgnoreInvalidRules = value; }
  // Set by the constructor; kept for the layers above.
  bool GetEnabled() const { return FEnabled; }
  void SetEnabled(bool value) { FEnabled = value; }

 protected:
  TMapRule* CreateMapRule() override { return new TLxMapRule(this); }

 private:
  bool FEnabled = true;
  bool FIgnoreInvalidRules = false;
};

// ---------------------------------------------------------------------------
// Unit start-up

// Copies the unit format settings from the process default settings
// (short date and long time formats, date, time and decimal separators, the
// AM/PM strings) and creates DBTypeInfos. Called at load; safe to repeat.
void InitLxDataTypeMap();
// The unit format settings; parsing helpers work on copies of them.
const TFormatSettings& DataTypeMapFormatSettings();

// ---------------------------------------------------------------------------
// Internals shared by the converter families

namespace DataTypeMapDetail {

// Unaligned loads and stores of values in their internal form.
template <class T>
inline T Load(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class T>
inline void Store(void* p, const T& v) {
  std::memcpy(p, &v, sizeof v);
}
// dtExtended: the 10 significant bytes of a long double.
constexpr int32_t ExtendedSize = 10;
inline long double LoadExtended(const void* p) {
  long double v = 0;
  std::memcpy(&v, p, ExtendedSize);
  return v;
}
inline void StoreExtended(void* p, long double v) { std::memcpy(p, &v, ExtendedSize); }

// Stores v as a D when it lies in D's range (status 0); otherwise status 10,
// and with ignoreConvertErrors D's minimum (v below the range) or maximum.
template <class D, class V>
[[nodiscard]] inline TConvertStatus StoreInRange(void* dest, V v, bool ignoreConvertErrors) {
  if (std::in_range<D>(v)) {
    Store<D>(dest, static_cast<D>(v));
    return csSuccess;
  }
  if (ignoreConvertErrors)
    Store<D>(dest, std::cmp_less(v, 0) ? std::numeric_limits<D>::min() : std::numeric_limits<D>::max());
  return csValueOutOfRange;
}

// An internal error of the caller, reported as an assertion of the unit.
[[noreturn]] void InternalError(const char* message, int line);
// The TBlob and TVariantObject referenced by a slot; a nullptr slot is an
// internal error.
TBlob* BlobAt(const void* slot);
TVariantObject* VariantObjectAt(const void* slot);
// A string-heap buffer and the number of bytes it can hold (0 for nullptr).
inline const uint8_t* HeapBufAt(const void* slot, int32_t& capacity) {
  auto* buf = static_cast<const uint8_t*>(ReadSlotPointer(slot));
  capacity = buf ? TStringHeap::GetBufSize(buf) : 0;
  return buf;
}
// The destination scale check of dtBCD values: when destLen or destScale
// is positive and destScale is 0..3, a value with more decimals than
// destScale gives status 8 and, with ignoreConvertErrors, is cut toward
// zero. The caller stores the value when the status is 0 or errors are
// ignored.
[[nodiscard]] TConvertStatus CheckBcdScale(int64_t& value, int32_t destLen, int32_t destScale,
                                           bool ignoreConvertErrors);
// Writes a number's text into a text or memo target: status 4 when only
// decimals are lost to DestLen, 9 when more is lost (the text cut with
// ignoreConvertErrors), else the write's status.
[[nodiscard]] TConvertStatus WriteNumberText(TConvertInfo& info, const std::string& text, uint16_t targetType);
// An extended value into dtBCD at info.Dest (currency: remainders below
// 0.09 of the fourth decimal are noise).
[[nodiscard]] TConvertStatus ExtendedToBCDValue(long double v, TConvertInfo& info, bool currency);
// A number's text into dtFMTBCD at info.Dest: 10 when it does not parse (the
// zero decimal with ignoreConvertErrors), else FitFMTBCDToFMTBCD's status.
[[nodiscard]] TConvertStatus NumberTextToFMTBCD(const std::string& text, TConvertInfo& info);
// Precision 0..64, places not above it, digits 0..9.
bool IsValidBcd(const TBcd& bcd);
// Precision 8 with 2 places, all digits 0.
TBcd ZeroBcd();
// Text without the leading and trailing characters 0..32.
std::string Trim(const std::string& s);
// Day number and milliseconds of the day, the day kept in 64 bits.
struct TDayTime {
  int64_t Day;
  int32_t MSec;
};
// A SQL timestamp record as a day number and microseconds of the day; a
// zero date counts as 1899-12-30.
void SQLTimeStampToDayUSec(const TSQLTimeStamp& ts, int64_t& day, int64_t& usec);
// The record of a day number and microseconds of the day; false when the
// date lies outside the years 1 to 9999.
bool DayUSecToSQLTimeStamp(int64_t day, int64_t usec, TSQLTimeStamp& ts);
// A time-zone minute of the offset record (with the sign convention of
// LxTimeStamp: hour 0 allows -59..59, else 0..59).
bool IsValidOffsetMinute(int16_t hour, int16_t minute);

// The types whose internal form is a fixed number of bytes: numbers,
// Booleans, dates, times and timestamps.
constexpr bool IsFixedSizeTarget(uint16_t type) {
  switch (type) {
    case dtInt8: case dtUInt8: case dtInt16: case dtUInt16: case dtInt32: case dtUInt32: case dtInt64:
    case dtUInt64: case dtSingle: case dtFloat: case dtExtended: case dtBCD: case dtFMTBCD: case dtBoolean:
    case dtDate: case dtTime: case dtDateTime: case dtSQLTimeStamp: case dtSQLTimeStampOffset:
      return true;
    default:
      return false;
  }
}
// A fixed-size target from the bytes of a blob or byte source: read(dest, n)
// copies exactly n bytes to dest, or returns the source's status when it
// holds another size (with ignoreConvertErrors after copying what there
// is). Booleans are normalised to -1 and 0; dates, times and timestamps are
// checked as their internal form.
template <uint16_t Target, class ReadExactly>
[[nodiscard]] TConvertStatus FixedValueFromBytes(TConvertInfo& info, ReadExactly read) {
  static_assert(IsFixedSizeTarget(Target));
  const bool ignore = info.IgnoreConvertErrors;
  if constexpr (Target == dtInt8 || Target == dtUInt8) return read(info.Dest, 1);
  else if constexpr (Target == dtInt16 || Target == dtUInt16) return read(info.Dest, 2);
  else if constexpr (Target == dtInt32 || Target == dtUInt32 || Target == dtSingle) return read(info.Dest, 4);
  else if constexpr (Target == dtInt64 || Target == dtUInt64 || Target == dtFloat || Target == dtBCD)
    return read(info.Dest, 8);
  else if constexpr (Target == dtExtended) return read(info.Dest, ExtendedSize);
  else if constexpr (Target == dtFMTBCD) return read(info.Dest, static_cast<int32_t>(sizeof(TBcd)));
  else if constexpr (Target == dtBoolean) {
    int16_t word = 0;
    TConvertStatus status = read(&word, 2);
    if (status != csSuccess && !ignore) return status;
    Store<int16_t>(info.Dest, word != 0 ? -1 : 0);
    return status;
  } else if constexpr (Target == dtDate || Target == dtTime) {
    TConvertStatus status = read(info.Dest, 4);
    if (status != csSuccess && !ignore) return status;
    if (Load<int32_t>(info.Dest) < 0) {
      status = csInvalidDateTimeValue;
      if (ignore) Store<int32_t>(info.Dest, Target == dtDate ? DateDelta : 0);
    }
    return status;
  } else if constexpr (Target == dtDateTime) {
    TConvertStatus status = read(info.Dest, 8);
    if (status != csSuccess && !ignore) return status;
    if (status == csSuccess) {
      // A count of milliseconds that is negative, or none at all.
      double ms = Load<double>(info.Dest);
      if (!(ms > -9.2E18 && ms < 9.2E18) || static_cast<int64_t>(ms) < 0) status = csInvalidDateTimeValue;
    }
    // 1899-12-30 00:00
    if (status != csSuccess && ignore) Store<double>(info.Dest, static_cast<double>(DateDelta) * MSecsPerDay);
    return status;
  } else {
    TSQLTimeStampOffset record{};
    constexpr int32_t n = Target == dtSQLTimeStamp ? sizeof(TSQLTimeStamp) : sizeof(TSQLTimeStampOffset);
    TConvertStatus first = read(&record, n);
    if (first != csSuccess && !ignore) return first;
    TSQLTimeStamp ts;
    std::memcpy(&ts, &record, sizeof ts);
    TConvertStatus second = TDataConverters::ValidateSQLTimeStamp(ts);
    std::memcpy(&record, &ts, sizeof ts);
    if constexpr (Target == dtSQLTimeStampOffset) {
      if (second == csSuccess && !IsValidOffsetMinute(record.TimeZoneHour, record.TimeZoneMinute)) {
        record.TimeZoneMinute = 0;
        second = csInvalidSQLTimeStampValue;
      }
    }
    if (second == csSuccess || ignore) std::memcpy(info.Dest, &record, static_cast<size_t>(n));
    return first != csSuccess ? first : second;
  }
}

}  // namespace DataTypeMapDetail
