// The abstract command: parameter markers, statement types and batches.
#include <atomic>

#include "access/LxAccess.h"
#include "platform/ScopeGuard.h"

// Turns SQL text with ":" or "?" markers into text with plain "?" marks and a list of parameters,
// sorts statements by their keywords, and runs batches through a second, inner command. Setting
// the text resets the batch state and, unless parsing is switched off, parses it at once; ParseSQL
// hands each marker to ProcessMarker, which fills the parameter list and the record of marker
// positions. ExecuteBatch checks the statement type and row range, guards the run with a
// transaction or savepoint where needed, and gives the final text to the inner command. The parser
// class has to come from a derived class.
const char* const SNotBatchSQL = "The SQL statement is not allowable for a bulk operation";
const char* const SInvalidBatchParams = "Invalid batch parameters count";

namespace {

// Atomic, so commands created on different threads get different serials; the first command gets
// 1.
std::atomic<uint32_t> gCommandSerial{0};

// Relies on the order of the lexeme codes: everything from lexAndOp up counts as a keyword, so a
// reserved word after a marker can still be a parameter name.
bool IsKeyword(int32_t code) { return code >= lexAndOp; }

// The text of the last lexeme as written.
std::string RawLexemText(const TParser& parser) {
  // Lexeme positions are 1-based; a start below 1 marks no place in the text, so the parser's own
  // copy of the lexeme is used.
  if (parser.GetLexemStart() < 1) return parser.GetLexem();
  return parser.GetTextRange(parser.GetLexemStart(), parser.GetLexemLength());
}

std::string Hex8(uint32_t value) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string s(8, '0');
  // Fills the digits from the right, lowest four bits first: 26 gives A, then 1, then zeros, so
  // "0000001A".
  for (int i = 7; i >= 0; --i) {
    s[static_cast<size_t>(i)] = kHex[value & 15];
    value >>= 4;
  }
  return s;
}

}  // namespace

TLxCommand::TLxCommand() : FSerial(++gCommandSerial) {}

TLxCommand::~TLxCommand() {
  // The inner command points back at this one through FParentCommand, so it goes while this object
  // is still whole.
  FBatchCommand.reset();
  FSQLInfo.reset();
}

TSQLParserClass TLxCommand::GetParserClass() const { AssertFailed("Must be overrided", __FILE__, __LINE__); }

// Called by ProcessMarker once the "?" and its position record are in place, so text appended by
// an override lies behind the recorded range.
void TLxCommand::ParamMarkerWritten(AnsiStringBuilder&, TSQLParser&, TParamDesc*) {}

TSQLInfo& TLxCommand::GetSQLInfo() {
  // The connection's info wins whenever there is a connection; without one, a private info is
  // created on first use and kept.
  if (FConnection) return FConnection->GetSQLInfo();
  if (!FSQLInfo) FSQLInfo = CreateSQLInfo();
  return *FSQLInfo;
}

void TLxCommand::AddParamInfo(const std::string& name, int32_t startPosition, TParamDesc* param, int32_t endPosition) {
  TMvParamInfo* info = FParamsInfo.AddItem();
  info->ParamName = name;
  info->ParamRef = param;
  info->StartPosition = startPosition;
  info->EndPosition = endPosition;
  info->SB = nullptr;
}

TParamDesc* TLxCommand::AddParam() {
  // The command's list owns the new parameter; until it is in the list the
  // command holds it here, so that a failing add frees it.
  std::unique_ptr<TParamDesc> param = NewParamDesc();
  FParams.AddObject(param.get());
  return param.release();
}

void TLxCommand::SetCursor(TObject*) { throw Exception(SOperationNotSupported); }

void TLxCommand::Unprepare() {
  SetCursorState(csInactive);
  if (FBatchCommand && FBatchCommand->GetPrepared()) FBatchCommand->Unprepare();
}

// ---- SQL text ---------------------------------------------------------------

