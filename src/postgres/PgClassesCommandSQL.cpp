// The text side of the PostgreSQL command: markers to numbered
// placeholders, statement types, procedure calls from the catalog and the
// multi-row statements of array batches.
#include <algorithm>
#include <charconv>
#include <unordered_map>

#include "core/LxFunctions.h"
#include "pgvalues/PgDataTypes.h"
#include "postgres/PgClasses.h"
#include "postgres/PgError.h"

namespace {

// Turns statement text with ":name" and "?" markers into the "$n" form the server takes,
// classifies it, and builds procedure calls and batch texts from it. SetSQL runs ParseSQL, which
// leaves the final text, the placeholder positions and the bounds of the first VALUES tuple in
// members. BuildParamText and BuildBatchSQL cut the final text at those positions, so text and
// positions must come from the same pass. CreateProcCall fills the same members from the catalog
// or from the parameters already present. InternalExecuteBatch sends an array batch in chunks
// through a second command object.
bool IsKeywordCode(int32_t code) { return code >= 100; }

// An operand ends here: a '?' after it is an operator (jsonb), not a marker.
bool EndsOperand(int32_t code) {
  return code == lexIdent || code == lexNumber || code == lexString || code == lexRightParen ||
         code == lexRightBracket;
}

// Strips the outer quotes and halves the doubled ones inside: "a""b" in quotes becomes a"b. A name
// without both outer quotes comes back unchanged, its case included.
std::string UnquoteName(const std::string& name) {
  if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
    std::string r;
    for (size_t i = 1; i + 1 < name.size(); ++i) {
      r += name[i];
      // The bound i + 2 keeps the closing quote from being taken as the second half of a pair.
      if (name[i] == '"' && i + 2 < name.size() && name[i + 1] == '"') ++i;
    }
    return r;
  }
  return name;
}

// Chooses a data type for a parameter that has none set, from the value it holds. A variant type
// not listed, such as null, falls to dtString.
uint16_t DataTypeOfVariant(const Variant& v) {
  switch (v.VType() & varTypeMask) {
    case varBoolean: return dtBoolean;
    case varSmallint: case varInteger: case varShortInt: case varByte: case varWord: return dtInt32;
    case varLongWord: case varInt64: case varUInt64: return dtInt64;
    case varSingle: case varDouble: case varCurrency: return dtFloat;
    case varDate: return dtDateTime;
    case varOleStr: case varUString: return dtWideString;
    default: return dtString;
  }
}

// Raises ASCII letters only, so the bytes of multi-byte characters stay as they are.
std::string UpperText(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

}  // namespace

// A string literal that reads the same whatever standard_conforming_strings
// says: the escape form, with backslashes and apostrophes doubled.
std::string PgSafeLiteral(const std::string& value) {
  if (value.find('\0') != std::string::npos) throw Exception("A name holds a zero character");
  std::string r = "E'";
  for (char ch : value) {
    // For example a'b\c becomes E'a''b\\c'.
    if (ch == '\\' || ch == '\'') r += ch;
    r += ch;
  }
  r += '\'';
  return r;
}

// ---- markers -------------------------------------------------------------------------

void TPgSQLCommand::SetSQL(const std::string& value) {
  // The protocol carries the text zero-terminated: a NUL, in a literal or
  // not, would cut it short (or make a message the server cannot read).
  if (value.find('\0') != std::string::npos) throw ELxUsageError(SPgSQLWithNul);
  // Both lists hold pointers to the parameters of an earlier described routine, so they are
  // emptied before parsing can rebuild FParams.
  FProcTypes.clear();
  FVariadicParams.clear();
  TLxCommand::SetSQL(value);
  ParseSQLTypeOf(FNoParamParsing ? value : FSQL);
  // The markers' RETURNING and ON CONFLICT forms are found by ParseSQL.
  if (!FNoParamParsing) {
    std::string final;
    ParseSQL(value, &FParams, final);
    FFinalSQL = final;
  }
}

