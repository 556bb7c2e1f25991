// A small driver over the abstract classes that records the calls the base
// classes make.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "access/LxAccess.h"

namespace lx_test {

// Points to a vector owned by whoever wants the record; while it is null, calls go unrecorded.
// Being inline, it is one variable for all sources that include this header. It has to be reset
// before the vector dies, because destructors below write to it too.
inline std::vector<std::string>* gLog = nullptr;
inline void Log(const std::string& s) {
  if (gLog) gLog->push_back(s);
}

class TTestTransaction : public TLxTransaction {
 public:
  void StartTransaction() override {
    Log("start");
    FActive = true;
  }
  void Commit() override {
    // The check comes before the log entry here and in the methods below, so a call that it stops
    // by throwing leaves no trace in the log.
    CheckActive();
    Log("commit");
    FActive = false;
  }
  void Rollback() override {
    CheckActive();
    Log("rollback");
    FActive = false;
  }
  void Savepoint(const std::string& name) override {
    CheckActive();
    Log("savepoint " + name);
  }
  void RollbackToSavepoint(const std::string& name) override {
    CheckActive();
    Log("rollback to " + name);
  }
};

class TTestCommand : public TLxCommand {
 public:
  explicit TTestCommand(int id) : Id(id) {}
  ~TTestCommand() override {
    if (LogFree) Log("free command " + std::to_string(Id));
  }
  // A command with a parent runs as part of a batch and logs its row count and offset. The entry
  // is written before the failure is raised, so a failed attempt shows up in the log as well.
  void Execute() override {
    if (FParentCommand)
      Log("batch " + FSQL + " iters=" + std::to_string(FBatchIters) + " offset=" + std::to_string(FBatchOffset));
    else
      Log("execute " + FSQL);
    // FailBatch is read from the parent, so setting it there makes the batch command below it
    // fail. The cast requires the parent to be a TTestCommand.
    if (FSQL == "fail" || (FParentCommand && static_cast<TTestCommand*>(FParentCommand)->FailBatch))
      throw Exception("execute failed");
  }
  TSQLParserClass GetParserClass() const override { return SQLParserClassOf<TSQLParser>; }
  // Relies on the order of the cursor states: csPrepared and whatever ranks above it count as
  // prepared.
  bool GetPrepared() override { return FState >= csPrepared; }
  uint8_t GetCursorState() override { return FState; }
  void SetCursorState(uint8_t value) override { FState = value; }
  void CreateProcCall(const std::string& name, bool, std::string& sql) override { sql = "call " + name; }
  // With PassRows 2, a request for 5 rows is answered with 2; with PassRows 0 it is answered with
  // 5.
  int32_t GetBatchIters(int32_t iters) override { return PassRows > 0 ? PassRows : iters; }
  bool NeedBatchSavepoint() override { return WantSavepoint; }
  int Id;
  bool LogFree = true;
  uint8_t FState = csInactive;
  int32_t PassRows = 0;
  bool FailBatch = false;
  bool WantSavepoint = false;
};

// A column of the driver's result: name, data type and length.
struct TTestColumn {
  std::string Name;
  uint16_t DataType;
  uint16_t Length = 0;
};

// A row-returning command serving a table of rows in blocks.
class TTestRowsCommand : public TTestCommand {
 public:
  explicit TTestRowsCommand(int id) : TTestCommand(id) { LogFree = false; }
  // The base call goes first, so when it throws, the read position and the state stay as they
  // were. A successful call starts again at the first row.
  void Execute() override {
    TTestCommand::Execute();
    FCommandKind = 2;
    Next = 0;
    FState = csExecuted;
  }
  void Prepare() override {
    Log("prepare");
    TTestCommand::Prepare();
    FCommandKind = 2;
  }
  void Unprepare() override {
    Log("unprepare");
    TTestCommand::Unprepare();
  }
  std::vector<TTestColumn> Columns;
  std::vector<std::vector<Variant>> Rows;
  // Index of the next row to serve. The record set's FetchBlock moves it forward, and Execute sets
  // it back.
  size_t Next = 0;
  // Zero-based row at which the fetch throws; -1 matches no row.
  int FailAtRow = -1;
};

class TTestRecordSet : public TLxRecordSet {
 public:
  explicit TTestRecordSet(int id) : Id(id) {}
  ~TTestRecordSet() override { Log("free recordset " + std::to_string(Id)); }
  std::unique_ptr<TLxCommand> CreateCommand() override { return std::make_unique<TTestRowsCommand>(1000 + Id); }
  void Close() override {
    Log("close " + std::to_string(Id));
    // Thrown before the base Close runs, so the base class has not closed anything when the caller
    // sees the failure.
    if (FailClose) throw Exception("close failed");
    TLxRecordSet::Close();
  }
  bool SetProp(int32_t prop, const Variant& value) override {
    if (prop == prAllowLongStrings || prop == prNoExtStrings || prop == prFetchAll)
      Log("rs prop " + std::to_string(prop) + "=" + (value.AsBoolean() ? "1" : "0"));
    return TLxRecordSet::SetProp(prop, value);
  }
  TConverterManager* GetConverterManager() const override {
    static TConverterManager manager;
    return &manager;
  }
  // The cast is unchecked. It holds for commands made by CreateCommand above; a command set from
  // elsewhere must be a TTestRowsCommand too.
  TTestRowsCommand& Cmd() { return static_cast<TTestRowsCommand&>(*GetCommand()); }
  void InternalInitFieldDescs() override {
    uint16_t no = 0;
    for (const TTestColumn& c : Cmd().Columns) {
      TFieldDesc* f = CreateFieldDesc();
      f->SetName(c.Name);
      f->SetActualName(c.Name);
      f->SetDataType(c.DataType);
      f->SetLength(c.Length);
      f->SetSize(GetClass().GetFieldSizeByType(c.DataType, c.Length));
      // Field numbers start at 1, while positions in the field list start at 0.
      f->SetFieldNo(++no);
      GetFields().Add(f);
    }
  }
  // Copies rows until the block is full or the table ends. With 5 rows and an ItemCount of 2,
  // three calls deliver 2, 2 and 1 rows.
  void FetchBlock(PBlockHeader block, bool, int32_t& count) override {
    TTestRowsCommand& cmd = Cmd();
    ++Blocks;
    count = 0;
    while (count < block->ItemCount && cmd.Next < cmd.Rows.size()) {
      // count already tells how many rows were placed, and Next stays on the failing row, so
      // another fetch without a new Execute fails there again.
      if (cmd.FailAtRow == static_cast<int>(cmd.Next)) throw Exception("fetch failed");
      uint8_t* rec = TBlockManager::GetRecordPtr(GetBlockMan().GetItem(block, count));
      // The objects behind complex fields have to exist in the record before GetBlob and
      // PutFieldAsVariant work on them.
      CreateComplexFields(rec, true);
      if (CachedBlobs)
        for (int32_t i = 0; i < GetFields().Count(); ++i)
          if (GetFields().GetItems(i)->GetIsBlob()) GetBlob(GetFields().GetItems(i), rec)->MarkCached();
      const auto& row = cmd.Rows[cmd.Next];
      // A row shorter than the field list fills the leading fields only.
      for (int32_t i = 0; i < GetFields().Count() && i < static_cast<int32_t>(row.size()); ++i) {
        TFieldDesc* f = GetFields().GetItems(i);
        if (f->GetIsComplex()) {
          PutFieldAsVariant(f, rec, row[static_cast<size_t>(i)]);
          continue;
        }
        // The record form: the stored type, whatever the field is mapped to.
        PutDataAsVariant(rec + f->GetDataOffset(), f->GetHasLength() ? rec + f->GetOffset() : nullptr,
                         f->TFieldDesc::GetDataType(), f->TFieldDesc::GetLength(), f->GetScale(), false,
                         row[static_cast<size_t>(i)], false);
        SetNull(f, rec, false);
      }
      ++cmd.Next;
      ++count;
    }
    // Tested after the loop, so an empty table is finished by its first fetch, and a last block
    // that comes out exactly full needs no extra call.
    if (cmd.Next >= cmd.Rows.size()) cmd.SetCursorState(csFetched);
  }
  int Id;
  int Blocks = 0;
  bool CachedBlobs = false;
  bool FailClose = false;
};

class TTestConnection : public TLxConnection {
 public:
  ~TTestConnection() override {
    // An exception leaving a destructor would end the program, so the failure switch is turned off
    // before the call.
    FailDisconnect = false;
    Disconnect();
  }
  // Commands and record sets draw on the same counter, so their numbers give the order of
  // creation: a command made first is 1 and a record set made next is 2.
  std::unique_ptr<TLxCommand> NewCommand() override { return std::make_unique<TTestCommand>(++Made); }
  std::unique_ptr<TLxRecordSet> NewRecordSet() override { return std::make_unique<TTestRecordSet>(++Made); }
  std::unique_ptr<TLxTransaction> NewTransaction() override { return std::make_unique<TTestTransaction>(); }
  std::unique_ptr<TLxLoader> NewLoader() override { return nullptr; }
  std::unique_ptr<TLxMetaData> NewMetaData() override { return nullptr; }
  bool CanReuseCommand(TLxCommand&) override { return ReuseCommands; }
  void Connect(const std::string& s) override {
    Log("connect timeout=" + std::to_string(Timeout));
    // Thrown before FConnected is set, so a failed attempt leaves the connection closed but
    // logged.
    if (FailConnect) throw Exception("connect failed");
    FConnected = true;
    TLxConnection::Connect(s);
  }
  void Disconnect() override {
    // By default a disconnect is logged even when nothing is connected; clearing LogIdleDisconnect
    // silences such calls.
    if (!FConnected && !LogIdleDisconnect) return;
    Log("disconnect timeout=" + std::to_string(Timeout));
    // Cleared before the possible throw, so the connection counts as closed even when
    // disconnecting fails.
    FConnected = false;
    if (FailDisconnect) throw Exception("disconnect failed");
  }
  void Ping() override {}
  void AssignConnect(TLxConnection*) override {}
  bool CheckIsValid() override { return true; }
  std::string GetServerVersion() override { return "1"; }
  std::string GetServerVersionFull() override { return "1.0"; }
  std::string GetClientVersion() override { return "1.0"; }
  bool SetProp(int32_t prop, const Variant& value) override {
    // The timeout is kept here instead of going to the base class, which lets the connect and
    // disconnect entries show the value in force at that moment.
    if (prop == prConnectionTimeout) {
      Timeout = value.AsInteger();
      return true;
    }
    return TLxConnection::SetProp(prop, value);
  }
  bool GetProp(int32_t prop, Variant& value) const override {
    if (prop == prConnectionTimeout) {
      value = Timeout;
      return true;
    }
    return TLxConnection::GetProp(prop, value);
  }
  int Made = 0;
  int Timeout = 15;
  bool ReuseCommands = true;
  bool FailConnect = false;
  bool FailDisconnect = false;
  bool LogIdleDisconnect = true;
};

}  // namespace lx_test
