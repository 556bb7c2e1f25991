// The driver-independent bulk loader: a target table, its columns, and
// values put cell by cell, row after row, which a driver sends to the server
// in bulk. The base keeps the row and column bookkeeping, the property codes
// and the checks; the sending belongs to the driver.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "access/LxAccess.h"
#include "core/LxTypes.h"
#include "core/MemData.h"
#include "platform/SysUtils.h"
#include "platform/Variant.h"

// Message texts of the loader.
extern const char* const SLoaderInvalidColumn;   // "Invalid column number"
extern const char* const SLoaderInvalidRow;      // "Invalid row number"
extern const char* const SLoaderPutNotAllowed;   // "The PutColumnData method must be called ..."

// One column of a load: where its values go and in which storage form the
// values are given.
class TLxLoaderColumn : public TObject {
 public:
  LX_CLASS(TLxLoaderColumn, TObject)
  TLxLoaderColumn() = default;

  virtual void SetDataType(uint16_t value) { FDataType = value; }

  int32_t GetFieldNo() const { return FFieldNo; }
  void SetFieldNo(int32_t value) { FFieldNo = value; }
  const std::string& GetName() const { return FName; }
  void SetName(const std::string& value) { FName = value; }
  uint16_t GetDataType() const { return FDataType; }
  uint16_t GetSubDataType() const { return FSubDataType; }
  void SetSubDataType(uint16_t value) { FSubDataType = value; }
  // Length of string and binary columns.
  int32_t GetSize() const { return FSize; }
  void SetSize(int32_t value) { FSize = value; }
  // Bytes the value takes in a record buffer.
  int32_t GetDataSize() const { return FDataSize; }
  void SetDataSize(int32_t value) { FDataSize = value; }
  int32_t GetPrecision() const { return FPrecision; }
  void SetPrecision(int32_t value) { FPrecision = value; }
  int32_t GetScale() const { return FScale; }
  void SetScale(int32_t value) { FScale = value; }

 private:
  int32_t FFieldNo = -1;
  std::string FName;
  uint16_t FDataType = 0;
  uint16_t FSubDataType = 0;
  int32_t FSize = 0;
  int32_t FDataSize = 0;
  int32_t FPrecision = 0;
  int32_t FScale = 0;
};

// The columns of a loader; owns them.
class TLxLoaderColumns : public TLxObjectList {
 public:
  LX_CLASS(TLxLoaderColumns, TLxObjectList)
  TLxLoaderColumns() = default;
  TLxLoaderColumn* GetItem(int32_t index) const { return static_cast<TLxLoaderColumn*>(GetObject(index)); }
};

// The caller sets the connection, the table name and the columns, calls
// Prepare, then PutColumnData for the cells of row 1, row 2 and so on; the
// driver's finishing step ends with EndLoad.
class TLxLoader : public TObject {
 public:
  LX_CLASS(TLxLoader, TObject)
  TLxLoader();
  ~TLxLoader() override;
  TLxLoader(const TLxLoader&) = delete;
  TLxLoader& operator=(const TLxLoader&) = delete;

  // The connection and transaction are not owned.
  virtual void SetConnection(TLxConnection* value) { FConnection = value; }
  virtual void SetTransaction(TLxTransaction* value) { FTransaction = value; }
  // Describes column from a record set's field: number, actual name, data
  // type and sub-type; precision and scale for the numeric kinds, size and
  // data size for the others.
  virtual void FillColumn(TLxLoaderColumn& column, const TFieldDesc& field);
  // Codes 21 (prQuoteNames) and 95; any other fails an internal check.
  virtual bool SetProp(int32_t prop, const Variant& value);
  virtual bool GetProp(int32_t prop, Variant& value) const;
  // A column of the driver's column class (not yet in Columns).
  virtual std::unique_ptr<TLxLoaderColumn> NewColumn() const { return std::make_unique<TLxLoaderColumn>(); }
  // Checks the table name ("TableName must be defined"), resets the rows and
  // runs the driver's preparation.
  virtual void Prepare();
  virtual void DoPrepare() { Prepare(); }
  // Back to before the first row: CurrentRow -1, LoadedRows 0.
  virtual void Reset();
  // Puts Value into column Col (0-based) of row Row (1-based). Row must be
  // the current row or the next one; a column outside 0..count-1 is
  // refused.
  virtual void PutColumnData(int32_t col, int32_t row, const Variant& value);

  // A new column of the driver's class, appended to Columns.
  TLxLoaderColumn* CreateColumn();
  // The driver's finishing step calls it last.
  void EndLoad() {}

  TLxConnection* GetConnection() const { return FConnection; }
  TLxTransaction* GetTransaction() const { return FTransaction; }
  const std::string& GetTableName() const { return FTableName; }
  void SetTableName(const std::string& value) { FTableName = value; }
  TLxLoaderColumns& GetColumns() { return FColumns; }
  const TLxLoaderColumns& GetColumns() const { return FColumns; }
  int32_t GetCurrentRow() const { return FCurrentRow; }
  int32_t GetLoadedRows() const { return FLoadedRows; }
  bool GetInitFlag() const { return FInitFlag; }
  bool GetObjectsHeld() const { return FObjectsHeld; }
  bool GetQuoteNames() const { return FQuoteNames; }
  bool GetFlag95() const { return FFlag95; }

 protected:
  virtual void InternalPrepare() {}
  virtual void DoPutColumnData(int32_t /*col*/, int32_t /*row*/, const Variant& /*value*/) {}
  virtual bool IsPutColumnDataAllowed() { return true; }
  // The checks of PutColumnData, without changing anything.
  void CheckPutColumnData(int32_t col, int32_t row);
  // A value in object form (a shared object by reference) gets one more
  // reference, which the caller gives back with ReleaseObjectValue; answers
  // the object, nullptr for other values.
  TSharedObject* PrepareObjectValue(const Variant& value);
  static void ReleaseObjectValue(const Variant& value);

  TLxConnection* FConnection = nullptr;    // not owned
  TLxTransaction* FTransaction = nullptr;  // not owned
  std::string FTableName;
  TLxLoaderColumns FColumns;
  int32_t FCurrentRow = -1;
  int32_t FLoadedRows = 0;
  bool FInitFlag = true;
  bool FObjectsHeld = false;
  bool FQuoteNames = false;
  bool FFlag95 = true;
};
