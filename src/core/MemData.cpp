#include "core/MemData.h"

int32_t TDataClass::GetFieldSizeByType(uint16_t dataType, int32_t length) const {
  switch (dataType) {
    case dtString:
      return length + 3;
    case dtExtString:
    case dtExtWideString:
    case dtExtVarBytes:
      return SizeOfLengthWord + SizeOfReference;
    case dtWideString:
      return 2 * length + 4;
    case dtInt8:
    case dtInt16:
    case dtUInt8:
    case dtUInt16:
    case dtBoolean:
      return 2;
    case dtInt64:
    case dtUInt64:
    case dtFloat:
    case dtCurrency:
    case dtBCD:
    case dtDate:
    case dtTime:
    case dtDateTime:
      return 8;
    case dtExtended:
      return 10;
    case dtFMTBCD:
      return 34;
    case dtSQLTimeStamp:
      return 16;
    case dtSQLTimeStampOffset:
      return 20;
    case dtBytes:
    case dtVarBytes:
      return length + 2;
    case dtGuid:
      return 41;
    case dtPyTime:
      return 12;
    case dtPyTimeTZ:
      return 16;
    case dtExtBytes:
    case dtBlob:
    case dtMemo:
    case dtWideMemo:
    case dtVariant:
    case dtObject:
    case dtReserved36:
    case dtArray:
    case dtReserved38:
    case dtCursor:
    case dtPgExtra:
      return SizeOfReference;
    default:
      if (dataType >= dtPgFirst && dataType <= dtPgLast) return SizeOfReference;
      return 4;  // dtUnknown, dtFixedChar, dtFixedWideChar, 32-bit values, unknown codes
  }
}

bool TDataClass::IsBlobDataType(uint16_t dataType) const {
  return dataType == dtBlob || dataType == dtMemo || dataType == dtWideMemo;
}

bool TDataClass::IsObjectDataType(uint16_t) const { return false; }

bool TDataClass::IsComplexDataType(uint16_t dataType) const {
  return IsBlobDataType(dataType) || IsObjectDataType(dataType);
}

bool TDataClass::IsSharedValueDataType(uint16_t dataType) const {
  switch (dataType) {
    case dtExtString:
    case dtExtWideString:
    case dtExtVarBytes:
    case dtVariant:
      return true;
    default:
      return IsComplexDataType(dataType);
  }
}

bool TDataClass::HasLengthDataType(uint16_t dataType) const {
  return (dataType >= dtString && dataType <= dtFixedWideChar) || dataType == dtBytes ||
         dataType == dtVarBytes || dataType == dtExtVarBytes || dataType == dtGuid;
}

const TDataClass& TDataClass::Generic() {
  static const TDataClass instance;
  return instance;
}
