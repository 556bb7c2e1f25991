// The PostgreSQL classes of the access layer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "access/LxAccess.h"
#include "core/MemData.h"
#include "platform/SysUtils.h"
#include "postgres/PgParser.h"

class TPgSQLStatement;

// ---- SQL dialect ------------------------------------------------------------

// A failed checked class cast ("Invalid class typecast").
LX_DECLARE_EXCEPTION(EInvalidCast, Exception)
extern const char* const SInvalidCast;  // "Invalid class typecast"

// PostgreSQL's names: unquoted identifiers fold to lower case, so a name
// needs quotes when it holds anything but lower-case letters, digits, "_"
// and "$" (or starts with other than a letter), or when it is a reserved
// word. A FROM list may say ONLY before a table.
class TPgSQLInfo : public TSQLInfo {
 public:
  LX_CLASS(TPgSQLInfo, TSQLInfo)
  explicit TPgSQLInfo(TSQLParserClass parserClass = PgParserClass) : TSQLInfo(parserClass) {}

  // Drops type casts from the lexeme stream: at "::" the cast and its type
  // name (qualified, with modifiers, array brackets and the two-word forms)
  // are read over and the lexeme after them is answered. A single ":" stays
  // as it is.
  void AdjustLexem(TSQLParser& parser, int32_t& code, std::string& lexem) const override;
  bool OnlyKeywordAllowed() const override { return true; }
  uint8_t IdentCase() const override { return icLower; }
  bool QuotesNeeded(const std::string& name) const override;
  // Splits a comma-separated schema list (a search path): list is the
  // normalised text (items quoted where needed, joined by ","), names the
  // schemas unquoted, in order. Blanks inside an item are dropped; empty
  // items are left out.
  virtual void ParseSchemaList(const std::string& text, std::vector<std::string>& names, std::string& list) const;

  // True for the words that PostgreSQL reserves as names (compared
  // ignoring ASCII case).
  static bool IsReservedWord(const std::string& name);
};

// The dialect object of the connection, the command and the catalog code.
TPgSQLInfo& PgSQLInfo();

// ---- Parameters -------------------------------------------------------------

class TPgCursor;

class TPgSQLParamDesc : public TParamDesc {
 public:
  LX_CLASS(TPgSQLParamDesc, TParamDesc)
  TPgSQLParamDesc() = default;

  // Sets the null flag; a scalar parameter without an object loses its value
  // (Unassigned), whatever the flag.
  void SetNull(bool value) override;
  // The parameter's object as a cursor (nullptr when none); an object of another
  // class raises EInvalidCast.
  TPgCursor* GetAsCursor() const;
};

// ---- Cursors ----------------------------------------------------------------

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