void TLxCommand::SetSQL(const std::string& value) {
  // Everything derived from the old text is void. InternalExecuteBatch depends on this order: it
  // sets the row count and offset after SetSQL, because this reset would wipe them out.
  FSQLType = stUnknown;
  FCommandKind = 0;
  FBatchIters = 1;
  FBatchOffset = 0;
  FCounter = 0;
  FSQL = value;
  // With parsing off the parameters are left alone and the type stays stUnknown until
  // IsValidBatchSQL asks for it.
  if (FNoParamParsing)
    FFinalSQL = value;
  else
    ParseSQL(value, &FParams, FFinalSQL);
}

void TLxCommand::ParseSQL(const std::string& sql, TParamDescs* params, std::string& finalSQL,
                          const std::string& prefix) {
  // Old marker records go before the early return below, so a text without markers leaves none
  // behind. Existing parameters are cleared only when they are to be rebuilt; otherwise the
  // markers are matched to them by order.
  FParamsInfo.Clear();
  if (FRebuildParams && params) params->Clear();
  // A text without either marker character is never lexed here, and FSQLType keeps the value it
  // had.
  if (sql.find_first_of(":?") == std::string::npos) {
    finalSQL = sql;
    return;
  }
  // Positions in the builder are 32-bit.
  if (sql.size() > static_cast<size_t>(INT32_MAX / 2)) throw Exception("SQL text is too long");
  FSQLType = stOther;
  TSQLInfo& info = GetSQLInfo();
  const char leftQuote = info.LeftQuote(), rightQuote = info.RightQuote();
  const bool returning = info.IsReturningSupported();
  int64_t capacity = static_cast<int64_t>(sql.size()) + static_cast<int64_t>(sql.size()) / 2;
  AnsiStringBuilder builder(static_cast<int32_t>(std::min<int64_t>(capacity, INT32_MAX / 2)));
  std::unique_ptr<TSQLParser> parser = GetParserClass()(sql);
  // Blanks must be reported, because a blank right after a marker is what tells an unnamed
  // parameter from a named one. Comments are left out of the lexemes but still reach the result,
  // since text is copied by range and not by lexeme.
  parser->SetOmitBlank(false);
  parser->SetOmitComment(true);
  parser->SetQuotedString(true);
  parser->SetDecimalSeparator('.');
  int64_t copied = 0;  // 0-based: the characters of sql copied so far
  int32_t markerIndex = 0;
  int32_t prevCode = lexEndOfText;
  for (;;) {
    int32_t code = parser->GetNextCode();
    if (code == lexEndOfText) break;
    if (code == lexColon || code == lexQuestion) {
      // The lexeme start is 1-based, hence the minus one. Moving copied to the marker itself means
      // that a refused marker is picked up by the next block copy.
      int64_t markerStart = parser->GetLexemStart() - 1;
      builder.AppendPart(sql, static_cast<int32_t>(copied), static_cast<int32_t>(markerStart - copied));
      copied = markerStart;
      int64_t before = builder.GetActualLength();
      ProcessMarker(*parser, builder, params, prefix, markerIndex, prevCode, leftQuote, rightQuote);
      // Advances for refused markers too, so the numbers in generated names can have gaps.
      ++markerIndex;
      // A marker that made no parameter leaves its text to be copied as it is.
      if (builder.GetActualLength() != before) copied = parser->CurrPos();
      prevCode = code;
      continue;
    }
    // The first statement keyword decides the type, and lexemes before it are passed over. In
    // "INSERT INTO t SELECT ..." the later SELECT changes nothing, because the type is no longer
    // stOther.
    if (FSQLType == stOther) {
      if (code == lexDELETE)
        FSQLType = stDelete;
      else if (code == lexINSERT)
        FSQLType = stInsert;
      else if (code == lexSELECT || code == lexWITH)
        FSQLType = stSelect;
      else if (code == lexUPDATE)
        FSQLType = stUpdate;
      else if (info.IsDialectStatement(code))
        FSQLType = stDialectStatement;
    } else if (code == lexRETURNING && returning) {
      // Only INSERT and UPDATE have a returning variant; a DELETE with this clause stays stDelete.
      if (FSQLType == stInsert)
        FSQLType = stInsertReturning;
      else if (FSQLType == stUpdate)
        FSQLType = stUpdateReturning;
    }
    prevCode = code;
  }
  builder.AppendPart(sql, static_cast<int32_t>(copied), static_cast<int32_t>(static_cast<int64_t>(sql.size()) - copied));
  finalSQL = builder.ToString();
}

