// The loader base: columns, row and column bookkeeping, property codes and
// the checks of PutColumnData.
#include "access/LxLoader.h"

#include "core/MvConsts.h"

// Keeps the column list, row position and per-value checks that a bulk table load needs, leaving
// the actual writing to virtual-style hooks. Columns are described from field descriptors, Prepare
// resets the row state and calls InternalPrepare, and PutColumnData then checks each value before
// passing it to DoPutColumnData. Rows are numbered from 1 by callers but kept from 0 in
// FCurrentRow, where -1 means no row yet.
const char* const SLoaderInvalidColumn = "Invalid column number";
const char* const SLoaderInvalidRow = "Invalid row number";
const char* const SLoaderPutNotAllowed = "The PutColumnData method must be called from the OnPutData event only";

namespace {

// The integer, floating-point, BCD and FMTBCD kinds: described by precision
// and scale.
bool IsNumberKind(uint16_t dataType) {
  // Relies on the numeric order of the type codes; a code placed inside either range counts as a
  // number.
  return (dataType >= dtInt8 && dataType <= dtFloat) || (dataType >= dtCurrency && dataType <= dtFMTBCD);
}

}  // namespace

TLxLoader::TLxLoader() = default;

TLxLoader::~TLxLoader() = default;

void TLxLoader::FillColumn(TLxLoaderColumn& column, const TFieldDesc& field) {
  column.SetFieldNo(field.GetFieldNo());
  column.SetName(field.GetActualName());
  column.SetDataType(field.GetDataType());
  column.SetSubDataType(field.GetSubDataType());
  // For number kinds the field's length is its precision, and the column's size and data size are
  // not set here.
  if (IsNumberKind(field.GetDataType())) {
    column.SetPrecision(field.GetLength());
    column.SetScale(field.GetScale());
  } else {
    column.SetSize(field.GetLength());
    column.SetDataSize(field.GetSize());
  }
}

bool TLxLoader::SetProp(int32_t prop, const Variant& value) {
  switch (prop) {
    case prQuoteNames: FQuoteNames = value.AsBoolean(); return true;
    case prCode95: FFlag95 = value.AsBoolean(); return true;
    default: LX_UNKNOWN_PROP(prop);
  }
}

bool TLxLoader::GetProp(int32_t prop, Variant& value) const {
  switch (prop) {
    case prQuoteNames: value = FQuoteNames; return true;
    case prCode95: value = FFlag95; return true;
    default: LX_UNKNOWN_PROP(prop);
  }
}

TLxLoaderColumn* TLxLoader::CreateColumn() {
  std::unique_ptr<TLxLoaderColumn> column = NewColumn();
  TLxLoaderColumn* result = column.get();
  FColumns.AddObject(column.release());
  return result;
}

void TLxLoader::Prepare() {
  FObjectsHeld = false;
  if (TrimBlanks(FTableName).empty()) throw Exception(mvconsts::stablenamenotdefined);
  Reset();
  InternalPrepare();
}

void TLxLoader::Reset() {
  FCurrentRow = -1;
  FLoadedRows = 0;
}

void TLxLoader::CheckPutColumnData(int32_t col, int32_t row) {
  if (col < 0 || col >= FColumns.Count()) throw Exception(SLoaderInvalidColumn);
  // The current row or the next one, counted from 1.
  const int64_t current = FCurrentRow;
  // After Reset only row 1 passes; with FCurrentRow at 4, rows 5 and 6 do.
  if (row < 1 || row < current + 1 || row > current + 2) throw Exception(SLoaderInvalidRow);
  if (!IsPutColumnDataAllowed()) throw Exception(SLoaderPutNotAllowed);
}

void TLxLoader::PutColumnData(int32_t col, int32_t row, const Variant& value) {
  CheckPutColumnData(col, row);
  // Moved only after the checks, so a refused call leaves the position unchanged.
  FCurrentRow = row - 1;
  DoPutColumnData(col, row, value);
}

TSharedObject* TLxLoader::PrepareObjectValue(const Variant& value) {
  if (value.VType() != varByRef) return nullptr;
  TSharedObject* obj = VariantToSharedObject(value);
  if (!obj) return nullptr;
  // This reference must be given back through ReleaseObjectValue with the same value.
  obj->AddRef();
  FObjectsHeld = true;
  return obj;
}

void TLxLoader::ReleaseObjectValue(const Variant& value) {
  if (value.VType() != varByRef) return;
  if (TSharedObject* obj = VariantToSharedObject(value)) obj->Release();
}
