// Filter expressions: the tree a text parses into (as S-expressions), the
// rows a filter leaves visible in a record store, the wildcard match and the
// errors of texts that do not parse.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "RecordSetTestData.h"
#include "core/MemData.h"
#include "platform/FormatSettings.h"

namespace {

TDateTime Date(const char* text) { return StrToDateTime(text); }

// Id, Name, Unit Price, Amount, Code, OrderDate, Active, Date.
std::unique_ptr<TTableData> Store() {
  // The rows differ where filters have edge cases. Amount is positive, null, zero and negative in
  // turn, row 4 has an empty Name that is not null but a null date and Boolean, row 3 has a quote
  // in its name, and the name in row 5 starts with a two-byte UTF-8 letter. Changing a value here
  // alters the expected ids throughout the file.
  std::vector<std::vector<Variant>> rows = {
      {Variant(1), Variant("Smith"), Variant(12.5), Variant(5.0), Variant("A1"), VarFromDateTime(Date("2020-01-01")),
       Variant(true), Variant(10)},
      {Variant(2), Variant("Anna"), Variant(8.0), VarNull(), Variant("B2"),
       VarFromDateTime(Date("2021-06-15 10:30:00")), Variant(false), Variant(20)},
      {Variant(3), Variant("O'Brien"), Variant(20.0), Variant(0.0), Variant("C3"), VarFromDateTime(Date("2020-12-31")),
       Variant(true), Variant(30)},
      {Variant(4), Variant(""), Variant(3.0), Variant(-2.0), Variant("A9"), VarNull(), VarNull(), VarNull()},
      {Variant(5), Variant("\xC3\x89mile"), Variant(15.0), Variant(7.0), Variant("E1"),
       VarFromDateTime(Date("2019-03-04")), Variant(true), Variant(50)},
  };
  auto data = std::make_unique<TTableData>(
      std::vector<TColumn>{{"Id", dtInt32},
                           {"Name", dtExtString, 30},
                           {"Unit Price", dtFloat},
                           {"Amount", dtFloat},
                           {"Code", dtString, 10},
                           {"OrderDate", dtDateTime},
                           {"Active", dtBoolean},
                           {"Date", dtInt32}},
      rows, 2);
  // The store is returned closed, so each test can choose whether the filter text is set before or
  // after Open.
  return data;
}

// SetToBegin leaves the position before the first row, so the first GetNextRecord is what reaches
// a row and has to run before the end is tested. The nullptr means no record buffer is filled; the
// id is taken from the current row's values, where Id is column 0.
std::vector<int32_t> VisibleIds(TTableData& data) {
  std::vector<int32_t> ids;
  data.SetToBegin();
  for (data.GetNextRecord(nullptr); !data.GetEOF(); data.GetNextRecord(nullptr))
    ids.push_back(data.CurrentValues()[0].AsInteger());
  return ids;
}

std::string Parsed(const std::string& text) {
  auto data = Store();
  // The store is opened first because a text set on a closed store is not parsed until Open, and
  // there would be no tree to print yet.
  data->Open();
  data->SetFilterText(text);
  return data->GetFilter()->ToSExpression();
}

TEST(FilterParse, TextsAndTheirTrees) {
  struct Case {
    const char* Text;
    const char* Tree;
  };
  // The tree is compared as exact text, so its spelling matters. A minus before a number becomes a
  // multiplication by -1, except inside an IN list, where it is part of the constant. Function
  // names print in capitals, field names as they were typed, and brackets appear only where a name
  // needs them, so [Date] prints as Date. Doubled quotes print as one, and a blank text gives no
  // tree at all.
  const Case cases[] = {
      // Precedence: OR < AND < NOT < comparisons < + - < * /.
      {"[Unit Price] > 10 AND UPPER(Name) LIKE 'A%'", "(AND (> [Unit Price] 10) (LIKE (UPPER Name) 'A%'))"},
      {"Id = 1 AND Id = 2 OR Id = 3", "(OR (AND (= Id 1) (= Id 2)) (= Id 3))"},
      {"Id = 1 OR Id = 2 AND Id = 3", "(OR (= Id 1) (AND (= Id 2) (= Id 3)))"},
      {"NOT Id = 1", "(NOT (= Id 1))"},
      {"NOT Id = 1 AND Id = 2", "(AND (NOT (= Id 1)) (= Id 2))"},
      {"NOT Id = 1 OR NOT NOT Id = 2", "(OR (NOT (= Id 1)) (NOT (NOT (= Id 2))))"},
      {"NOT Name LIKE 'A%'", "(NOT (LIKE Name 'A%'))"},
      {"Id * 2 + 1 > Amount / 3 - 1", "(> (+ (* Id 2) 1) (- (/ Amount 3) 1))"},
      {"Id - 1 - 2 = 0", "(= (- (- Id 1) 2) 0)"},
      {"(Id = 1 OR Id = 2) AND Id = 3", "(AND (OR (= Id 1) (= Id 2)) (= Id 3))"},
      {"Amount > -5", "(> Amount (* -1 5))"},
      {"Amount > +5", "(> Amount 5)"},
      {"-Amount < 1", "(< (* -1 Amount) 1)"},
      // BETWEEN becomes two comparisons.
      {"Id BETWEEN 1 AND 5 AND Amount = 2", "(AND (AND (>= Id 1) (<= Id 5)) (= Amount 2))"},
      {"Id NOT BETWEEN 1 AND 5", "(OR (< Id 1) (> Id 5))"},
      // IN lists: numbers, signs, floats and undoubled strings.
      {"Id IN (1, 2.5, -3, 'a')", "(IN Id (LIST 1 2.5 -3 'a'))"},
      {"Name IN ('O''Brien', \"x\")", "(IN Name (LIST 'O'Brien' 'x'))"},
      {"Id NOT IN (1)", "(NOT-IN Id (LIST 1))"},
      // LIKE, IS NULL.
      {"Name NOT LIKE 'A%'", "(NOT-LIKE Name 'A%')"},
      {"Amount IS NULL", "(= Amount NULL)"},
      {"Amount IS NOT NULL", "(<> Amount NULL)"},
      {"Amount = NULL", "(= Amount NULL)"},
      // Constants: strings in either quote, numbers, Booleans, dates as text.
      {"Name = 'O''Brien'", "(= Name 'O'Brien')"},
      {"Name = \"Smith\"", "(= Name 'Smith')"},
      {"Name = ''", "(= Name '')"},
      {"Amount = 1.5", "(= Amount 1.5)"},
      {"Id = 9000000000", "(= Id 9000000000)"},
      {"Active = TRUE OR Active = false", "(OR (= Active TRUE) (= Active FALSE))"},
      {"OrderDate = '2020-01-01'", "(= OrderDate '2020-01-01')"},
      // Functions on a field or a string.
      {"YEAR(OrderDate) = 2020", "(= (YEAR OrderDate) 2020)"},
      {"DATE(OrderDate) >= DATE('2020-02-01')", "(>= (DATE OrderDate) (DATE '2020-02-01'))"},
      {"TRIM(Name) = TRIMLEFT('  a ')", "(= (TRIM Name) (TRIMLEFT '  a '))"},
      {"lower(Code) <> 'a1'", "(<> (LOWER Code) 'a1')"},
      // Names in brackets keep blanks and may be keywords.
      {"[Unit Price] >= 10", "(>= [Unit Price] 10)"},
      {"[Date] = 10", "(= Date 10)"},
      {"[unit price]<>3", "(<> [unit price] 3)"},
      // Comments and blanks.
      {"Id > 2 /* not this */ // nor this", "(> Id 2)"},
      {" \t\r\n ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    // An exception is caught per case, so one text that fails to parse is reported with its trace
    // and the remaining ones still run.
    try {
      EXPECT_EQ(Parsed(c.Text), c.Tree);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

TEST(FilterParse, BadTextsRaiseTheirMessagesAndLeaveNoTree) {
  struct Case {
    const char* Text;
    const char* Message;
  };
  // The first three fail on a field lookup and so name the field: without brackets the name ends
  // at the blank, giving "Unit", while inside brackets both blanks count. The others break the
  // grammar: comparisons do not chain, text after a complete expression is refused, functions take
  // a field or a string but no number or nested call, and the bounds of BETWEEN must be constants.
  const Case cases[] = {
      {"Nope = 1", "Field Nope not found"},
      {"Unit Price >= 10", "Field Unit not found"},
      {"[Unit  Price] >= 10", "Field Unit  Price not found"},
      {"Id IN ()", "Illegal filter expression"},
      {"Id IN (1, Name)", "Illegal filter expression"},
      {"Id IN (1, 2", "Illegal filter expression"},
      {"Id IN 1", "Illegal filter expression"},
      {"Id NOT IN 1", "Illegal filter expression"},
      {"Id = 10 Id", "Illegal filter expression"},
      {"Id = 1 = 2", "Illegal filter expression"},
      {"UPPER(TRIM(Name)) = 'A'", "Illegal filter expression"},
      {"UPPER(1) = 'A'", "Illegal filter expression"},
      {"UPPER Name = 'A'", "Illegal filter expression"},
      {"Id IS 1", "Illegal filter expression"},
      {"Id IS NOT 1", "Illegal filter expression"},
      {"Id NOT 1", "Illegal filter expression"},
      {"(Id = 1", "Illegal filter expression"},
      {"Id BETWEEN 1 OR 2", "Illegal filter expression"},
      {"Id BETWEEN 1 AND Amount", "Illegal filter expression"},
      {"Id =", "Illegal filter expression"},
      {"Id = 1 AND", "Illegal filter expression"},
      {"Id = - 'a'", "Illegal filter expression"},
      {"Id = #1", "Illegal filter expression"},
      {"= 1", "Illegal filter expression"},
      {")", "Illegal filter expression"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    auto data = Store();
    data->Open();
    try {
      data->SetFilterText(c.Text);
      ADD_FAILURE() << "no exception, tree " << data->GetFilter()->ToSExpression();
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), c.Message);
    }
    // A failed parse must leave neither a partial tree nor an active filter, so all five rows
    // remain visible.
    EXPECT_FALSE(data->GetFilter()->GetHasExpression());
    EXPECT_FALSE(data->HasFilter());
    EXPECT_EQ(VisibleIds(*data).size(), 5u);
  }
}

TEST(FilterParse, DeepTextsAreRefusedNotOverflowingTheStack) {
  auto data = Store();
  data->Open();
  // Returns true only for the expected message; an accepted text and a different exception both
  // count as failures. A stack overflow would not come back as an exception but end the whole test
  // program.
  auto refused = [&](const std::string& text) {
    try {
      data->SetFilterText(text);
      return false;
    } catch (const Exception& e) {
      return std::string(e.what()) == "Illegal filter expression";
    }
  };
  const int deep = 200000;
  EXPECT_TRUE(refused(std::string(deep, '(') + "Id = 1" + std::string(deep, ')')));
  std::string nots;
  for (int i = 0; i < deep; ++i) nots += "NOT ";
  EXPECT_TRUE(refused(nots + "Id = 1"));
  EXPECT_TRUE(refused("Id = " + std::string(deep, '-') + "1"));
  // This sum has no nesting in its text, but subtraction and addition group to the left, so each
  // "+1" puts the tree one level deeper. The depth limit must therefore cover chains as well as
  // brackets, or walking the tree would exhaust the stack.
  std::string sum = "Id";
  for (int i = 0; i < deep; ++i) sum += "+1";
  EXPECT_TRUE(refused(sum + " > 0"));
  // Long but shallow enough: a chain of a thousand ORs still works.
  std::string ors = "Id = 0";
  // Only multiples of three stay positive, so the terms run -1, -2, 3, -4 and so on. Of the ids 1
  // to 5, only 3 is among them.
  for (int i = 1; i <= 1000; ++i) ors += " OR Id = " + std::to_string(i % 3 == 0 ? i : -i);
  data->SetFilterText(ors);
  data->ResetOrder();
  EXPECT_EQ(VisibleIds(*data), (std::vector<int32_t>{3}));
  // 900 levels of brackets are still accepted, which sets a lower bound for the limit that refuses
  // 200000.
  std::string nested = std::string(900, '(') + "Id = 2" + std::string(900, ')');
  data->SetFilterText(nested);
  data->ResetOrder();
  EXPECT_EQ(VisibleIds(*data), (std::vector<int32_t>{2}));
}

TEST(FilterParse, AFilterOnACalculatedFieldSaysSo) {
  std::vector<std::vector<Variant>> rows = {{Variant(1)}};
  TTableData data({{"Id", dtInt32}, {"Calc", dtInt32, 0, 0, false, fkCalculated}}, rows);
  data.Open();
  // Two texts are set on the same store to show that the flag belongs to the current text and is
  // worked out again each time. In the second, merely naming Calc in one branch is enough to set
  // it.
  data.SetFilterText("Id > 0");
  EXPECT_FALSE(data.GetFilter()->GetUsesCalcFields());
  data.SetFilterText("Id > 0 AND Calc IS NULL");
  EXPECT_TRUE(data.GetFilter()->GetUsesCalcFields());
}

// A null field alone becomes False; a calculated one and arithmetic keep null.
TEST(FilterEval, WhereANullStaysNull) {
  std::vector<std::vector<Variant>> rows = {{Variant(1), VarNull()}};
  TTableData data({{"Id", dtInt32}, {"Amount", dtInt32}, {"Calc", dtInt32, 0, 0, false, fkCalculated}}, rows);
  data.Open();
  // Moving to the first row gives the store a current item, whose record is copied below.
  data.SetToBegin();
  data.GetNextRecord(nullptr);
  ASSERT_NE(data.GetCurrentItem(), nullptr);
  // The record with its calculated area, as the store hands it to a filter.
  std::vector<uint8_t> buf(static_cast<size_t>(data.GetRecordSize() + data.GetCalcRecordSize()));
  // Only the stored record is copied, into the front of a buffer that also has room for the
  // calculated fields. That area has no stored source, so Calc is given its null explicitly
  // afterwards.
  std::memcpy(buf.data(), TBlockManager::GetRecordPtr(data.GetCurrentItem()),
              static_cast<size_t>(data.GetRecordSize()));
  data.SetNull(data.FieldByName("Calc"), buf.data(), true);
  // EvalNode has no parameter for a record, so it reads the one set here. Eval below is handed the
  // buffer directly.
  data.SetFilterRecBuf(buf.data());
  struct Case {
    const char* Text;
    bool Null;
  };
  // Amount alone gives False, but Amount + 1 is null because arithmetic passes the null on. A
  // comparison ends it: Calc > 1 is False and no longer null.
  for (const Case& c : {Case{"Calc", true}, Case{"Calc + 1", true}, Case{"Amount", false}, Case{"Amount + 1", true},
                        Case{"Calc > 1", false}}) {
    SCOPED_TRACE(c.Text);
    data.SetFilterText(c.Text);
    Variant result;
    bool calcRead = false;
    data.EvalNode(data.GetFilter()->GetRoot(), calcRead, result);
    EXPECT_EQ(VarIsNull(result), c.Null);
    // calcRead starts as false in each round and must become true exactly for the texts that
    // mention Calc, whatever the result is.
    EXPECT_EQ(calcRead, std::string(c.Text).find("Calc") != std::string::npos);
    // Whether the node's value is null or False, the filter as a whole rejects the record.
    EXPECT_FALSE(data.GetFilter()->Eval(buf.data()));
  }
}

TEST(FilterParse, AFilterSetBeforeOpenParsesOnOpen) {
  auto data = Store();
  // On a closed store the text is only kept, so even an unknown field raises nothing yet. The
  // error comes from Open, which leaves the store closed, and a corrected text can then be set and
  // opened on the same object.
  data->SetFilterText("Nope = 1");
  EXPECT_FALSE(data->GetFilter()->GetHasExpression());
  EXPECT_THROW(data->Open(), Exception);
  EXPECT_FALSE(data->GetActive());
  data->SetFilterText("Id > 3");
  data->Open();
  EXPECT_EQ(VisibleIds(*data), (std::vector<int32_t>{4, 5}));
  EXPECT_EQ(data->GetFilterText(), "Id > 3");
}

TEST(FilterEval, RowsEachFilterLeavesVisible) {
  struct Case {
    const char* Text;
    std::vector<int32_t> Ids;
  };
  // A comparison with null is false and not null, so NOT Amount = 5 includes row 2, while Amount
  // <= 5 leaves it out. Amount alone accepts nonzero values, dropping the zero of row 3 and the
  // null of row 2. Dividing by zero gives plus infinity for 5 and 7, minus infinity for -2 and NaN
  // for 0, so row 3 meets neither bound. In the price minus amount case, the differences are 7.5,
  // null, 20, 5 and 8, so only row 3 exceeds 10.
  const Case cases[] = {
      {"Id > 2", {3, 4, 5}},
      {"Id = 1 OR Id = 2 AND Name = 'x'", {1}},
      // = and <> on text match wildcards; a backslash makes them literal.
      {"Name = 'Sm*'", {1}},
      {"Name = 'Sm\\*'", {}},
      {"Name = 'O''Brien'", {3}},
      {"Name = ''", {4}},
      {"Name <> 'A%'", {1, 3, 4, 5}},
      {"Code IN ('A%', 'B%')", {1, 2, 4}},
      {"Name IN ('O''Brien', 'Anna')", {2, 3}},
      {"Id IN (1, 3, -3)", {1, 3}},
      {"Id NOT IN (1, 3)", {2, 4, 5}},
      // Case: LIKE is case-sensitive, LOWER and UPPER fold.
      {"Name LIKE 'a%'", {}},
      {"LOWER(Name) LIKE 'a%'", {2}},
      {"UPPER(Name) = 'SMITH'", {1}},
      {"UPPER(Name) LIKE '\xC3\x89%'", {5}},
      {"LOWER(Name) = '\xC3\xA9mile'", {5}},
      // "_" is one character, also of UTF-8 text.
      {"Name LIKE '_mile'", {5}},
      {"Name LIKE '__mile'", {}},
      {"Name LIKE 'Sm_th'", {1}},
      // NOT over a whole comparison.
      {"NOT Name LIKE 'A%'", {1, 3, 4, 5}},
      {"NOT Amount = 5", {2, 3, 4, 5}},
      {"NOT Id = 1 AND NOT Id = 2", {3, 4, 5}},
      // NULLs: an ordered comparison with null is false; IS NULL asks for
      // null, not for an empty text.
      {"Amount > 4", {1, 5}},
      {"Amount <= 5", {1, 3, 4}},
      {"Amount = NULL", {2}},
      {"Amount IS NULL", {2}},
      {"Amount IS NOT NULL", {1, 3, 4, 5}},
      {"Name IS NULL", {}},
      {"Name IS NOT NULL", {1, 2, 3, 4, 5}},
      {"Amount", {1, 4, 5}},
      {"Active", {1, 3, 5}},
      {"Active = TRUE", {1, 3, 5}},
      {"Active = FALSE", {2}},
      {"Active IS NULL", {4}},
      // Arithmetic; division by zero gives infinities or NaN.
      {"Amount / 0 > 1000", {1, 5}},
      {"Amount / 0 < -1000", {4}},  // not the null amount of 2
      {"Amount * 2 + 1 IS NULL", {2}},  // null stays null through arithmetic
      {"Amount - 1 < 100", {1, 3, 4, 5}},
      {"Amount * 2 + 1 = 11", {1}},
      {"[Unit Price] - Amount > 10", {3}},
      {"[Unit Price] BETWEEN 8 AND 12.5", {1, 2}},
      {"[Unit Price] NOT BETWEEN 8 AND 12.5", {3, 4, 5}},
      {"[Date] >= 30", {3, 5}},
      // Dates: text compared with a date field reads as a date-time.
      {"YEAR(OrderDate) = 2020", {1, 3}},
      {"MONTH(OrderDate) = 6 AND HOUR(OrderDate) = 10", {2}},
      {"OrderDate = '2020-01-01'", {1}},
      {"OrderDate >= '2020-06-01' AND OrderDate < '2021-01-01'", {3}},
      {"DATE(OrderDate) = '2021-06-15'", {2}},
      {"TRIM(Name) = 'Anna'", {2}},
      // Blank text: every row.
      {"   ", {1, 2, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    auto data = Store();
    try {
      // Here the text is set before Open, which parses it. The rows are then fetched until
      // FetchNext returns false, so that the list of visible ids covers all of them.
      data->SetFilterText(c.Text);
      data->Open();
      while (data->FetchNext(false)) {
      }
      EXPECT_EQ(VisibleIds(*data), c.Ids);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

TEST(FilterEval, ANewFilterOnAnOpenStoreTakesEffectAfterResetOrder) {
  auto data = Store();
  data->Open();
  while (data->FetchNext(false)) {
  }
  data->SetFilterText("Id <= 2");
  // The new text alone does not change which rows of an open store are visible; ResetOrder applies
  // it. The record count then follows the filter too, and an empty text with another ResetOrder
  // brings all the rows back.
  data->ResetOrder();
  EXPECT_EQ(VisibleIds(*data), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(data->GetRecordCount(), 2);
  data->SetFilterText("");
  data->ResetOrder();
  EXPECT_EQ(VisibleIds(*data).size(), 5u);
}

TEST(FilterEval, ATextThatIsNoDateRaisesAConversionError) {
  auto data = Store();
  // The text is well formed and names a real field; only its value cannot be read as a date.
  // Opening and walking the rows share one block below, so the exception may come from either
  // step.
  data->SetFilterText("OrderDate = 'soon'");
  EXPECT_THROW(
      {
        data->Open();
        VisibleIds(*data);
      },
      Exception);
}

TEST(MatchPattern, Wildcards) {
  struct Case {
    const char* Value;
    const char* Pattern;
    bool Match;
  };
  // A backslash makes a following wildcard or backslash literal; before another character, or at
  // the end of the pattern, it stands for itself. The value "abcbc" against "%bc" needs a second
  // attempt, because the first "bc" is not at the end. In "acb" the letters for "a%b%c" are
  // present but in the wrong order.
  const Case cases[] = {
      {"", "%", true},          {"", "", true},           {"", "_", false},         {"abc", "a_c", true},
      {"abc", "a*", true},      {"abc", "%c", true},      {"abc", "abc", true},     {"abc", "A%", false},
      {"abc", "ab", false},     {"ab", "abc", false},     {"abc", "%b%", true},     {"abc", "a%%c", true},
      {"abcbc", "%bc", true},   {"aXbXc", "a%b%c", true}, {"acb", "a%b%c", false},  {"a%c", "a\\%c", true},
      {"abc", "a\\%c", false},  {"a*", "a\\*", true},     {"a_", "a\\_", true},     {"ab", "a\\_", false},
      {"a\\", "a\\\\", true},   {"a\\b", "a\\b", true},   {"a\\", "a\\", true},
      // One code point per "_", whatever its UTF-8 length.
      {"\xC3\xA9t\xC3\xA9", "_t_", true},        {"\xC3\xA9t\xC3\xA9", "__t__", false},
      {"\xE2\x82\xAC", "_", true},               {"\xF0\x9F\x98\x80x", "_x", true},
      {"\xC3\xA9", "\xC3\xA9", true},            {"\xC3\xA9", "\xC3\xA8", false},
      // A byte that is no UTF-8 counts as one character.
      {"\xFF", "_", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Value) + " ~ " + c.Pattern);
    EXPECT_EQ(MatchPattern(c.Value, c.Pattern), c.Match);
  }
}

TEST(MatchPattern, ManyRunWildcardsOverALongTextAnswerAtOnce) {
  // The value has no 'b', so the first pattern must fail. A matcher that tried each way to spread
  // the ten 'a' of the pattern over 2000 characters would practically never finish, so slowness
  // shows here as a run that does not end. With a 'b' appended the same pattern matches.
  const std::string value(2000, 'a');
  EXPECT_FALSE(MatchPattern(value, "%a%a%a%a%a%a%a%a%a%a%b"));
  EXPECT_TRUE(MatchPattern(value + "b", "%a%a%a%a%a%a%a%a%a%a%b"));
}

TEST(FilterTables, FirstUseFromManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  // The vector gets its final size before the threads start, and each thread writes only its own
  // element, so no lock is needed. The results are read after all threads have been joined.
  std::vector<std::string> trees(8);
  for (size_t i = 0; i < trees.size(); ++i)
    threads.emplace_back([&trees, i] {
      // Each thread has its own parser, so the parsers share no state of their own; what the
      // threads can still meet in is whatever the lexer sets up for common use.
      TBoolParser parser("x >= 1 AND y BETWEEN 2 AND 3");
      parser.InitParser();
      std::string lexem, out;
      for (int32_t code = parser.GetNext(lexem); code != lexEndOfText; code = parser.GetNext(lexem))
        out += std::to_string(code) + " ";
      trees[i] = out;
    });
  for (std::thread& t : threads) t.join();
  // There are nine codes for nine lexemes, without the end marker, which stops the loop before it
  // is added. Equal kinds give equal codes: x and y both yield -103, the three numbers -105, and
  // AND yields 16 both times, also inside BETWEEN. A thread that saw a half-built table would
  // differ here.
  for (const std::string& t : trees) EXPECT_EQ(t, "-103 4 -105 16 -103 27 -105 16 -105 ");
}

}  // namespace