void TPgSQLCommand::ParseSQL(const std::string& sql, TParamDescs* params, std::string& finalSQL,
                             const std::string&) {
  LX_ASSERT(params != nullptr, "ParseSQL without parameters");
  FParamsInfo.Clear();
  // Without FRebuildParams the existing parameters stay, and markers are only matched to them, by
  // name or by position.
  if (FRebuildParams) params->Clear();
  // The base type must be known before the loop, which only refines it: an insert becomes an
  // insert with RETURNING, and so on.
  ParseSQLTypeOf(sql);
  // Positions in the text are kept as int32_t, which is why its length is bounded.
  if (sql.size() > static_cast<size_t>(INT32_MAX / 2)) throw Exception("SQL text is too long");
  int32_t paramNo = 1;
  bool conflict = false;
  bool afterValues = false;
  bool groupDone = false;
  int32_t depth = 0;
  // The open brackets, innermost last: true for a subscript or slice
  // (a[1:2], where ":" is no marker), false for the brackets of an array
  // constructor (ARRAY[:a, :b], ARRAY[[:a]]), whose elements may be markers.
  std::vector<bool> brackets;
  FGroupStart = FGroupEnd = 0;
  std::string out;
  out.reserve(sql.size() + sql.size() / 2);
  size_t copied = 0;
  // Source text is copied lazily: out holds the rewritten form of everything before "copied", and
  // a position at or behind it adds nothing.
  auto flushTo = [&](size_t pos) {
    if (pos > copied) {
      out.append(sql, copied, pos - copied);
      copied = pos;
    }
  };
  std::unique_ptr<TSQLParser> parser = PgParserClass(sql);
  // Blanks and comments are delivered as lexemes, so prevCode shows the true neighbour while
  // prevSignificant looks past them.
  parser->SetOmitBlank(false);
  parser->SetOmitComment(false);
  parser->SetQuotedString(true);
  parser->SetDecimalSeparator('.');
  int32_t prevCode = lexBlank;         // the lexeme right before
  int32_t prevSignificant = lexBlank;  // the last one that is no blank or comment
  size_t prevSignificantStart = 0, prevSignificantEnd = 0;
  size_t backslashStart = std::string::npos, backslashEnd = 0;

  // The parameters by name (upper case, as FindParamIndex compares; the
  // first of a name), made on the first marker and kept up as markers add
  // parameters: thousands of named markers cost linear time.
  std::unordered_map<std::string, int32_t> byName;
  bool byNameMade = false;
  auto nameKey = [](const std::string& name) {
    std::string key = name;
    for (char& c : key)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return key;
  };
  auto findParam = [&](const std::string& name) {
    if (!byNameMade) {
      byName.reserve(static_cast<size_t>(params->Count()));
      for (int32_t i = 0; i < params->Count(); ++i)
        if (TParamDesc* p = params->GetItem(i)) byName.try_emplace(nameKey(p->GetName()), i);
      byNameMade = true;
    }
    auto it = byName.find(nameKey(name));
    return it == byName.end() ? -1 : it->second;
  };

  auto writeMarker = [&](const std::string& rawName, size_t markerStart, size_t markerEnd) {
    std::string name = UnquoteName(rawName);
    int32_t index = -1;
    // With unique names a repeated marker reuses its number: ":a, :b, :a" becomes "$1, $2, $1".
    // Without them each marker gets a parameter of its own when the list is being rebuilt.
    if (FUniqueParamNames) index = findParam(name);
    if (index == -1 && FRebuildParams) {
      TParamDesc* p;
      if (params == &FParams) {
        p = AddParam();
      } else {
        // The descriptor leaves its unique_ptr here and is handed to the list of the caller.
        p = NewParamDesc().release();
        params->AddObject(p);
      }
      p->SetName(name);
      index = params->Count() - 1;
      if (byNameMade) byName.try_emplace(nameKey(name), index);
    }
    // No parameter was found or added, so the marker takes its number from its place among the
    // placeholders recorded so far.
    if (index == -1) index = FParamsInfo.Count();
    flushTo(markerStart);
    // Positions are 1-based and refer to the final text, with the end just behind the placeholder.
    // "SELECT :a, :b" gives "SELECT $1, $2" with 8..10 and 12..14.
    const int32_t start = static_cast<int32_t>(out.size()) + 1;
    out += "$" + std::to_string(index + 1);
    // Moving past the marker without copying is what drops its source text.
    copied = markerEnd;
    // The index can lie beyond the list when parameters are not rebuilt; the placeholder is then
    // recorded with a null parameter, which ParamLiteral writes as null.
    TParamDesc* param = index < params->Count() ? params->GetItem(index) : nullptr;
    AddParamInfo(name, start, param, static_cast<int32_t>(out.size()) + 1);
  };

  for (;;) {
    int32_t code = parser->GetNextCode();
    if (code == lexEndOfText) break;
    // The parser counts from 1, the string from 0.
    const size_t start0 = static_cast<size_t>(parser->GetLexemStart() - 1);
    const size_t end0 = start0 + static_cast<size_t>(parser->GetLexemLength());
    const char first = start0 < sql.size() ? sql[start0] : '\0';
    // For these three characters the source text decides the code, whatever the parser called
    // them, because the branches below depend on it.
    if (first == '\\' && end0 == start0 + 1) code = lexBackslash;
    if (first == '[' && end0 == start0 + 1) code = lexLeftBracket;
    if (first == ']' && end0 == start0 + 1) code = lexRightBracket;
    // The backslash must touch the question mark; with a blank between them it is no escape.
    const bool afterBackslash = prevCode == lexBackslash && backslashEnd == start0;
    if (code == lexQuestion) {
      const char next = end0 < sql.size() ? sql[end0] : '\0';
      if (afterBackslash) {
        // "\?" sends a question mark: the backslash goes.
        flushTo(backslashStart);
        // The question mark itself is still uncopied source, so it reaches out with the next
        // flush.
        copied = backslashEnd;
      } else if (next == '|' || next == '&' || EndsOperand(prevSignificant)) {
        // jsonb's ?, ?| and ?&.
      } else {
        // Question marks are named by their own counter: "a = ? AND b = ?" creates p1 and p2.
        // Named markers in between do not advance it.
        writeMarker("p" + std::to_string(paramNo++), start0, end0);
      }
    } else if (code == lexColon) {
      const char next = end0 < sql.size() ? sql[end0] : '\0';
      if (next == ':') {
        // A cast: both colons stay.
        parser->GetNextCode();
        // Recorded as a symbol and not as a colon, so a third colon right behind the cast can
        // still start a marker.
        code = lexSymbol;
      } else if ((brackets.empty() || !brackets.back()) && next != '=' && prevCode != lexColon) {
        // The name must touch the colon, and a keyword is accepted as a name too. Reading ahead is
        // the only way to know.
        const int32_t nameCode = parser->GetNextCode();
        const size_t nameStart = static_cast<size_t>(parser->GetLexemStart() - 1);
        if ((nameCode == lexIdent || IsKeywordCode(nameCode)) && nameStart == end0) {
          const size_t nameEnd = nameStart + static_cast<size_t>(parser->GetLexemLength());
          writeMarker(sql.substr(nameStart, nameEnd - nameStart), start0, nameEnd);
          // The marker counts as an operand from here on: in ":a ? 'k'" the question mark stays an
          // operator, and in ":a[1:2]" the bracket opens a subscript.
          code = lexIdent;
        } else if (nameCode != lexEndOfText) {
          // The lexeme was no marker name, so it goes back for the loop to handle in its own
          // right, for instance as a bracket or a parenthesis.
          parser->Back();
        }
      }
    } else if (code == lexBackslash) {
      backslashStart = start0;
      backslashEnd = end0;
    } else if (code == lexCONFLICT) {
      conflict = true;
      // CONFLICT comes before RETURNING in a statement, so an insert with both passes through
      // stInsertOnConflict and the RETURNING branch then finishes the type.
      if (FSQLType == stInsert) FSQLType = stInsertOnConflict;
    } else if (code == lexRETURNING) {
      if (FSQLType == stInsert) FSQLType = stInsertReturning;
      else if (FSQLType == stUpdate) FSQLType = stUpdateReturning;
      else if (FSQLType == stDelete) FSQLType = stDeleteReturning;
      else if (FSQLType == stInsertOnConflict) FSQLType = stInsertOnConflictReturning;
    } else if (code == lexVALUES && depth == 0) {
      afterValues = true;
    } else if (code == lexLeftParen) {
      // The offset is in the final text although the tail is not flushed yet: out.size() plus the
      // pending source length. "INSERT INTO t VALUES (:a, :b)" gives 22, just behind the opening
      // parenthesis, and 29 for FGroupEnd, just behind the closing one.
      if (depth == 0 && afterValues && !groupDone && !conflict)
        FGroupStart = static_cast<int32_t>(out.size() + (end0 - copied));
      ++depth;
    } else if (code == lexRightParen) {
      if (depth > 0) --depth;
      // Only the parenthesis that returns to depth 0 closes the tuple; in "VALUES (f(:a), 1)" the
      // one behind :a leaves the depth at 1.
      if (depth == 0 && afterValues && !groupDone && FGroupStart > 0 && !conflict) {
        FGroupEnd = static_cast<int32_t>(out.size() + (end0 - copied));
        // The first tuple after VALUES anchors the rows of a batch.
        groupDone = true;
      }
    } else if (code == lexLeftBracket) {
      // A bracket right after an operand subscripts it, unless the operand
      // is the word ARRAY, which opens a constructor.
      const bool afterArray = prevSignificant == lexIdent &&
                              SameTextAscii(sql.substr(prevSignificantStart, prevSignificantEnd - prevSignificantStart),
                                            std::string("ARRAY"));
      brackets.push_back(EndsOperand(prevSignificant) && !afterArray);
    } else if (code == lexRightBracket) {
      // A closing bracket without an opening one is ignored.
      if (!brackets.empty()) brackets.pop_back();
    }
    if (code != lexBlank && code != lexComment) {
      prevSignificant = code;
      prevSignificantStart = start0;
      prevSignificantEnd = end0;
    }
    prevCode = code;
  }
  flushTo(sql.size());
  finalSQL = out;
}

