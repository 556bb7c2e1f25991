// The value objects' text path as a text-format fetch drives it: each value
// text the server sends is read into its value object and printed again.
// Prints nanoseconds per read and per print for timestamps with time zone,
// dates, intervals, numerics and points.
//
//   pgvalues_bench [values]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pgvalues/PgObjects.h"

namespace {

using TClock = std::chrono::steady_clock;

double NanosPer(TClock::time_point start, size_t count) {
  return std::chrono::duration<double, std::nano>(TClock::now() - start).count() / static_cast<double>(count);
}

// One object takes all the texts in turn, so the figures show reading and printing without the
// cost of creating objects.
template <class T>
void Run(const char* name, const std::vector<std::string>& texts, bool withTimeZone = false) {
  T* value = new T();
  // Must be decided at compile time: the types not derived from TCustomPgTimeStamp need not have
  // this setter, and an ordinary if would still compile the call for them.
  if constexpr (std::is_base_of_v<TCustomPgTimeStamp, T>) value->SetWithTimeZone(withTimeZone);
  size_t bytes = 0;
  auto start = TClock::now();
  for (const std::string& text : texts) value->SetAsString(text);
  double read = NanosPer(start, texts.size());
  start = TClock::now();
  for (size_t i = 0; i < texts.size(); ++i) {
    // Loads a new text only for every 64th print, so indexes 0 to 63 all print text 0. The print
    // figure therefore carries about 1/64 of a read.
    if (i % 64 == 0) value->SetAsString(texts[i]);
    bytes += value->GetAsString().size();
  }
  double print = NanosPer(start, texts.size());
  std::printf("%-14s read %8.1f ns   print %8.1f ns   (%zu bytes)\n", name, read, print, bytes);
  value->Release();
}

}  // namespace

int main(int argc, char** argv) {
  size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000000;
  std::vector<std::string> timestamps, dates, intervals, numerics, points;
  for (size_t i = 0; i < count; ++i) {
    int32_t days = static_cast<int32_t>(i % 20000) - 10000;
    // Spreads the times over the day and keeps them below PgUSecsPerDay. Index 1 gives
    // 7,919,023,757; the 64-bit product has room for over a billion values.
    int64_t time = static_cast<int64_t>(i) * 7919 * 1000003 % PgUSecsPerDay;
    std::string text;
    TCustomPgTimeStamp::TimeStampToISOText(days, time, true, 3600, text);
    timestamps.push_back(text);
    TCustomPgTimeStamp::DateToISOText(days, text);
    dates.push_back(text);
    // The remainder keeps the sign of days, so the second argument runs from -39 to 39 and
    // negative intervals are covered.
    TPgInterval::IntervalToText(static_cast<int32_t>(i % 30), days % 40, text, time);
    intervals.push_back(text);
    // Starts at -6,000,000,000 and turns positive at index 486,027, so a default run covers both
    // signs.
    numerics.push_back(std::to_string(static_cast<int64_t>(i) * 12345 - 6000000000) + "." +
                       std::to_string(i % 10000));
    points.push_back("(" + PgObjects::PgFloatToText(static_cast<double>(i) / 7) + "," +
                     PgObjects::PgFloatToText(-static_cast<double>(i) * 1.5) + ")");
  }
  std::printf("%zu values each\n", count);
  Run<TPgTimeStamp>("timestamptz", timestamps, true);
  Run<TPgDate>("date", dates);
  Run<TPgInterval>("interval", intervals);
  Run<TPgNumeric>("numeric", numerics);
  Run<TPgPoint>("point", points);
  return 0;
}
