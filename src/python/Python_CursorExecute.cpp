// The cursor's execution road: preparing a statement (again only when it
// must), binding and executing it once or per parameter set, describing its
// rows, fetching them, counting them and scrolling. Every wait on the server
// happens on this road.
#include "python/Python_Cursor.h"

#include <algorithm>
#include <climits>

#include "core/MemData.h"
#include "pgvalues/PgDataTypes.h"
#include "platform/ScopeGuard.h"
#include "platform/Variant.h"
#include "postgres/PgClasses.h"
#include "python/Python_Connection.h"
#include "python/Python_Errors.h"
#include "python/Python_Objects.h"

// ---- the calls of a cursor

TStatementScope::TStatementScope(TPythonCursor& cursor, bool whenClosed)
    : FCursor(cursor), FLock(cursor.FConnectionLock) {
  FCursor.FBusy = true;
  try {
    if (FLock) FUse.emplace(FLock);
    if (!whenClosed && (FCursor.FConnection == nullptr || FCursor.FState == psClosed))
      throw EPythonClassError("InterfaceError", "the cursor already closed");
  } catch (...) {
    FUse.reset();
    Unmark();
    throw;
  }
}

TStatementScope::~TStatementScope() {
  FUse.reset();
  Unmark();
}

void TStatementScope::Unmark() { FCursor.FBusy = false; }

bool TPythonCursor::HasRows() {
  if (!FRecordSet || FRowsDropped) return false;
  if (FRecordSet->IsRowReturningCommand()) return true;
  const uint8_t t = FRecordSet->GetCommand()->GetSQLType();
  return t == stSelect || t == stDialectStatement || t == stSelectNoFrom;
}

bool TPythonCursor::Prepare(const std::string& sql, bool isProcedure, PyObject* parameters, bool isMany,
                            TPythonParamInfoRec& info, bool& started, bool reuse) {
  // With autocommit off a transaction is open before every statement, not
  // only when the text changed.
  started = FConnection->BeforeExecute();
  // A query is described again for every execution, unless the statement
  // described for the same text may run again as it is.
  ClearRunFailure();
  FRowsDropped = false;
  const bool same = !isProcedure && sql == FSQL;
  const bool rows = HasRows();
  // Rows are described again under changed type-cast rules.
  const std::pair<uint64_t, uint64_t> casts{FTypeCastGeneration, FConnection->GetTypeCastGeneration()};
  const bool describedAgain = reuse && same && rows && casts == FDescribedCasts && FState >= psPrepared &&
                              !started && CanRunDescribedAgain();
  FDescribedCasts = casts;
  if (!same)
    NewStatement(sql, isProcedure);
  else if (rows)
    PyUnlocked([&] { FRecordSet->Close(); });
  FState = psPrepared;
  // The parameters' types go with the statement when it is prepared.
  Bind(parameters, isMany, info);
  DecideParamTypes(info);
  SetParamTypes(info);
  // A statement without rows runs again as it was prepared, while its
  // parameters keep their types.
  const bool kept = reuse && same && (!rows || describedAgain) && !ParamTypesChanged();
  if (same && !kept) {
    NewStatement(sql, false);
    SetParamTypes(info);
  }
  // The library's part waits on the server: without the interpreter lock.
  PyUnlocked([&] { FRecordSet->Prepare(); });
  return kept;
}

void TPythonCursor::NewStatement(const std::string& sql, bool isProcedure) {
  Py_CLEAR(FDescription);
  // Set once the command has the text: a text it refuses is set anew.
  FSQL.clear();
  // The procedure's description may be read from the server: without the
  // interpreter lock, as the rest.
  PyUnlocked([&] {
    FRecordSet->Close();
    FRecordSet->Unprepare();
    DropFieldReaders();
    if (isProcedure) {
      // The call is written from the routine's description, its parameters
      // with their directions and types; it is not parsed again.
      std::string call;
      FRecordSet->GetCommand()->CreateProcCall(sql, true, call);
      return;
    }
    SetSQL(sql);
  });
  if (!isProcedure) FSQL = sql;
}