// Settles EXECUTE, WITH and SHOW here and leaves other statements to the base class. The result
// goes to FSQLType, which is stOther until something better is found.
void TPgSQLCommand::ParseSQLTypeOf(const std::string& sql) {
  FSQLType = stOther;
  std::unique_ptr<TSQLParser> parser = PgParserClass(sql);
  parser->SetOmitBlank(true);
  parser->SetOmitComment(true);
  parser->SetQuotedString(true);
  parser->SetDecimalSeparator('.');
  int32_t code = parser->GetNextCode();
  if (code == lexEXECUTE) {
    FSQLType = stExecute;
    return;
  }
  if (code == lexWITH) {
    // Stands as the answer for a WITH whose main statement is not reached.
    FSQLType = stSelect;
    for (;;) {
      code = parser->ToLexem(lexAS);
      if (code != lexAS) return;
      code = parser->GetNextCode();
      if (code != lexLeftParen) continue;
      // Skips the body of the common table expression by counting parentheses, so an AS or a comma
      // inside it is not seen by the outer loop.
      int32_t depth = 1;
      while (depth > 0) {
        code = parser->GetNextCode();
        if (code == lexEndOfText) return;
        if (code == lexLeftParen) ++depth;
        if (code == lexRightParen) --depth;
      }
      code = parser->GetNextCode();
      // A comma means another expression follows; anything else begins the main statement. "WITH x
      // AS (SELECT 1), y AS (SELECT 2) DELETE FROM t" goes round twice and stops at DELETE.
      if (code != lexComma) break;
    }
    if (code == lexEndOfText) return;
    const size_t at = static_cast<size_t>(parser->GetLexemStart() - 1);
    // The main statement alone decides the type, so a WITH in front of a DELETE is not treated as
    // a query.
    TLxCommand::ParseSQLTypeOf(sql.substr(at));
    if (FSQLType == stOther) FSQLType = stSelect;
    return;
  }
  if (code == lexSHOW) {
    // SHOW answers with rows, so it is classed with the queries.
    FSQLType = stSelect;
    code = parser->GetNextCode();
    if (code == lexIdent) {
      if (parser->GetNextCode() == lexEndOfText) return;
      parser->Back();
    }
    return;
  }
  TLxCommand::ParseSQLTypeOf(sql);
}

