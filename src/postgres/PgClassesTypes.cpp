// The type cache of a PostgreSQL connection: type OIDs and internal data
// types both ways, type modifiers, the storage a column or parameter gets,
// and the user types it describes from the catalog.
#include <algorithm>

#include "pgvalues/PgDataTypes.h"
#include "pgvalues/PgObjects.h"
#include "platform/TimeZone.h"
#include "postgres/PgClasses.h"
#include "postgres/PgDataTypeMap.h"
#include "postgres/PgError.h"
#include "platform/ScopeGuard.h"

namespace {

// Returns 0 for an OID it does not list, which callers take as the sign to ask the catalog. Listed
// types therefore never cost a query.
uint16_t BuiltInType(uint32_t oid) {
  switch (oid) {
    case 16: return 26;
    case 17: return 31;
    case 18: return 102;
    case 19: return 101;
    case 20: return 10;
    case 21: return 8;
    case 23: return 9;
    case 25: return 32;
    case 26: return 107;
    case 600: return 115;
    case 601: return 116;
    case 602: return 118;
    case 603: return 117;
    case 604: return 119;
    case 628: return 125;
    case 700: return 106;
    case 701: return 16;
    case 718: return 120;
    case 790: return 18;
    case 1042: return 5;
    case 1043: return 1;
    case 1082: return 109;
    case 1083: return 110;
    case 1114: return 111;
    case 1184: return 113;
    case 1186: return 112;
    case 1266: return 114;
    case 1560: return 121;
    case 1562: return 122;
    case 1700: return 105;
    case 1790: return 40;
    case 2278: return 100;
    case 2950: return 39;
    case 3802: return 124;
    default: return 0;
  }
}

bool IsCatalogRowType(uint32_t oid) { return oid == 71 || oid == 75 || oid == 81 || oid == 83; }

}  // namespace

// Copies the connection's settings as they are at the call; later changes need a new call.
// Connection is a plain pointer back, so the connection must outlive the uses of it.
TPgConvertSettings PgConvertSettingsOf(TPgSQLConnection& c) {
  TPgConvertSettings s;
  s.IntegerDateTimes = c.GetIntegerDateTimes();
  s.UseUnicode = c.GetUseUnicode();
  s.TextEncoding = c.GetEncoding();
  s.UuidWithBraces = c.GetUuidWithBraces();
  s.TimeKind = c.GetTimeKind();
  s.MajorVersion = c.GetMajorServerVersion();
  s.MinorVersion = c.GetMinorServerVersion();
  s.DateStyle = c.GetDateStyle();
  s.DateOrder = c.GetDateOrder();
  s.SessionZone = TZoneHistory::Load(c.GetParameterStatus("TimeZone"));
  s.ByteaHexOutput = c.GetByteaHexOutput();
  // An empty client encoding counts as UTF8.
  s.ClientIsUTF8 = c.GetClientEncoding().empty() || c.GetClientEncoding() == "UTF8";
  s.StandardConformingStrings = c.GetParameterStatus("standard_conforming_strings") != "off";
  s.Connection = &c;
  return s;
}

// The list is swapped out under the lock and released after it, so no Release runs while FLock is
// held.
TPgSQLTypes::~TPgSQLTypes() {
  std::vector<TPgType*> objects;
  {
    std::lock_guard<std::mutex> guard(FLock);
    objects.swap(FTypeObjects);
  }
  for (TPgType* t : objects) t->Release();
}

uint16_t TPgSQLTypes::GetInternalType(uint32_t typeOID) {
  TPgType* objectType = nullptr;
  return GetInternalType(typeOID, objectType);
}