void TPythonCursor::Execute(const TPythonParamInfoRec& info) {
  FRowCount = -1;
  FRowCountKnown = false;
  FRowNumber = 0;
  FRowsDropped = false;
  TLxCommand* command = FRecordSet->GetCommand();
  const int32_t n = std::max(info.Executions, 1);
  int64_t affected = 0;
  const bool hasParams = command->GetParams().Count() > 0 && !info.Params.empty();
  // A statement whose rows nobody reads (INSERT ... RETURNING) stays
  // executed until its cursor is closed: closed first, it runs again.
  auto ready = [&]() {
    if (command->GetCursorState() > csPrepared) command->CloseCursor();
  };
  // Run once per parameter set, a statement that gives rows has them read
  // and dropped before its count is taken.
  auto dropRows = [&]() {
    if (n >= 2 && HasRows()) ready();
  };
  // A statement that gives rows runs once per parameter set, each run's rows
  // read and dropped; a batch of it would leave its rows on the batch.
  // The values are converted with the interpreter lock; the executions run
  // without it.
  if (n >= 2 && hasParams && !HasRows() && command->IsValidBatchSQL()) {
    ApplyParams(info, -1);
    PyUnlocked([&] {
      ready();
      FRecordSet->ExecCommand(n, 0);
      Variant v;
      command->GetProp(prRowsAffected, v);
      affected = VarIsEmptyOrNull(v) ? 0 : v.AsInt64();
    });
  } else {
    for (int32_t i = 0; i < n; ++i) {
      if (hasParams) ApplyParams(info, i);
      if (HasRows() && n == 1) break;  // opening the record set runs it
      PyUnlocked([&] {
        ready();
        FRecordSet->ExecCommand(1, 0);
        dropRows();
        Variant v;
        command->GetProp(prRowsAffected, v);
        affected += VarIsEmptyOrNull(v) ? 0 : v.AsInt64();
      });
    }
  }
  // The rows of a statement run once per parameter set (executemany of an
  // INSERT ... RETURNING) are read and dropped: the cursor gives no rows of
  // its own then, and opening the record set would run the statement again.
  const bool rowsDropped = n >= 2 && HasRows();
  if (rowsDropped) {
    PyUnlocked(ready);
    FRowsDropped = true;
  }
  if (HasRows() && !rowsDropped) {
    // Every row is read here: the rows become Python values only when they
    // are fetched.
    PyUnlocked([&] {
      FRecordSet->Open();
      FRecordSet->SetToBegin();
    });
    // A statement run again as it was prepared keeps its fields, and so its
    // description.
    if (FDescription == nullptr) BuildDescription();
    PrepareFieldReaders();
  } else {
    FRowCount = affected > INT32_MAX ? INT32_MAX : static_cast<int32_t>(affected);
    FRowCountKnown = true;
  }
  ReleaseHeldObjects();
  FState = psExecuted;
}

void TPythonCursor::BuildDescription() {
  Py_CLEAR(FDescription);
  TFieldDescs& fields = FRecordSet->GetFields();
  PyObject* type = reinterpret_cast<PyObject*>(PythonClassRefs().Description);
  int32_t visible = 0;
  for (int32_t i = 0; i < fields.Count(); ++i)
    if (fields.GetItems(i)->GetParentField() == nullptr) ++visible;
  TPyRef tuple(PyCheck(PyTuple_New(visible)));
  int32_t at = 0;
  for (int32_t i = 0; i < fields.Count(); ++i) {
    TFieldDesc* f = fields.GetItems(i);
    if (f->GetParentField() != nullptr) continue;
    TPyRef d(PyCheck(PyObject_CallNoArgs(type)));
    auto* desc = reinterpret_cast<TPyDescriptionObject*>(d.Get());
    SetDescriptionName(desc, f->GetName());
    auto* lx = dynamic_cast<TLxFieldDesc*>(f);
    desc->TypeCode = lx ? lx->DBType : 0;
    const uint16_t t = f->GetDataType();
    if ((t >= dtString && t <= dtFixedWideChar) || t == dtBytes || t == dtExtBytes || t == dtGuid)
      Py_XSETREF(desc->DisplaySize, PyCheck(PyLong_FromLong(f->GetLength())));
    if (t == dtBCD || t == dtFMTBCD || t == dtPgNumeric || t == dtPgNumericAny) {
      Py_XSETREF(desc->Precision, PyCheck(PyLong_FromLong(lx ? lx->DBLength : f->GetLength())));
      Py_XSETREF(desc->Scale, PyCheck(PyLong_FromLong(lx ? lx->DBScale : f->GetScale())));
    }
    Py_XSETREF(desc->InternalSize, PyCheck(PyLong_FromLong(f->GetSize())));
    Py_XSETREF(desc->NullOk, PyNewRef(f->GetRequired() ? Py_False : Py_True));
    PyTuple_SET_ITEM(tuple.Get(), at++, d.Release());
  }
  FDescription = tuple.Release();
}

