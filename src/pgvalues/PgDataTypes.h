// Data-type codes of the PostgreSQL record set: the forms in which the
// PostgreSQL value objects and the PostgreSQL-only scalar forms are held in
// record fields. They extend the generic codes of core/MemData.h inside its
// PostgreSQL range (100..125 and 200).
#pragma once

#include <cstdint>

enum : uint16_t {
  dtPgNumeric = 105,      // numeric with precision and scale (TPgNumeric)
  dtPgSingle = 106,       // real (float4), a sub-type of the float codes
  dtPgOid = 107,          // oid, a sub-type of dtInt32
  dtPgLargeObject = 108,  // large object reference
  dtPgDate = 109,         // TPgDate
  dtPgTime = 110,         // TPgTime
  dtPgTimeStamp = 111,    // TPgTimeStamp without time zone
  dtPgInterval = 112,     // TPgInterval
  dtPgTimeStampTZ = 113,  // TPgTimeStamp with time zone
  dtPgTimeTZ = 114,       // TPgTime with time zone
  dtPgPoint = 115,        // TPgPoint
  dtPgLSeg = 116,         // TPgLSeg
  dtPgBox = 117,          // TPgBox
  dtPgPath = 118,         // TPgPath
  dtPgPolygon = 119,      // TPgPolygon
  dtPgCircle = 120,       // TPgCircle
  dtPgNumericAny = 123,   // numeric without precision (TPgNumeric)
  dtPgJsonb = 124,        // jsonb, a sub-type of the text and memo codes
  dtPgLine = 125,         // TPgLine
  dtPgGeometry = 200,     // PostGIS geometry or geography
};