// Reads one lexeme ahead to judge the marker. A name, number or keyword makes a named parameter; a
// comma, right parenthesis, blank or the end of the text makes an unnamed one. In other cases, or
// when SkipParamMarker refuses, nothing is written, and the unchanged builder length tells
// ParseSQL so.
void TLxCommand::ProcessMarker(TSQLParser& parser, AnsiStringBuilder& builder, TParamDescs* params,
                               const std::string& prefix, int32_t markerIndex, int32_t prevCode, char leftQuote,
                               char rightQuote) {
  std::string at;
  int32_t code = parser.GetNextCode();
  if (code == lexAt) {
    at = "@";
    code = parser.GetNextCode();
  }
  bool nameLike = code == lexIdent || code == lexNumber || IsKeyword(code);
  bool implicit = code == lexComma || code == lexRightParen || code == lexBlank || code == lexEndOfText;
  if (!(nameLike || implicit) || SkipParamMarker(code, prevCode)) {
    // Not a parameter: the marker, "@" and the lexeme stay as written (the
    // caller copies them from the text).
    return;
  }
  std::string name;
  if (nameLike) {
    name = at + RawLexemText(parser);
    // A name that starts with digits arrives as two lexemes: ":1st" is the number 1 and the
    // identifier "st", joined to "1st". Any other follower is handed back.
    if (code == lexNumber) {
      if (parser.GetNextCode() == lexIdent)
        name += RawLexemText(parser);
      else
        parser.Back();
    }
  } else {
    name = "p" + std::to_string(markerIndex);
    // The lexeme only ended the marker and belongs to the statement, so it is handed back to be
    // read and copied by the caller.
    if (code != lexEndOfText) parser.Back();
  }
  // Quotes come off only as a pair, and the length test keeps a lone quote character from matching
  // itself. A name that begins with "@" keeps its inner quotes.
  if (name.size() >= 2 && name.front() == leftQuote && name.back() == rightQuote) name = name.substr(1, name.size() - 2);
  // Without a parameter list the marker is replaced by the prefixed name and no position is
  // recorded: prefix "$" turns ":id" into "$id".
  if (params == nullptr) {
    builder.Append(prefix + name);
    return;
  }
  TParamDesc* param = nullptr;
  // A rebuild makes one descriptor for each marker, so a name used twice gives two parameters.
  // Otherwise the count of records made so far picks the existing parameter of the same rank;
  // markers beyond the list get a record with a null parameter.
  if (FRebuildParams) {
    param = AddParam();
    param->SetName(name);
  } else if (FParamsInfo.Count() < params->Count()) {
    param = params->GetItem(FParamsInfo.Count());
  }
  builder.AppendChar('?');
  // The length after the append is the 1-based place of the "?". For "a = :x" the builder holds "a
  // = ?", so the record runs from 5 to 6.
  int32_t position = builder.GetActualLength();
  AddParamInfo(name, position, param, position + 1);
  ParamMarkerWritten(builder, parser, param);
}