// Tries the built-in table, then geometry and geography, then row types, then domains; the last
// three only if the connection asks for them. objectType is set only for a row type, also when
// that is reached through a domain. The result 0 means unknown.
uint16_t TPgSQLTypes::GetInternalType(uint32_t typeOID, TPgType*& objectType) {
  objectType = nullptr;
  if (uint16_t t = BuiltInType(typeOID)) return t;
  if (!FConnection) return 0;
  const bool rows = FConnection->GetRowsAsObjects();
  const bool domains = FConnection->GetResolveDomains();
  const bool gis = FConnection->GetGisAsObjects();
  if (!rows && !domains && !gis) return 0;
  if (gis) {
    // GetType also returns objects whose description found nothing, so GetDescribed has to be
    // checked here and below.
    if (GetGeometryType(typeOID)->GetDescribed()) return dtPgGeometry;
    if (GetGeographyType(typeOID)->GetDescribed()) return dtPgGeometry;
  }
  // Other OIDs below 10000 are PostgreSQL's own types and end here, without row or domain queries.
  if (!(IsCatalogRowType(typeOID) || typeOID >= 10000)) return 0;
  {
    std::lock_guard<std::mutex> guard(FLock);
    // Remembers OIDs that were neither a row type nor a resolvable domain, which saves the lookups
    // below.
    if (std::find(FNonUserTypes.begin(), FNonUserTypes.end(), typeOID) != FNonUserTypes.end()) return 0;
  }
  if (rows) {
    TPgType* row = GetRowType(typeOID);
    if (row->GetDescribed()) {
      objectType = row;
      return dtObject;
    }
  }
  if (domains) {
    TPgType* domain = GetDomainType(typeOID);
    const uint32_t base = domain->GetBaseTypeOID();
    // The recursion resolves a domain over another domain step by step: one over OID 23 ends as 9.
    // Comparing base with typeOID keeps a type that names itself from recursing forever.
    if (domain->GetDescribed() && base != 0 && base != typeOID) return GetInternalType(base, objectType);
  }
  // The lock was not held during the lookups, so another thread may have added the OID meanwhile;
  // hence the second search.
  std::lock_guard<std::mutex> guard(FLock);
  if (std::find(FNonUserTypes.begin(), FNonUserTypes.end(), typeOID) == FNonUserTypes.end())
    FNonUserTypes.push_back(typeOID);
  return 0;
}

// Goes one step only: for a domain over a domain it returns the inner domain's OID. 0 stands for
// no domain as well as for no connection.
uint32_t TPgSQLTypes::GetDomainBaseType(uint32_t typeOID) {
  if (BuiltInType(typeOID) || !FConnection) return 0;
  TPgType* domain = GetDomainType(typeOID);
  return domain->GetDescribed() ? domain->GetBaseTypeOID() : 0;
}

// The class is part of the key, since one OID may have been tried as a row type and as a domain.
// An undescribed object is returned only if no described one exists, and tells the caller that the
// catalog was already asked.
TPgType* TPgSQLTypes::FindType(uint32_t typeOID, TPgTypeClass typeClass) {
  std::lock_guard<std::mutex> guard(FLock);
  TPgType* undescribed = nullptr;
  for (TPgType* t : FTypeObjects) {
    if (t->GetTypeClass() != typeClass || t->GetTypeOID() != typeOID) continue;
    if (t->GetDescribed()) return t;
    undescribed = t;
  }
  return undescribed;
}

template <class F>
bool TPgSQLTypes::DescribeOnFreeConnection(F describe) {
  TPgSQLConnection* c = FConnection;
  std::unique_ptr<TPgSQLConnection> spare;
  TPgSQLProtocol* p = c->GetProtocol();
  // A connection that is in the middle of another statement cannot run the catalog query, so a
  // spare one does it.
  if (c->GetMultipleConnections() || !p || p->GetState() != pstReady) {
    spare = c->GetSpareConnection();
    c = spare.get();
  }
  // Hands the spare connection back when describe throws, too.
  auto release = OnScopeExit([&] {
    if (spare) FConnection->ReleaseSpareConnection(spare);
  });
  return describe(*c);
}

// An OID the catalog does not describe is still stored, undescribed, so it is not queried again.
// An exception stores nothing, and the next call tries anew. The cache owns the returned object
// and releases it in its destructor; callers get a borrowed pointer.
TPgType* TPgSQLTypes::GetType(uint32_t typeOID, TPgTypeClass typeClass) {
  if (TPgType* t = FindType(typeOID, typeClass)) return t;
  if (!FConnection) throw Exception(SPgConnectionClosed);
  // Described without the lock: two threads may both describe the type;
  // both objects are kept and lookups answer the first described one.
  TPgType* t = TPgType::Create(typeClass, typeOID);
  try {
    DescribeOnFreeConnection([&](TPgSQLConnection& c) { return t->DescribeByOID(c, typeOID); });
  } catch (...) {
    t->Release();
    throw;
  }
  std::lock_guard<std::mutex> guard(FLock);
  FTypeObjects.push_back(t);
  return t;
}

