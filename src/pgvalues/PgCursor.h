// The cursor value that commands and refcursor values share. Declared here,
// with the value types, so that TPgRefCursor can derive from it without the
// value headers reaching into the PostgreSQL client; its operations are
// implemented with the client (PgClassesDialect.cpp), which owns statements.
#pragma once

#include <cstdint>

#include "access/LxAccess.h"
#include "core/MemData.h"

class TPgSQLStatement;

// The protocol statement of a command, shared by reference count (a command
// owns one; a REFCURSOR value is one too).
class TPgCursor : public TSharedObject {
 public:
  LX_CLASS(TPgCursor, TSharedObject)
  TPgCursor() = default;
  ~TPgCursor() override;

  // True while rows may still be read: State neither inactive nor all
  // fetched.
  virtual bool IsFetchable() const;
  // A new statement, owned by the cursor (an old owned one is freed first).
  void CreateStatement();
  // Frees the statement when the cursor owns it; Statement is nullptr after.
  void FreeStatement();

  TPgSQLStatement* GetStatement() const { return FStatement; }
  // A statement that someone else owns (owns False), or one handed over.
  void SetStatement(TPgSQLStatement* statement, bool owns);
  bool GetOwnsStatement() const { return FOwnsStatement; }
  void SetOwnsStatement(bool value) { FOwnsStatement = value; }
  uint8_t GetState() const { return FState; }
  void SetState(uint8_t value) { FState = value; }

 private:
  TPgSQLStatement* FStatement = nullptr;
  bool FOwnsStatement = true;
  uint8_t FState = csInactive;
};