bool TPgSQLCommand::IsValidBatchSQL() {
  if (FSQLType == stUnknown) ParseSQLType();
  // The range test relies on the order of the statement type values: what lies between stInsert
  // and stUpdateReturning is accepted.
  const bool ok = (FSQLType >= stInsert && FSQLType <= stUpdateReturning) || FSQLType == stCall ||
                  FSQLType == stSelectNoFrom || FSQLType == stDeleteReturning || FSQLType == stInsertOnConflict ||
                  FSQLType == stInsertOnConflictReturning;
  if (!ok) return false;
  // The server version is consulted only on an open connection; below 9.5 a text with ON CONFLICT
  // is refused for batches.
  if (FPgConnection && FPgConnection->GetConnected() && !FPgConnection->VersionIsEqualOrHigher(9, 5) &&
      UpperText(FFinalSQL).find("ON CONFLICT") != std::string::npos)
    return false;
  return true;
}

// Returns how many rows one statement of the batch carries. The protocol counts parameters in 16
// bits, so rows times placeholders must stay within 65535.
int32_t TPgSQLCommand::GetBatchIters(int32_t iters) {
  const int32_t infos = FParamsInfo.Count();
  // An INSERT without a VALUES tuple (INSERT ... SELECT) has no multi-row
  // form, and its rows repeated would be several statements, which cannot
  // be prepared: each pass runs one row on the prepared one-row statement.
  const bool insert = FSQLType == stInsert || FSQLType == stInsertReturning || FSQLType == stInsertOnConflictReturning;
  if (insert && !(infos > 0 && FGroupStart > 0 && FGroupEnd > FGroupStart)) return 1;
  // With 10 placeholders the limit is 6553: 5000 rows go in one statement, while 20000 rows are
  // cut into chunks.
  const int32_t limit = infos > 0 ? 65535 / infos : 65535;
  if (iters < limit) return iters;
  if (limit > 1 && limit < iters) {
    const int32_t f = GetSmallFactorDivisor(iters, limit);
    // The suggested chunk size is taken only if it is at least a fifth of the limit (1310 for a
    // limit of 6553); smaller chunks would mean many more round trips.
    if (f > 1 && f >= limit / 5) return f;
  }
  // More than 65535 placeholders make the limit 0, and a chunk of zero rows would keep the loop in
  // InternalExecuteBatch from advancing.
  return std::max(limit, 1);
}

// ---- values in the text --------------------------------------------------------------

std::string TPgSQLCommand::ParamLiteral(TParamDesc* p, int32_t row) {
  // A placeholder without a parameter, a null item and a cursor parameter are all written as null.
  if (!p || p->GetItemNull(row) || p->GetDataType() == dtCursor) return "null";
  Variant v;
  if (TSharedObject* obj = p->GetItemObject(row))
    SharedObjectToVariant(obj, v);
  else
    p->GetItemValue(row, v);
  uint16_t dt = p->GetDataType();
  uint16_t sub = p->GetSubDataType();
  // Without a declared type the value itself decides, and the subtype follows it.
  if (dt == 0) {
    dt = DataTypeOfVariant(v);
    sub = dt;
  }
  // The literal depends on the settings of the connection in use, so FUsedConnection must be set
  // by now.
  TPgConvertSettings s = PgConvertSettingsOf(*FUsedConnection);
  std::string literal = TPgTextConverter::ValueToSQLLiteral(v, dt, sub, s);
  // The statement's text would end there (and the server's texts hold no
  // NUL at all).
  if (literal.find('\0') != std::string::npos) throw ELxDataError(Format(SPgParamWithNul, p->GetName()));
  return literal;
}

// Puts the values of row 0 into the final text in place of the placeholders. The text between them
// is copied unchanged, and without placeholders the final text is returned as it is.
std::string TPgSQLCommand::BuildParamText() {
  if (FParamsInfo.Count() == 0) return FFinalSQL;
  std::string r;
  r.reserve(FFinalSQL.size() + 16 * static_cast<size_t>(FParamsInfo.Count()));
  size_t copied = 0;
  for (int32_t i = 0; i < FParamsInfo.Count(); ++i) {
    TMvParamInfo* info = FParamsInfo.GetItem(i);
    const size_t start = static_cast<size_t>(info->StartPosition - 1);
    const size_t end = static_cast<size_t>(info->EndPosition - 1);
    // Holds because placeholders are recorded from left to right as the text is written; a list in
    // another order would copy pieces twice or lose them.
    LX_ASSERT(start >= copied && end <= FFinalSQL.size(), "Parameter positions out of order");
    r.append(FFinalSQL, copied, start - copied);
    r += ParamLiteral(InfoParam(i), 0);
    copied = end;
  }
  r.append(FFinalSQL, copied, std::string::npos);
  return r;
}