TPgType* TPgSQLTypes::GetDomainType(uint32_t typeOID) { return GetType(typeOID, pgtcDomain); }
TPgType* TPgSQLTypes::GetGeometryType(uint32_t typeOID) { return GetType(typeOID, pgtcGisGeometry); }
TPgType* TPgSQLTypes::GetGeographyType(uint32_t typeOID) { return GetType(typeOID, pgtcGisGeography); }
TPgType* TPgSQLTypes::GetRowType(uint32_t typeOID) { return GetType(typeOID, pgtcRow); }
TPgType* TPgSQLTypes::GetRowTypeByName(const std::string& name) { return GetTypeByName(name, pgtcRow); }

// Returns null for an empty or unknown name. Unlike GetType it does not keep a failed lookup, so a
// type created later is found by the next call.
TPgType* TPgSQLTypes::GetTypeByName(const std::string& name, TPgTypeClass typeClass) {
  if (!FConnection) throw Exception(SPgConnectionClosed);
  std::string schema, typeName;
  TPgType::SplitTypeName(name, schema, typeName);
  if (typeName.empty()) return nullptr;
  if (schema.empty()) FConnection->GetCurrentSchema(schema);
  // Cached names are compared in this canonical schema-qualified form, so different spellings of
  // one name meet in one entry.
  const std::string fullName = TPgType::CanonicalName(schema) + "." + TPgType::CanonicalName(typeName);
  {
    std::lock_guard<std::mutex> guard(FLock);
    for (TPgType* t : FTypeObjects)
      if (t->GetTypeClass() == typeClass && t->GetDescribed() && t->GetName() == fullName) return t;
  }
  TPgType* t = TPgType::Create(typeClass, 0);
  bool found;
  try {
    // The schema resolved here: a spare connection has a search path of its
    // own.
    const std::string qualified = PgSQLInfo().Quote(schema) + "." + PgSQLInfo().Quote(typeName);
    found = DescribeOnFreeConnection([&](TPgSQLConnection& c) { return t->DescribeByName(c, qualified); });
  } catch (...) {
    t->Release();
    throw;
  }
  if (!found) {
    t->Release();
    return nullptr;
  }
  std::lock_guard<std::mutex> guard(FLock);
  FTypeObjects.push_back(t);
  return t;
}

// Several internal types share an OID, so this is no exact inverse of BuiltInType: 7, 8 and 11 all
// give 21. sub keeps apart what dataType alone cannot, as 9 gives 26 with sub 107 and 23
// otherwise. Unlisted types are sent as 1043.
uint32_t TPgSQLTypes::GetTypeOID(uint16_t dataType, uint16_t sub) {
  switch (dataType) {
    case 0: return 705;
    case 7: case 8: case 11: return 21;
    case 9: return sub == 107 ? 26 : 23;
    case 12: return 23;
    case 10: case 13: return 20;
    case 16: return 701;
    case 18: return 790;
    case 19: case 20: case 105: case 123: return 1700;
    case 21: case 109: return 1082;
    case 22: case 110: case 251: case 252: return sub == 114 ? 1266 : 1083;
    case 114: return 1266;
    case 23: case 111: return sub == 113 ? 1184 : 1114;
    case 113: return 1184;
    case 26: return 16;
    case 31: return 17;
    case 32: case 33: return 25;
    case 39: return 2950;
    case 40: return 1790;
    case 108: return 26;
    case 112: return 1186;
    case 115: return 600;
    case 116: return 601;
    case 117: return 603;
    case 118: return 602;
    case 119: return 604;
    case 120: return 718;
    case 125: return 628;
    default: return 1043;
  }
}