void TLxCommand::ParseSQLTypeOf(const std::string& sql) {
  FSQLType = stOther;
  std::unique_ptr<TSQLParser> parser = GetParserClass()(sql);
  parser->SetOmitBlank(true);
  parser->SetOmitComment(true);
  parser->SetQuotedString(true);
  parser->SetDecimalSeparator('.');
  TSQLInfo& info = GetSQLInfo();
  // With blanks and comments omitted, the first lexeme alone picks the group; the search goes
  // further only to find RETURNING, FROM or INTO.
  int32_t code = parser->GetNextCode();
  switch (code) {
    case lexDELETE: FSQLType = stDelete; break;
    case lexINSERT:
    case lexUPDATE: {
      FSQLType = code == lexINSERT ? stInsert : stUpdate;
      if (info.IsReturningSupported() && parser->ToLexem(lexRETURNING) == lexRETURNING)
        FSQLType = code == lexINSERT ? stInsertReturning : stUpdateReturning;
      break;
    }
    case lexWITH: FSQLType = stSelect; break;
    case lexSELECT: {
      FSQLType = stSelect;
      // INTO may stand on either side of FROM. "SELECT 1" finds neither and is stSelectNoFrom;
      // "SELECT a FROM t INTO b" stops at FROM first and needs the second search.
      int32_t found = parser->ToLexemOf({lexFROM, lexINTO});
      if (found == lexEndOfText)
        FSQLType = stSelectNoFrom;
      else if (found == lexINTO)
        FSQLType = stSelectInto;
      else if (parser->ToLexemOf({lexINTO}) == lexINTO)
        FSQLType = stSelectInto;
      break;
    }
    default:
      if (info.IsDialectStatement(code)) FSQLType = stDialectStatement;
  }
}

bool TLxCommand::IsValidBatchSQL() {
  if (FSQLType == stUnknown) ParseSQLType();
  // A range test on the enum: the types from stInsert to stUpdateReturning must stay adjacent, and
  // a type placed between them becomes allowed in batches.
  return FSQLType >= stInsert && FSQLType <= stUpdateReturning;
}

// ---- Batches ----------------------------------------------------------------

void TLxCommand::CreateBatchCommand() {
  if (FBatchCommand) return;
  LX_ASSERT(FConnection != nullptr, "TLxCommand.Connection is not set");
  FBatchCommand = FConnection->NewCommand();
  FBatchCommand->FParentCommand = this;
  FBatchCommand->SetConnection(FConnection);
  // Must be on before the first SetSQL, because the final text already has its "?" marks and a
  // second parse would make parameters of them.
  FBatchCommand->SetProp(prNoParamParsing, true);
  FBatchCommand->SetTrimFixedChar(FTrimFixedChar);
}

void TLxCommand::GetFinalSQL(int32_t, int32_t, std::string& text) { text = FFinalSQL; }

void TLxCommand::InternalExecuteBatch(int32_t iters, int32_t offset) {
  LX_ASSERT(FBatchCommand != nullptr, "TLxCommand.BatchCommand is not set");
  std::string text;
  GetFinalSQL(iters, offset, text);
  FBatchCommand->SetSQL(text);
  FBatchCommand->FBatchIters = iters;
  FBatchCommand->FBatchOffset = offset;
  FBatchCommand->FBatchRowsAffected = 0;
  FBatchCommand->Execute();
}