void TPythonCursor::PrepareFieldReaders() {
  PrepareColumnReads(*FRecordSet, FColumns);
  if (FRecBuf == nullptr) FRecordSet->AllocRecBuf(FRecBuf);
}

void TPythonCursor::DropFieldReaders() {
  if (FRecBuf != nullptr && FRecordSet) FRecordSet->FreeRecBuf(FRecBuf);
  FRecBuf = nullptr;
  FColumns.clear();
}

PyObject* TPythonCursor::Fetch(int32_t mode, int32_t count) {
  // The record set holds every row (it fetches all of them when it opens):
  // reading them back waits on nothing.
  TPyRef list;
  TPyRef last;
  int32_t read = 0;
  // The list is made as long as the rows the store holds behind the
  // position (all of them once every row is fetched); rows beyond are
  // appended, and places not filled are cut off at the end.
  Py_ssize_t capacity = 0;
  if (mode != 0) {
    const int64_t held = static_cast<int64_t>(FRecordSet->GetRecordCount()) - FRowNumber;
    capacity = static_cast<Py_ssize_t>(std::max<int64_t>(0, mode == 1 ? std::min<int64_t>(held, count) : held));
    list.Reset(PyCheck(PyList_New(capacity)));
  }
  auto* rec = static_cast<uint8_t*>(FRecBuf);
  while (mode == 2 || read < count) {
    FRecordSet->GetNextRecord(FRecBuf);
    if (FRecordSet->GetEOF()) break;
    TPyRef row(BuildRow(FColumns, rec, *FRecordSet));
    ++FRowNumber;
    if (mode == 0)
      last = std::move(row);
    else if (read < capacity)
      PyList_SET_ITEM(list.Get(), read, row.Release());
    else
      PyCheck(PyList_Append(list.Get(), row.Get()));
    ++read;
  }
  if (read < capacity) PyCheck(PyList_SetSlice(list.Get(), read, capacity, nullptr));
  FState = FRecordSet->GetEOF() ? psFetched : psFetching;
  if (mode == 0) return last ? last.Release() : PyNewRef(Py_None);
  return list.Release();
}

int32_t TPythonCursor::GetRowCount() {
  if (FState == psClosed) return -1;
  if (FRowCountKnown || !HasRows() || FState < psExecuted) return FRowCount;
  // The rows of a result are counted as they are read, never by running
  // the statement (or a count around it) again: a statement whose rows are
  // read in blocks has its count once the last block is in.
  Variant fetchAll;
  FRecordSet->GetProp(prFetchAll, fetchAll);
  if ((!VarIsEmptyOrNull(fetchAll) && fetchAll.AsBoolean()) || FRecordSet->GetEOF()) {
    FRowCount = FRecordSet->GetRecordCount();
    FRowCountKnown = true;
  }
  return FRowCount;
}