void TPgSQLTypes::DecodeTypeModifier(uint32_t typeOID, int32_t modifier, int32_t& scale, int32_t& length) {
  length = 0;
  scale = 0;
  switch (typeOID) {
    case 1042:
    case 1043:
      // -1 means no declared length. The modifier includes a 4-byte header, so varchar(10) arrives
      // as 14.
      if (modifier != -1) length = modifier - 4;
      break;
    case 1083:
    case 1114:
    case 1184:
    case 1266:
      scale = modifier > 0 ? modifier : 6;
      break;
    case 1560:
    case 1562:
      if (modifier != -1) length = modifier;
      break;
    case 1700:
      if (modifier != -1) {
        // For numeric(5,-2) the modifier is 329730 and m is 329726: the upper half gives 5, the
        // low 11 bits 2046, and 2046 ^ 1024 = 1022, less 1024, is -2.
        const uint32_t m = static_cast<uint32_t>(modifier - 4);
        length = static_cast<int32_t>((m >> 16) & 0xFFFF);
        // The scale is an 11-bit signed number: since version 15 a scale may
        // be negative (numeric(5,-2)).
        scale = static_cast<int32_t>(((m & 0x7FF) ^ 1024)) - 1024;
      }
      break;
    default:
      break;
  }
  if (length < 0) length = 0;
}