// ---- batches ---------------------------------------------------------------------------

std::string TPgSQLCommand::BuildBatchSQL(bool inlineValues, int32_t rows, int32_t firstRow) {
  std::string text = FFinalSQL;
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.pop_back();
  size_t lead = 0;
  while (lead < text.size() && static_cast<unsigned char>(text[lead]) <= ' ') ++lead;
  // Recorded positions refer to FFinalSQL, but the text loses its leading blanks here, so each
  // position is lowered by shift. With two leading blanks, position 12 becomes offset 9.
  const size_t shift = lead;
  text = text.substr(lead);
  const int32_t infos = FParamsInfo.Count();
  std::string r;
  // The estimate is capped at 64 MiB, so a large batch does not reserve a huge block up front; the
  // string still grows as needed.
  r.reserve(std::min<size_t>(text.size() * static_cast<size_t>(rows), 64u << 20));
  int32_t paramNo = 1;
  const bool endsWithSemicolon = !text.empty() && text.back() == ';';
  // Text from..to with the placeholders of one row.
  auto writeRow = [&](size_t from, size_t to, int32_t row) {
    size_t copied = from;
    for (int32_t i = 0; i < infos; ++i) {
      TMvParamInfo* info = FParamsInfo.GetItem(i);
      const size_t s = static_cast<size_t>(info->StartPosition - 1) - shift;
      const size_t e = static_cast<size_t>(info->EndPosition - 1) - shift;
      // Placeholders outside the requested range are passed over, which lets the same routine
      // write one tuple or the whole statement.
      if (s < from || e > to) continue;
      r.append(text, copied, s - copied);
      if (inlineValues)
        r += ParamLiteral(InfoParam(i), firstRow + row);
      else {
        char number[16];
        number[0] = '$';
        // The counter runs on across rows: with two placeholders the second row gets $3 and $4. A
        // number used twice in the one-row text becomes two numbers here.
        const auto end = std::to_chars(number + 1, number + sizeof number, paramNo++).ptr;
        r.append(number, static_cast<size_t>(end - number));
      }
      copied = e;
    }
    r.append(text, copied, to - copied);
  };
  switch (FSQLType) {
    case stInsert:
    case stInsertReturning:
    case stInsertOnConflictReturning:
    case stInsertOnConflict:
      if (infos > 0 && FGroupStart > 0 && FGroupEnd > FGroupStart) {
        const size_t gs = static_cast<size_t>(FGroupStart) - shift;  // just behind "("
        const size_t ge = static_cast<size_t>(FGroupEnd) - shift;    // just behind ")"
        // The text before the opening parenthesis is written once. Three rows of "INSERT INTO t
        // VALUES ($1, $2)" give "INSERT INTO t VALUES ($1, $2),($3, $4),($5, $6)".
        r.append(text, 0, gs - 1);
        // Servers before 8.2 know no multi-row VALUES, so the head is repeated there for each row,
        // separated by semicolons. InternalExecuteBatch makes the same version test for its
        // prepare mode, and the two must agree.
        const bool multiRow = !FPgConnection || FPgConnection->VersionIsEqualOrHigher(8, 2);
        for (int32_t row = 0; row < rows; ++row) {
          if (row > 0) {
            if (multiRow) {
              r += ',';
            } else {
              r += ';';
              r.append(text, 0, gs - 1);
            }
          }
          writeRow(gs - 1, ge, row);
        }
        // What follows the first tuple, such as a RETURNING clause, is added once behind the last
        // row.
        r.append(text, ge, std::string::npos);
        return r;
      }
      break;
    default:
      break;
  }
  switch (FSQLType) {
    case 0: case 1: case 2: case 3: case 9: case 10: case 11: case 14: case 17:
      // These types have no batch text, and an empty string says so. An INSERT without a usable
      // tuple also arrives at this switch.
      return std::string();
    default:
      break;
  }
  // The whole statement is repeated: two rows of "UPDATE t SET a = $1" give "UPDATE t SET a =
  // $1;UPDATE t SET a = $2;".
  for (int32_t row = 0; row < rows; ++row) {
    writeRow(0, text.size(), row);
    if (!endsWithSemicolon) r += ';';
  }
  return r;
}