void TLxCommand::ExecuteBatch(int32_t iters, int32_t offset) {
  // All argument checks come before the inner command or the transaction is touched, so a refused
  // call changes neither.
  if (!IsValidBatchSQL()) throw Exception(SNotBatchSQL);
  if (iters < 0 || offset < 0) throw Exception(SInvalidBatchParams);
  // The sum is taken in 64 bits so that it can't overflow. With 100 rows and offset 90, 10
  // iterations pass and 11 are refused.
  if (FParams.Count() > 0 && static_cast<int64_t>(iters) + offset > FParams.GetItem(0)->GetArraySize())
    throw Exception(SInvalidBatchParams);
  CreateBatchCommand();
  TLxTransaction* transaction = FConnection->GetInternalTransaction();
  LX_ASSERT(transaction != nullptr, "TLxConnection.InternalTransaction is not set");
  // Remembers who started the transaction. One that was active on entry is neither committed nor
  // rolled back as a whole here; at most it goes back to the savepoint.
  const bool wasActive = transaction->GetActive();
  if (wasActive) transaction->Lock();
  {
    auto unlock = OnScopeExit([&] {
      if (wasActive) transaction->Unlock();
    });
    std::string savepointName;
    const int32_t passRows = GetBatchIters(iters);
    // When a pass takes fewer rows than the batch has, a transaction and a savepoint are asked for
    // even if the hooks don't require them, so that a failure can be undone as one unit.
    const bool split = passRows != iters;
    const bool ownTransaction = NeedBatchTransaction() || split;
    const bool ownSavepoint = NeedBatchSavepoint() || split;
    if (ownTransaction && !wasActive) transaction->StartTransaction();
    // Only a transaction that was already active needs a savepoint; one started here can be rolled
    // back whole. The serial keeps the names of different commands apart: serial 26 gives
    // "SAVEPOINT_BU_0000001A".
    if (ownSavepoint && transaction->GetActive() && wasActive) {
      savepointName = "SAVEPOINT_BU_" + Hex8(FSerial);
      transaction->Savepoint(savepointName);
    }
    try {
      InternalExecuteBatch(iters, offset);
      // Tests the current state, so a transaction that became active during the execution is
      // committed too.
      if (transaction->GetActive() && !wasActive) transaction->Commit();
    } catch (...) {
      if ((ownTransaction || ownSavepoint) && transaction->GetActive()) {
        try {
          if (!savepointName.empty())
            transaction->RollbackToSavepoint(savepointName);
          else if (!wasActive)
            transaction->Rollback();
        } catch (...) {
          // The batch's own error is the one the caller sees.
        }
      }
      if (OnBatchDone) OnBatchDone(false);
      throw;
    }
  }
  if (OnBatchDone) OnBatchDone(true);
}

// ---- Property codes ---------------------------------------------------------

bool TLxCommand::SetProp(int32_t prop, const Variant& value) {
  switch (prop) {
    case prAutoCommit: FAutoCommit = value.AsBoolean(); break;
    case prRebuildParams: {
      bool v = value.AsBoolean();
      // Only switching on with a text present parses again and replaces the parameters; switching
      // off leaves them in place.
      if (v != FRebuildParams) {
        FRebuildParams = v;
        if (v && !FSQL.empty()) ParseSQL(FSQL, &FParams, FFinalSQL);
      }
      break;
    }
    case prNoParamParsing: FNoParamParsing = value.AsBoolean(); break;
    case prQuoteNames: FQuoteNames = value.AsBoolean(); break;
    case prNumericAsBCD: FNumericAsBCD = value.AsBoolean(); break;
    case prNumericAsFMTBCD: FNumericAsFMTBCD = value.AsBoolean(); break;
    case prCode29:
    case prCode31:
    case prBatchRowsAffected:
    case prCode89:
    case prCode92: break;  // accepted, nothing stored
    case prBatchIters: FBatchIters = value.AsInteger(); break;
    case prBatchOffset: FBatchOffset = value.AsInteger(); break;
    default: LX_UNKNOWN_PROP(prop);
  }
  return true;
}

// The readable codes differ from those SetProp takes: prAutoCommit, prBatchIters and prBatchOffset
// reach the default branch here, while prIsReturning can be read but not set.
bool TLxCommand::GetProp(int32_t prop, Variant& value) const {
  switch (prop) {
    case prRebuildParams: value = FRebuildParams; break;
    case prNoParamParsing: value = FNoParamParsing; break;
    case prQuoteNames: value = FQuoteNames; break;
    case prCode29: value = true; break;
    case prIsReturning:
    case prCode40:
    case prCode92: value = false; break;
    case prBatchRowsAffected: value = FBatchRowsAffected; break;
    case prCode89: value = int32_t{0}; break;
    default: LX_UNKNOWN_PROP(prop);
  }
  return true;
}