bool TPythonCursor::Scroll(int32_t value, bool absolute) {
  const int64_t target = absolute ? value : static_cast<int64_t>(value) + FRowNumber;
  if (target < 0) return false;
  if (target == 0) {
    FRecordSet->SetToBegin();
    FRowNumber = 0;
    return true;
  }
  const int32_t count = GetRowCount();
  if (count < 0) {
    // Walk towards the target; restore the position when it is not reached.
    TRecBookmark mark;
    FRecordSet->GetBookmark(mark);
    const int32_t savedRow = FRowNumber;
    const bool wasBof = FRecordSet->GetBOF();
    while (FRowNumber < target && !FRecordSet->GetEOF()) {
      FRecordSet->GetNextRecord(nullptr);
      if (!FRecordSet->GetEOF()) ++FRowNumber;
    }
    while (FRowNumber > target && !FRecordSet->GetBOF()) {
      FRecordSet->GetPriorRecord(nullptr);
      --FRowNumber;
    }
    if (FRowNumber != target) {
      if (wasBof)
        FRecordSet->SetToBegin();
      else
        FRecordSet->SetToBookmark(&mark);
      FRowNumber = savedRow;
      return false;
    }
    return true;
  }
  if (target >= count) return false;
  // Position on the record before the target, so that the next fetch
  // returns the target.
  FRecordSet->SetToBegin();
  for (int64_t i = 0; i < target; ++i) FRecordSet->GetNextRecord(nullptr);
  FRowNumber = static_cast<int32_t>(target);
  FState = psFetching;
  return true;
}

PyObject* TPythonCursor::Run(const std::string& sql, bool isProcedure, PyObject* parameters, bool isMany) {
  bool started = false;
  TPythonParamInfoRec info;
  // False when the statement must be described anew and run once more.
  auto attempt = [&](bool reuse) {
    info = TPythonParamInfoRec();
    const bool reused = Prepare(sql, isProcedure, parameters, isMany, info, started, reuse);
    try {
      if (isMany && info.Executions == 0) {
        FState = psExecuted;
        FRowCount = 0;
        FRowCountKnown = true;
      } else {
        Execute(info);
      }
    } catch (const EPythonError&) {
      // A Python error (a value that would not convert, or an interruption)
      // ends the execution.
      throw;
    } catch (...) {
      // Refused before any of it ran (its columns changed, or the server
      // lost the statement): described anew, it runs once.
      if (!reused || started || !FailedBeforeRun()) throw;
      ReleaseHeldObjects();
      return false;
    }
    return true;
  };
  // A failure rolls back the transaction begun for the statement.
  auto failed = OnScopeExit([&] {
    ReleaseHeldObjects();
    if (!started || FConnection == nullptr) return;
    try {
      FConnection->AfterExecuteFailed();
    } catch (...) {
      // The statement's own failure is the one reported.
    }
  });
  if (!attempt(!isProcedure && !isMany)) (void)attempt(false);
  TPyRef result(isProcedure ? ProcedureOutputs(info) : PyNewRef(FPyObject));
  failed.Dismiss();
  if (started && FConnection != nullptr) FConnection->AfterExecuteSucceeded();
  return result.Release();
}

// ---- TPythonPostgreSQLCursor: statements run again as they were described

namespace {
// The engine the command runs on while it is idle outside a transaction.
TPgSQLProtocol* IdleProtocol(TPgSQLCommand* command) {
  TPgSQLConnection* used = command ? command->GetUsedConnection() : nullptr;
  TPgSQLProtocol* p = used ? used->GetProtocol() : nullptr;
  if (!p || p->IsBroken() || p->GetTransactionStatus() != tsIdle || used->GetInTransaction()) return nullptr;
  return p;
}

TPgSQLCommand* PgCommandOf(TLxRecordSet* rs) {
  return rs ? dynamic_cast<TPgSQLCommand*>(rs->GetCommand()) : nullptr;
}
}  // namespace

bool TPythonPostgreSQLCursor::CanRunDescribedAgain() {
  TPgSQLCommand* command = PgCommandOf(GetRecordSet());
  if (!IdleProtocol(command) || !command->GetPrepared() || command->GetUnprepared()) return false;
  TPgSQLStatement* st = command->GetStatement();
  return st && st->OnServer && !st->SimpleQuery && !st->StatementName.empty();
}

void TPythonPostgreSQLCursor::ClearRunFailure() {
  TPgSQLCommand* command = PgCommandOf(GetRecordSet());
  if (TPgSQLStatement* st = command && command->GetPrepared() ? command->GetStatement() : nullptr)
    st->FailedBeforeRun = false;
}

bool TPythonPostgreSQLCursor::FailedBeforeRun() {
  TPgSQLCommand* command = PgCommandOf(GetRecordSet());
  TPgSQLStatement* st = command ? command->GetStatement() : nullptr;
  return st && st->FailedBeforeRun && IdleProtocol(command);
}
