// Every text parser takes arbitrary text: a value or EConvertError, never
// another failure (the sanitizer build checks for undefined behaviour).
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "pgvalues/PgObjects.h"

namespace {

// Builds one list of 8011 texts: 11 fixed edge cases, 4000 random strings, then 500 mutated copies
// of each of the 8 seeds. The fixed texts probe number overflow, range limits, very long digit
// runs and 3000 nested parentheses, which random strings of at most 23 characters would hardly
// reach.
std::vector<std::string> NoiseTexts() {
  // Repeating a character raises its share of the draws, so 9 comes up four times as often as 0.
  // The control byte and the 0xff byte check that characters outside plain ASCII text are survived
  // too.
  const std::string alphabet = "0123456789999::..--++//  ()[]<>{},eEaAbBcCdDmMyYtTsShHnNiIfFpPlLoOwWuU@\t\x01\xff";
  // The fixed seed gives the same texts on each run, so a failure can be repeated. Adding or
  // removing a draw changes the texts that follow it.
  std::mt19937 rng(20240102);
  std::vector<std::string> texts = {"",
                                    "-",
                                    "99999999999999999999999",
                                    "2147483647-12-31",
                                    "5874897-12-31 23:59:59.999999+15:59:59",
                                    "4714-11-24 00:00:00-15:59 BC",
                                    "-2147483648 years",
                                    "9e9999",
                                    std::string(5000, '9'),
                                    "0." + std::string(5000, '0') + "1",
                                    std::string(3000, '(') + "1,2" + std::string(3000, ')')};
  for (int i = 0; i < 4000; ++i) {
    std::string s;
    size_t len = rng() % 24;
    for (size_t k = 0; k < len; ++k) s += alphabet[rng() % alphabet.size()];
    texts.push_back(s);
  }
  // Mutations of valid texts.
  const char* seeds[] = {"2024-01-02 03:04:05.123456+05:30", "Tue Jan 02 03:04:05.5 2024 EST", "01/02/2024 10:00 BC",
                         "1 year -2 mons +3 days -04:05:06.5", "-12.50e1", "[(1,2),(3,4)]", "<(1,2),3>", "{1,-1,0}"};
  for (const char* seed : seeds) {
    for (int i = 0; i < 500; ++i) {
      std::string s = seed;
      int edits = 1 + static_cast<int>(rng() % 3);
      for (int e = 0; e < edits; ++e) {
        // The position may equal the length, which is valid for an insertion at the end; erasing
        // and overwriting need an existing character and skip that case.
        size_t at = rng() % (s.size() + 1);
        switch (rng() % 3) {
          case 0:
            s.insert(at, 1, alphabet[rng() % alphabet.size()]);
            break;
          case 1:
            if (at < s.size()) s.erase(at, 1);
            break;
          default:
            if (at < s.size()) s[at] = alphabet[rng() % alphabet.size()];
            break;
        }
      }
      texts.push_back(s);
    }
  }
  return texts;
}

// Passes when the parser returns or raises EConvertError. Another std::exception is recorded with
// its text as a non-fatal failure, so the remaining texts still run.
void Accept(const std::function<void()>& parse, const std::string& text, const char* what) {
  try {
    parse();
  } catch (const EConvertError&) {
  } catch (const std::exception& e) {
    ADD_FAILURE() << what << " '" << text << "': " << e.what();
  }
}

// Gives each text a fresh object, so no state carries over from the text before. Accept swallows
// the exceptions it expects, and so Release is reached after a rejected text as well.
template <class T>
void Feed(const std::string& text, const char* what, bool withTimeZone = false) {
  T* value = new T();
  // The branch is decided at compile time, so the setter is compiled only for types derived from
  // TCustomPgTimeStamp; the flag has no effect for the others.
  if constexpr (std::is_base_of_v<TCustomPgTimeStamp, T>) value->SetWithTimeZone(withTimeZone);
  Accept(
      [&] {
        value->SetAsString(text);
        // Runs only if the text was accepted, so a value that parses must also print without
        // another kind of error.
        value->GetAsString();
      },
      text, what);
  value->Release();
}

TEST(PgTextNoise, ParsersRaiseOnlyConversionErrors) {
  for (const std::string& text : NoiseTexts()) {
    Feed<TPgTimeStamp>(text, "timestamp", true);
    Feed<TPgDate>(text, "date");
    Feed<TPgTime>(text, "timetz", true);
    Feed<TPgInterval>(text, "interval");
    Feed<TPgNumeric>(text, "numeric");
    Feed<TPgPoint>(text, "point");
    Feed<TPgPath>(text, "path");
    Feed<TPgBox>(text, "box");
    Feed<TPgLSeg>(text, "lseg");
    Feed<TPgPolygon>(text, "polygon");
    Feed<TPgCircle>(text, "circle");
    Feed<TPgLine>(text, "line");
    // The loop counts through the style constants from ISO to Redwood, and each style meets all
    // three field orders. The parsed parts are not compared; only the way the call ends matters.
    for (uint8_t style = pgDateStyleISO; style <= pgDateStyleRedwood; ++style) {
      for (uint8_t order : {pgDateOrderMDY, pgDateOrderDMY, pgDateOrderYMD}) {
        int32_t d, z;
        int64_t t;
        Accept([&] { TPgTimeStamp::ParseTimeStamp(text, d, t, z, style, order); }, text, "server timestamp");
        Accept([&] { TPgDate::ParseDate(text, d, style, order); }, text, "server date");
        Accept([&] { TPgTime::ParseTime(text, t, z, style, order); }, text, "server time");
      }
    }
  }
}

}  // namespace