// Runs iters rows from offset on in chunks. With 20 rows and a chunk size of 8 the passes take 8,
// 8 and 4 rows, and the last one needs a text of its own.
void TPgSQLCommand::InternalExecuteBatch(int32_t iters, int32_t offset) {
  CreateBatchCommand();
  auto* batch = static_cast<TPgSQLCommand*>(FBatchCommand.get());
  batch->FSQLType = FSQLType;
  batch->FParamTypesInParse = FParamTypesInParse;
  const bool multiRowInsert = FSQLType == stInsert || FSQLType == stInsertReturning ||
                              FSQLType == stInsertOnConflictReturning;
  batch->FPrepareMode = (multiRowInsert && (!FPgConnection || FPgConnection->VersionIsEqualOrHigher(8, 2))) ? 1 : 0;
  // Preparation switched off on this command also holds for the batch command.
  if (FPrepareMode == 0) batch->FPrepareMode = 0;
  FRowsAffected = 0;
  FBatchRowsAffected = 0;
  int32_t rows = GetBatchIters(iters);
  const bool usePrepared = !batch->UseUnprepared();
  int32_t done = 0;
  while (done < iters) {
    rows = std::min(rows, iters - done);
    // An unprepared text contains the values and is built anew on each pass. A prepared one
    // contains only placeholders and is kept while the statement and the row count stay the same.
    if (!usePrepared || !batch->GetPrepared() || batch->FSQL != FSQL || batch->FBatchRows != rows) {
      // The old statement is released before its text is replaced, because it belongs to that
      // text.
      if (batch->GetPrepared()) batch->Unprepare();
      batch->FFinalSQL = BuildBatchSQL(!usePrepared, rows, offset + done);
      batch->FSQL = FSQL;
      batch->FBatchRows = rows;
      batch->FParamsInfo.Clear();
    }
    if (usePrepared && !batch->GetPrepared()) batch->Prepare();
    // The batch command executes one statement; its rows come from FBatchOffset on, not from
    // repeated execution.
    batch->FBatchIters = 1;
    batch->FBatchOffset = offset + done;
    batch->FFetchMode = FFetchMode;
    batch->Execute();
    FRowsAffected += batch->FRowsAffected;
    FBatchRowsAffected += rows;
    // The OID of the last chunk is the one that remains.
    FLastOID = batch->FLastOID;
    done += rows;
  }
  SetCursorState(csExecuted);
  // If this command is not prepared itself, the statement was prepared for this run only and is
  // released again.
  if (usePrepared && !GetPrepared() && batch->GetPrepared()) batch->Unprepare();
}

// ---- procedure calls ------------------------------------------------------------------

namespace {

// The first part delivered is the routine and the second its schema. A missing schema stays empty,
// which callers read as "not given".
void SplitProcName(const std::string& name, std::string& schema, std::string& proc) {
  std::vector<std::string> parts;
  PgSQLInfo().SplitObjectName(name, parts);
  proc = parts.size() > 0 ? PgSQLInfo().NormalizeName(parts[0], false, true) : std::string();
  schema = parts.size() > 1 ? PgSQLInfo().NormalizeName(parts[1], false, true) : std::string();
}

std::string QuoteIdent(const std::string& name) {
  std::string r;
  PgSQLInfo().QuoteIfNeed(name, r);
  return r;
}

// The items of an array text {a,b,"c d"}.
std::vector<std::string> ArrayItems(const std::string& text) {
  // For example {a,"b,c","d\"e"} yields a, then b,c and then d"e, while {} yields no items at all.
  std::vector<std::string> items;
  std::string s = text;
  if (s.size() >= 2 && s.front() == '{' && s.back() == '}') s = s.substr(1, s.size() - 2);
  if (s.empty()) return items;
  std::string cur;
  bool quoted = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char ch = s[i];
    if (quoted) {
      if (ch == '\\' && i + 1 < s.size()) {
        cur += s[++i];
      } else if (ch == '"') {
        quoted = false;
      } else {
        cur += ch;
      }
    } else if (ch == '"') {
      quoted = true;
    } else if (ch == ',') {
      items.push_back(cur);
      cur.clear();
    } else {
      cur += ch;
    }
  }
  // The last item has no comma behind it. An empty quoted item is kept as an empty string, so
  // names and modes stay lined up with the argument types.
  items.push_back(cur);
  return items;
}

// Raises EConvertError for text that does not start with digits or exceeds 32 bits.
uint32_t ToOID(const std::string& s) {
  uint32_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc()) throw EConvertError(Format("'%s' is not a valid integer value", s));
  return v;
}

}  // namespace

