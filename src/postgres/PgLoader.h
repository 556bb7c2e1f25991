// The COPY loader of a PostgreSQL connection: rows put cell by cell go to
// one table through COPY ... FROM STDIN, in the binary form where every
// column has one, else in the text form.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "access/LxLoader.h"
#include "postgres/PgClasses.h"

// One column of a COPY load.
class TPgSQLLoaderColumn : public TLxLoaderColumn {
 public:
  LX_CLASS(TPgSQLLoaderColumn, TLxLoaderColumn)
  TPgSQLLoaderColumn() = default;
  ~TPgSQLLoaderColumn() override { ReleaseShared(FRowType); }
  TPgSQLLoaderColumn(const TPgSQLLoaderColumn&) = delete;
  TPgSQLLoaderColumn& operator=(const TPgSQLLoaderColumn&) = delete;

  // The PostgreSQL type of the column as a data-type code (the sub data
  // type a record set gives its fields).
  int32_t GetSubType() const { return FSubType; }
  void SetSubType(int32_t value) { FSubType = value; }
  // The type of a composite column (one reference held; nullptr when none).
  TObjectType* GetRowType() const { return FRowType; }
  void SetRowType(TObjectType* value) { AssignShared(FRowType, value); }
  const std::string& GetTypeName() const { return FTypeName; }
  void SetTypeName(const std::string& value) { FTypeName = value; }

 private:
  int32_t FSubType = 0;
  TObjectType* FRowType = nullptr;
  std::string FTypeName;
};

// Sends the COPY statement through an internal command, then streams the
// rows into the engine's COPY data. The caller: SetConnection, SetTableName,
// the columns (CreateColumn, FillColumn), Prepare, PutColumnData row by row,
// FinishLoad.
//
// A failure while the COPY runs (a value that does not convert, a load
// prepared again or dropped before FinishLoad) ends the COPY with a failure
// message to the server and reads its answer, so that the session stays in
// step; no row of that load is stored. Values in object form hold one
// reference while the loader keeps them.
class TPgSQLLoader : public TLxLoader {
 public:
  LX_CLASS(TPgSQLLoader, TLxLoader)
  TPgSQLLoader();
  ~TPgSQLLoader() override;

  // Raises EInvalidCast for a connection that is no TPgSQLConnection.
  void SetConnection(TLxConnection* value) override;
  // Also the sub type and the composite type of the field.
  void FillColumn(TLxLoaderColumn& column, const TFieldDesc& field) override;
  // 1025 (prSendThreshold) and 1026 (prTextFormat); others as the base.
  bool SetProp(int32_t prop, const Variant& value) override;
  bool GetProp(int32_t prop, Variant& value) const override;
  std::unique_ptr<TLxLoaderColumn> NewColumn() const override { return std::make_unique<TPgSQLLoaderColumn>(); }
  // Chooses the form, runs the COPY statement and, in binary form, writes
  // the file header. A load that is still running is abandoned first.
  void Prepare() override;
  // Drops the values of the row being filled. A running load is abandoned.
  void Reset() override;
  // A value for a later row first writes the row being filled.
  void PutColumnData(int32_t col, int32_t row, const Variant& value) override;

  // Writes the row being filled unless it was written already.
  void FlushRow();
  // Writes the row being filled, the end of the data and ends the COPY; a
  // server error about the data is raised here, with the session in step.
  void FinishLoad();

  // The COPY statement for the columns, in binary form or not.
  std::string CopyStatementText(bool binary) const;
  // Whether every column has a binary form that the server reads.
  bool AllColumnsBinary() const;

  TPgSQLConnection* GetPgConnection() const { return FPgConnection; }
  bool GetLoadStarted() const { return FLoadStarted; }
  bool GetTextMode() const { return FTextMode; }
  int32_t GetSendThreshold() const { return FSendThreshold; }
  bool GetTextFormat() const { return FTextFormat; }

 protected:
  // True once prepared with at least one column.
  bool IsPutColumnDataAllowed() override { return !FValues.empty(); }

 private:
  void WriteRow();
  void OpenCopyData();
  void CloseCopyData();
  void ClearRowValues();
  void ReleaseValues();
  void WriteBinaryHeader();
  void WriteTextValue(const TLxLoaderColumn& column, const Variant& value);
  // Runs a step that writes COPY data under the engine lock; a failure
  // abandons the load before it passes on.
  template <class F>
  void Guarded(F&& step);
  // Ends a running COPY with a failure message; never raises.
  void AbandonLoad(const std::string& reason) noexcept;
  TPgSQLProtocol* Protocol() const;

  TPgSQLConnection* FPgConnection = nullptr;  // not owned; the same as FConnection
  std::unique_ptr<TPgSQLCommand> FCommand;
  // The row being filled; each value in object form holds one reference.
  std::vector<Variant> FValues;
  bool FLoadStarted = false;
  bool FCopyDataOpen = false;
  int32_t FSendThreshold = 8192;
  bool FTextFormat = false;
  bool FTextMode = true;
  TPgSQLNet* FNet = nullptr;  // not owned; the engine's, while COPY data is open
  TPgConvertSettings FSettings;  // the session's, taken by Prepare
};