// Works with two types: dt is the storage the column ends up with, sub the type it came from. Most
// length rules near the end go by sub, so they still apply after dt has become a string.
void TPgSQLTypes::DetectDataType(uint32_t typeOID, const TLxMapRule* mapRule, const TPgDetectOptions& o,
                                 int32_t length, int32_t scale, TPgDetectedType& r) {
  r = TPgDetectedType();
  r.Fixed = typeOID == 1042;
  r.Length = length;
  r.Scale = scale;
  TPgSQLConnection* c = FConnection;
  // The most bytes one character can take; declared lengths count characters.
  const int32_t factor = c ? c->GetMaxCharLength() : 1;
  const bool unicode = c && c->GetUseUnicode();
  uint16_t dt;
  uint16_t sub;
  // A mapping rule keeps the column in the storage that the PostgreSQL fetch
  // rule for its database type and the rule's field type names; a field type
  // without such a rule leaves the column in its own storage. Either way the
  // record set's on-demand converter presents it as the rule's field type.
  const TFetchConverter* fetch =
      mapRule ? PgConverterManager().FindFetchConverter(TypeOidToDBType(typeOID), length, scale, mapRule->FieldType)
              : nullptr;
  if (fetch) {
    dt = fetch->StorageType;
    sub = GetInternalType(typeOID);
    // With a factor of 4, varchar(10) needs 40.
    if (dt == 1 && factor > 1) r.Length *= factor;
  } else {
    TPgType* objectType = nullptr;
    dt = GetInternalType(typeOID, objectType);
    r.ObjectType = objectType;
    sub = dt;
    const bool toString = dt == 5 || dt == 100 || dt == 101 || dt == 102 || dt == 121 || dt == 122 || o.AsString ||
                          dt == 0 || (dt == 40 && o.CursorAsString) ||
                          (dt == 112 && c && c->GetIntervalAsString()) ||
                          (((dt >= 115 && dt <= 120) || dt == 125) && !(c && c->GetGeometryAsObjects())) ||
                          (dt == 200 && !(c && c->GetGisAsObjects()));
    // Only dt changes; sub still tells which type is being shown as text.
    if (toString) dt = 1;
    switch (dt) {
      case 1:
        if (factor > 1) r.Length *= factor;
        // Leaves room for a sign and a decimal point: a precision of 10 gives 12.
        if (sub == 105 && r.Length > 0) r.Length += 2;
        // Length 0 means no declared limit, so the column becomes either a string of 8191 or a
        // long text (32). The excluded types get fixed lengths from the switch on sub below.
        if (r.Length == 0 && sub != 40 && !(sub >= 100 && sub <= 102)) {
          if (o.DefaultStringLength)
            r.Length = 8191;
          else
            dt = 32;
        }
        // From 256 to 65535 the column stays a string only with AllowLongStrings; otherwise it
        // turns to 32 but keeps its length. Above 65535 it is always 32, with length 0.
        if (dt != 32 && (r.Length > 65535 || (r.Length > 255 && !o.AllowLongStrings))) {
          dt = 32;
          if (r.Length > 65535) r.Length = 0;
        }
        if (unicode) {
          if (dt == 1) dt = 3;
          if (dt == 32) dt = 33;
          // Keeps sub in step with the wide string type.
          if (sub == 1) sub = 3;
        }
        break;
      case 32:
        if (unicode) dt = 33;
        break;
      case 105:
      case 123: {
        const bool bcd = o.UseBCD || (c && c->GetNumericAsBCD());
        const bool fmt = o.UseFMTBCD || (c && c->GetNumericAsFMTBCD());
        // A limit of 0 turns the first BCD test off. With limit 18 and limitScale 4, length 8 and
        // scale 2 fit (10 and 2) and give 19. What does not fit prefers 20 if FMTBCD is on, then
        // 19 if BCD is on, and else becomes 16.
        const int32_t limit = c ? c->GetBCDPrecision() : 0;
        const int32_t limitScale = c ? c->GetBCDScale() : 0;
        if (c && c->GetNumericAsObjects()) {
          dt = 105;
          if (r.Length + r.Scale == 0) sub = 123;
        } else if (bcd && limit > 0 && r.Length + r.Scale <= limit && r.Scale <= limitScale) {
          dt = 19;
        } else if (fmt) {
          dt = 20;
        } else if (bcd) {
          dt = 19;
        } else {
          dt = 16;
        }
        break;
      }
      case 106: dt = 16; break;
      case 107: dt = o.OIDAsInt ? 9 : 108; break;
      case 109: if (!(c && c->GetDateTimeAsObjects())) dt = 21; break;
      case 110: if (!(c && c->GetDateTimeAsObjects())) dt = 22; break;
      case 111: dt = o.TimeStampAsObjects ? 111 : 24; break;
      case 113: dt = c && c->GetDateTimeAsObjects() ? 111 : 24; break;
      case 114: dt = c && c->GetDateTimeAsObjects() ? 110 : 24; break;
      case 124: dt = unicode ? 33 : 32; break;
      default: break;
    }
  }
  // Runs for mapped columns as well and replaces whatever length was worked out above.
  switch (sub) {
    case 16: case 106: r.Length = 15; break;
    case 39: r.Length = 38; break;
    case 40: r.Length = 63; break;
    case 100: r.Length = 0; break;
    case 101: r.Length = 63; break;
    case 102: r.Length = 1; break;
    case 105:
    case 123:
      // Caps precision and scale at what the storage is given: numeric(40,35) becomes 32 and 32
      // for type 20, numeric(20,6) becomes 18 and 4 for type 19.
      if (dt == 20) {
        r.Length = std::min(r.Length, 32);
        r.Scale = std::min(r.Scale, r.Length);
      } else if (dt == 19) {
        r.Length = std::min(r.Length, 18);
        r.Scale = std::min(r.Scale, 4);
      }
      break;
    default: break;
  }
  // Strings of 32 or more move to the extended types, 1 to 2 and 3 to 4. With sub 0 or 5 this
  // needs DefaultStringLength too.
  if (!o.NoExtStrings && (sub == 1 || sub == 3 || ((sub == 0 || sub == 5) && o.DefaultStringLength)) &&
      r.Length >= 32) {
    if (dt == 1) dt = 2;
    else if (dt == 3) dt = 4;
  }
  r.DataType = dt;
  r.SubDataType = sub;
  // Comes last because it needs the final storage type and length.
  r.Size = TPgSQLDataClass::Instance().GetFieldSizeByType(dt, r.Length);
}

// Creates the cache on first use, under a lock so that two threads cannot create two. The cache
// guards its own lists with FLock.
TPgSQLTypes& TPgSQLConnection::GetTypes() {
  std::lock_guard<std::mutex> guard(FTypesLock);
  if (!FTypes) FTypes = std::make_unique<TPgSQLTypes>(this);
  return *FTypes;
}