void TPgSQLCommand::ReadProcInfo(const std::string& schema, const std::string& name, int32_t overload,
                                 bool schemaGiven, TPgProcInfo& info) {
  CheckConnection();
  // Names go in as escape literals; the overloads come in the order of their
  // OIDs, and without a schema in the order of the search path.
  std::string sql =
      "SELECT p.prorettype, p.proretset, p.proargtypes, p.proallargtypes, p.proargmodes, p.proargnames, "
      "n.nspname, p.prokind, p.proname FROM pg_catalog.pg_proc p "
      "JOIN pg_catalog.pg_namespace n ON n.oid = p.pronamespace WHERE p.proname = " +
      PgSafeLiteral(name);
  // pg_temp names the session's own temporary schema, as in SQL.
  if (schemaGiven && schema == "pg_temp")
    sql += " AND n.oid = pg_catalog.pg_my_temp_schema() ORDER BY p.oid";
  else if (schemaGiven)
    sql += " AND n.nspname = " + PgSafeLiteral(schema) + " ORDER BY p.oid";
  else
    sql += " AND n.nspname = ANY (current_schemas(true)) ORDER BY array_position(current_schemas(true), n.nspname), p.oid";
  // Overloads count from 1: overload 3 skips two rows, and 0 or less means the first.
  sql += " OFFSET " + std::to_string(std::max(overload - 1, 0)) + " LIMIT 1";
  if (!FPgConnection->GetConnected()) throw Exception(SPgConnectionClosed);
  // On an internal record set of the connection, every column as text.
  std::vector<std::string> row;
  if (!FPgConnection->QueryRow(sql, row) || row.size() < 9) {
    std::string shown = schema;
    if (!schemaGiven) {
      // The schema is looked up only for the message; a failure here must not replace the error
      // about the missing routine.
      try {
        shown = FPgConnection->GetCachedSchema();
      } catch (const std::exception&) {
        shown.clear();
      }
    }
    // The caller named a routine that is not there: its own mistake.
    throw ELxUsageError(Format(SPgProcNotFound, shown, name));
  }
  auto value = [&row](size_t column) -> const std::string& { return row[column]; };
  info = TPgProcInfo();
  info.ReturnType = ToOID(value(0));
  info.ReturnsSet = value(1) == "t";
  const std::string all = value(3);
  // proallargtypes is filled only when there are arguments other than plain inputs. Otherwise
  // proargtypes is read, which separates its OIDs with blanks: "23 25" gives 23 and 25.
  if (!all.empty()) {
    for (const std::string& item : ArrayItems(all)) info.ArgTypes.push_back(ToOID(item));
  } else {
    const std::string args = value(2);
    size_t pos = 0;
    while (pos < args.size()) {
      size_t next = args.find(' ', pos);
      if (next == std::string::npos) next = args.size();
      if (next > pos) info.ArgTypes.push_back(ToOID(args.substr(pos, next - pos)));
      pos = next + 1;
    }
  }
  // An empty column leaves the list empty, and DescribeProc then takes each argument as an input.
  if (!value(4).empty()) info.ArgModes = ArrayItems(value(4));
  if (!value(5).empty()) info.ArgNames = ArrayItems(value(5));
  info.Schema = value(6);
  info.Kind = value(7).empty() ? 'f' : value(7)[0];
  info.Name = value(8);
}

// Errors of type EPgError reach the caller; any other Exception during the lookup is answered with
// false.
bool TPgSQLCommand::IsProcedure(const std::string& name, int32_t overload) {
  std::string schema, proc;
  SplitProcName(name, schema, proc);
  TPgProcInfo info;
  try {
    ReadProcInfo(schema, proc, overload, !schema.empty(), info);
  } catch (const EPgError&) {
    throw;
  } catch (const Exception&) {
    return false;
  }
  return info.Kind == 'p';
}

// Adds one parameter for a catalog argument. Directions are 1 for input, 2 for output, 3 for both
// and 4 for the function result; CreateProcCall selects by these numbers.
void TPgSQLCommand::AddProcParam(const std::string& name, char mode, uint32_t typeOID) {
  uint8_t direction;
  switch (mode) {
    case 'i': case 'v': direction = 1; break;  // variadic arguments are inputs
    case 'o': case 't': direction = 2; break;
    case 'b': direction = 3; break;
    case 'r': direction = 4; break;
    default: AssertFailed(Format("Unknown parameter mode %s", std::string(1, mode)), __FILE__, __LINE__);
  }
  TParamDesc* p = AddParam();
  p->SetName(name);
  p->SetParamType(direction);
  FProcTypes.emplace_back(p, typeOID);
  // Remembered by pointer, so CreateProcCall can put VARIADIC in front of it.
  if (mode == 'v') FVariadicParams.push_back(p);
  int32_t scale, length;
  // The catalog gives argument types without a modifier, hence -1.
  TPgSQLTypes::DecodeTypeModifier(typeOID, -1, scale, length);
  TPgDetectOptions o;
  o.DefaultStringLength = true;
  o.UseFMTBCD = FNumericAsFMTBCD;
  o.UseBCD = FNumericAsBCD;
  o.OIDAsInt = FOIDAsInt;
  o.NoExtStrings = true;
  o.AllowLongStrings = true;
  TPgDetectedType t;
  GetTypes().DetectDataType(typeOID, nullptr, o, length, scale, t);
  p->SetDataType(t.DataType);
  p->SetSubDataType(t.SubDataType);
}

void TPgSQLCommand::DescribeProc(const std::string& name, int32_t overload) {
  std::string schema, proc;
  SplitProcName(name, schema, proc);
  const bool schemaGiven = !schema.empty();
  TPgProcInfo info;
  // Read before anything is cleared, so a routine that is not found leaves the current parameters
  // in place.
  ReadProcInfo(schema, proc, overload, schemaGiven, info);
  FParams.Clear();
  FProcTypes.clear();
  FVariadicParams.clear();
  bool allIn = true;
  for (const std::string& m : info.ArgModes)
    if (m != "i" && m != "v") allIn = false;
  // The result comes first in the list, and only when no argument is an output; output arguments
  // carry the returned values themselves.
  if (!info.ReturnsSet && info.ReturnType != 2278 && allIn && info.Kind != 'p') AddProcParam("result", 'r', info.ReturnType);
  for (size_t i = 0; i < info.ArgTypes.size(); ++i) {
    std::string argName = i < info.ArgNames.size() ? UnquoteName(info.ArgNames[i]) : std::string();
    // The name is written behind a colon in the call text, where a blank would end it.
    for (char& ch : argName)
      if (ch == ' ') ch = '_';
    // An unnamed argument is called by its position, counted from 1 over all arguments.
    if (argName.empty()) argName = std::to_string(i + 1);
    // Names must differ to be found by name: a second "a" becomes "a_1", and an argument named
    // "result" gives way to the function result in the same manner.
    if (FParams.FindParam(argName)) {
      for (int32_t k = 1;; ++k) {
        std::string candidate = argName + "_" + std::to_string(k);
        if (!FParams.FindParam(candidate)) {
          argName = candidate;
          break;
        }
      }
    }
    char mode = i < info.ArgModes.size() && !info.ArgModes[i].empty() ? info.ArgModes[i][0] : 'i';
    // The outputs of a set-returning function come back as columns of its rows, so they get no
    // parameter, and an in-out argument keeps only its input side.
    if (info.ReturnsSet) {
      if (mode == 'b') mode = 'i';
      if (mode != 'i' && mode != 'v') continue;
    }
    AddProcParam(argName, mode, info.ArgTypes[i]);
  }
  FProcSchema = info.Schema;
  FProcName = info.Name;
  FProcIsProcedure = info.Kind == 'p';
}

