// The PostgreSQL transaction.
#include "postgres/PgClasses.h"
#include "postgres/PgError.h"

namespace {

// Indexed by the isolation level. Levels 3 and 4 share a text, but StartText treats 3 differently
// for read-only transactions.
const char* const IsolationTexts[] = {"READ COMMITTED", "READ UNCOMMITTED", "REPEATABLE READ", "SERIALIZABLE",
                                      "SERIALIZABLE"};

// Bytes from 0x80 up count as letters, so multi-byte characters pass without being decoded.
bool IsPlainNameStart(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80; }
bool IsPlainNameChar(unsigned char c) { return IsPlainNameStart(c) || (c >= '0' && c <= '9') || c == '$'; }

bool IsPlainName(const std::string& name) {
  if (name.empty() || !IsPlainNameStart(static_cast<unsigned char>(name[0]))) return false;
  for (char c : name)
    if (!IsPlainNameChar(static_cast<unsigned char>(c))) return false;
  return true;
}

// One double-quoted name with its inner quotes doubled, not empty.
bool IsQuotedName(const std::string& name) {
  if (name.size() < 3 || name.front() != '"' || name.back() != '"') return false;
  // Walks between the outer quotes and takes inner quotes in pairs. In `"a""b"` the quote at index
  // 2 pairs with index 3 and the name passes; in `"a""` the pair would need the closing quote, so
  // it fails.
  for (size_t i = 1; i + 1 < name.size(); ++i) {
    if (name[i] == '\0') return false;
    if (name[i] == '"') {
      if (i + 2 >= name.size() || name[i + 1] != '"') return false;
      ++i;
    }
  }
  return true;
}

}  // namespace

// Level 3 with readOnly gives "BEGIN; SET TRANSACTION ISOLATION LEVEL SERIALIZABLE READ ONLY
// DEFERRABLE". DEFERRABLE makes PostgreSQL wait at the start, if need be, for a snapshot that
// cannot fail serialization later; level 4 leaves it out.
std::string TPgSQLTransaction::StartText(uint8_t isolationLevel, bool readOnly) {
  if (isolationLevel > 4) throw Exception(SPgUnsupportedIsolation);
  std::string text = std::string("BEGIN; SET TRANSACTION ISOLATION LEVEL ") + IsolationTexts[isolationLevel];
  if (readOnly) {
    text += " READ ONLY";
    if (isolationLevel == 3) text += " DEFERRABLE";
  }
  return text;
}

// The name goes into the SQL text as it is, so anything that is neither a plain nor a well-formed
// quoted identifier must stop here. It is returned unchanged: the server still folds an unquoted
// name to lower case.
std::string TPgSQLTransaction::CheckSavepointName(const std::string& name) {
  if (IsPlainName(name) || IsQuotedName(name)) return name;
  throw Exception(Format(SPgInvalidSavepointName, std::string(name.c_str())));
}

TPgSQLConnection* TPgSQLTransaction::FirstConnection() const {
  if (FConnections.Count() == 0) throw Exception(SPgNoConnections);
  auto* c = dynamic_cast<TPgSQLConnection*>(FConnections.GetItem(0));
  if (!c) throw EInvalidCast(SInvalidCast);
  return c;
}

TPgSQLTransaction::~TPgSQLTransaction() { FCommand.reset(); }

// One command is kept and reused as long as the connection stays the same; another connection gets
// a new command with both settings applied again. The result is the server's command tag, which
// Commit needs.
std::string TPgSQLTransaction::Run(TPgSQLConnection* c, const std::string& sql) {
  if (!c->GetConnected() || !c->GetProtocol()) throw Exception(SPgConnectionClosed);
  if (!FCommand || FCommandConnection != c) {
    FCommand.reset();
    FCommand = c->CreateCommand();
    FCommandConnection = c;
    auto* pg = dynamic_cast<TPgSQLCommand*>(FCommand.get());
    LX_ASSERT(pg != nullptr, "The transaction's command is no PostgreSQL command");
    // Its statements are the transaction itself; the texts carry no
    // markers.
    pg->SetImplicitTransaction(false);
    pg->SetProp(prNoParamParsing, true);
  }
  auto* pg = static_cast<TPgSQLCommand*>(FCommand.get());
  pg->SetSQL(sql);
  pg->Execute();
  // PostgreSQL undoes a SET made inside a transaction when that transaction rolls back, so session
  // settings can change with these statements. An Execute that throws skips this step.
  c->SyncSessionSettings();
  return pg->GetCommandTag();
}

bool TPgSQLTransaction::GetActive() const {
  if (FConnections.Count() > 0) {
    auto* c = dynamic_cast<TPgSQLConnection*>(FConnections.GetItem(0));
    // Where the server reports its transaction status, that is the truth.
    if (c && c->GetTransactionStatus() != 0) return c->GetInTransaction();
  }
  return FActive;
}

void TPgSQLTransaction::StartTransaction() {
  TPgSQLConnection* c = FirstConnection();
  if (!c->GetConnected()) throw Exception(SPgConnectionNotActive);
  std::string text = StartText(FIsolationLevel, FReadOnly);
  // Set before BEGIN is sent, so the handler below must take it back on failure.
  c->SetInTransaction(true);
  try {
    Run(c, text);
  } catch (...) {
    c->SetInTransaction(false);
    // BEGIN may have run before the SET failed: the server would keep an
    // aborted transaction open.
    char status = c->GetTransactionStatus();
    // 'T' is an open transaction block and 'E' a failed one. An error of this ROLLBACK is
    // swallowed, so the caller gets the one that made the start fail.
    if (status == 'T' || status == 'E') {
      try {
        Run(c, "ROLLBACK");
      } catch (...) {
      }
    }
    throw;
  }
  FActive = true;
  FNativeTransaction = true;
}

void TPgSQLTransaction::Commit() {
  CheckActive();
  TPgSQLConnection* c = FirstConnection();
  std::string tag;
  if (FNativeTransaction) tag = Run(c, "COMMIT");
  // Reached only if COMMIT did not throw. The state is cleared before the tag is checked, so after
  // the 25P02 error the transaction is already over and needs no Rollback.
  FActive = false;
  c->SetInTransaction(false);
  // A transaction with a failed statement ends in a rollback, which the
  // server reports as the tag of COMMIT.
  if (tag == "ROLLBACK") throw EPgError(esError, "25P02", SPgCommitRolledBack, "", "", "", "", "", 0, 0);
}

void TPgSQLTransaction::Rollback() {
  CheckActive();
  TPgSQLConnection* c = FirstConnection();
  // If ROLLBACK throws, FActive and the connection's flag keep their values.
  if (FNativeTransaction) Run(c, "ROLLBACK");
  FActive = false;
  c->SetInTransaction(false);
}

void TPgSQLTransaction::Savepoint(const std::string& name) {
  CheckActive();
  std::string checked = CheckSavepointName(name);
  Run(FirstConnection(), "SAVEPOINT " + checked);
}

void TPgSQLTransaction::ReleaseSavepoint(const std::string& name) {
  CheckActive();
  std::string checked = CheckSavepointName(name);
  Run(FirstConnection(), "RELEASE SAVEPOINT " + checked);
}

// The transaction stays active, and PostgreSQL keeps the savepoint itself, so the same name can be
// rolled back to again.
void TPgSQLTransaction::RollbackToSavepoint(const std::string& name) {
  CheckActive();
  std::string checked = CheckSavepointName(name);
  Run(FirstConnection(), "ROLLBACK TO SAVEPOINT " + checked);
}