// Builds the call twice in step: with ":name" markers for FSQL and sql, with "$n" for FFinalSQL. A
// function f in public with a result and inputs a and b gives "SELECT public.f(:a, :b)" and
// "SELECT public.f($1, $2)".
void TPgSQLCommand::CreateProcCall(const std::string& nameIn, bool needDescribe, std::string& sql) {
  int32_t overload = 1;
  std::string name = nameIn;
  const size_t colon = nameIn.find(':');
  if (colon != std::string::npos) {
    std::string tail = nameIn.substr(colon + 1);
    while (!tail.empty() && tail.front() == ' ') tail.erase(0, 1);
    while (!tail.empty() && tail.back() == ' ') tail.pop_back();
    int32_t v = 0;
    auto r = std::from_chars(tail.data(), tail.data() + tail.size(), v);
    // A number behind the colon chooses the overload: "f: 2" is the second f, and ":0" means the
    // first. If the tail is not entirely a number, the name is kept whole.
    if (r.ec == std::errc() && r.ptr == tail.data() + tail.size() && !tail.empty()) {
      name = nameIn.substr(0, colon);
      overload = v == 0 ? 1 : v;
    }
  }
  std::string callName;
  bool isProcedure;
  if (needDescribe) {
    DescribeProc(name, overload);
    // The routine found, by its schema and name.
    callName = QuoteIdent(FProcSchema) + "." + QuoteIdent(FProcName);
    isProcedure = FProcIsProcedure;
  } else {
    std::string schema, proc;
    SplitProcName(name, schema, proc);
    callName = schema.empty() ? QuoteIdent(proc) : QuoteIdent(schema) + "." + QuoteIdent(proc);
    // Without a description the catalog is asked only from version 11 on, the first with
    // procedures.
    isProcedure = FPgConnection && FPgConnection->VersionIsEqualOrHigher(11, 0) && IsProcedure(name, overload);
  }
  int32_t outCount = 0;
  // Directions above 1 return something. Counting stops at two, since only "exactly one" matters
  // for the prefix below.
  for (int32_t i = 0; i < FParams.Count() && outCount < 2; ++i)
    if (FParams.GetItem(i)->GetParamType() > 1) ++outCount;
  std::string prefix;
  uint8_t type;
  if (isProcedure && (!FPgConnection || FPgConnection->VersionIsEqualOrHigher(11, 0))) {
    prefix = "CALL ";
    type = stCall;
  } else {
    // One output is selected as a single value; with none or several the function stands in FROM,
    // so its columns come back separately.
    prefix = outCount == 1 ? "SELECT " : "SELECT * FROM ";
    type = stSelectNoFrom;
  }
  FParamsInfo.Clear();
  std::string text = prefix + callName + "(";
  std::string final = text;
  int32_t n = 0;
  for (int32_t i = 0; i < FParams.Count(); ++i) {
    TParamDesc* p = FParams.GetItem(i);
    const uint8_t t = p->GetParamType();
    // Pure outputs and the function result take no place in a SELECT, but in a CALL each parameter
    // does. Placeholders are numbered by n, not by the index in FParams.
    if (!(t < 2 || t == 3 || type == stCall)) continue;
    if (n > 0) {
      text += ", ";
      final += ", ";
    }
    ++n;
    // VARIADIC makes the server take the array as the whole argument list instead of as one
    // element of it.
    if (std::find(FVariadicParams.begin(), FVariadicParams.end(), p) != FVariadicParams.end()) {
      text += "VARIADIC ";
      final += "VARIADIC ";
    }
    text += ":" + p->GetName();
    const int32_t start = static_cast<int32_t>(final.size()) + 1;
    final += "$" + std::to_string(n);
    AddParamInfo(p->GetName(), start, p, static_cast<int32_t>(final.size()) + 1);
  }
  text += ")";
  final += ")";
  // A new statement, as SetSQL makes one: what the last one returned and
  // its batch window are forgotten.
  FCommandKind = 0;
  FBatchIters = 1;
  FBatchOffset = 0;
  // Assigned directly, since SetSQL would empty FProcTypes and FVariadicParams and parse the
  // markers again.
  FSQL = text;
  FFinalSQL = final;
  FSQLType = type;
  sql = text;
}
