// The record store's per-value path: appends 1,000,000 rows of (int4, int8,
// float8, 20-character text, timestamp, numeric, Boolean) to a TMemData and
// reads every value back with GetField. Prints nanoseconds per value stored
// and read, bytes per row, and how many allocations each phase made.
//
//   memdata_bench [rows]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/LxTimeStamp.h"
#include "core/MemData.h"
#include "platform/FmtBcd.h"

// Every allocation of the process is counted (glibc's own entry points do
// the work).
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t n, size_t size);
void* __libc_realloc(void* p, size_t size);
void __libc_free(void* p);
}
// Both counters start at zero before any code runs, so allocations made ahead of main are counted
// too. They are plain integers without a lock, so the figures hold only while a single thread
// allocates.
static size_t gAllocations = 0;
static size_t gAllocatedBytes = 0;
// Defined in the executable, this takes the place of the C library's malloc for the whole process,
// so memory from operator new is counted here as well. It has to forward to __libc_malloc, because
// a call to malloc would come straight back here.
extern "C" void* malloc(size_t size) {
  ++gAllocations;
  gAllocatedBytes += size;
  return __libc_malloc(size);
}
extern "C" void* calloc(size_t n, size_t size) {
  ++gAllocations;
  gAllocatedBytes += n * size;
  return __libc_calloc(n, size);
}
// Adds the full new size, not the growth: a buffer taken from 100 to 200 bytes adds 200. As free
// subtracts nothing, gAllocatedBytes is the total ever requested, not the memory in use.
extern "C" void* realloc(void* p, size_t size) {
  ++gAllocations;
  gAllocatedBytes += size;
  return __libc_realloc(p, size);
}
extern "C" void free(void* p) { __libc_free(p); }

namespace {

struct TColumnDefinition {
  const char* Name;
  uint16_t DataType;
  uint16_t Length;
};

class TBenchData : public TMemData {
 public:
  explicit TBenchData(std::vector<TColumnDefinition> columns) : FColumns(std::move(columns)) {}
  // Called here and not left to the base destructor, because virtual calls made during it still
  // reach this class's overrides. Once the base destructor runs, they no longer do.
  ~TBenchData() override { BeforeDestruction(); }

 protected:
  // Builds one field per column in the order given. Field numbers start at 1 while GetItems in Run
  // counts from 0, so column "I4" is item 0 with field number 1.
  void InternalInitFieldDescs() override {
    for (size_t i = 0; i < FColumns.size(); ++i) {
      TFieldDesc* f = CreateFieldDesc();
      f->SetName(FColumns[i].Name);
      f->SetDataType(FColumns[i].DataType);
      f->SetLength(FColumns[i].Length);
      f->SetSize(GetClass().GetFieldSizeByType(FColumns[i].DataType, FColumns[i].Length));
      f->SetFieldNo(static_cast<uint16_t>(i + 1));
      FFields->AddObject(f);
    }
  }
  // There is no outside source to open, so building the fields from FColumns is all the work, and
  // the flag is ignored.
  void InternalOpen(bool) override { InitFields(); }

 private:
  std::vector<TColumnDefinition> FColumns;
};

using TClock = std::chrono::steady_clock;

double Seconds(TClock::duration d) { return std::chrono::duration<double>(d).count(); }

void Run(const char* title, uint16_t textType, int32_t rows) {
  TBenchData data({{"I4", dtInt32, 0},
                   {"I8", dtInt64, 0},
                   {"F8", dtFloat, 0},
                   {"T", textType, 20},
                   {"TS", dtSQLTimeStamp, 0},
                   {"N", dtFMTBCD, 0},
                   {"B", dtBoolean, 0}});
  data.Open();
  data.GetBlockMan().SetDefaultItemCount(1000);
  TFieldDescs& f = data.GetFields();
  // Must equal the number of columns above and of entries in dests, since the read loop uses one
  // index for both.
  constexpr int32_t valuesPerRow = 7;

  // The values, made before the clock starts.
  const std::string text = "abcdefghijklmnopqrst";
  const TSQLTimeStamp ts{2024, 5, 6, 7, 8, 9, 123456};
  const TBcd numeric = StrToBcd("12345.6789");
  void* rec;
  // One buffer serves both phases: it is filled and appended a million times, then overwritten by
  // each record read back.
  data.AllocRecBuf(rec);

  const size_t allocationsBefore = gAllocations;
  const size_t bytesBefore = gAllocatedBytes;
  const auto storeStart = TClock::now();
  for (int32_t i = 0; i < rows; ++i) {
    data.InitRecord(rec);
    const int32_t i4 = i;
    // Widened before multiplying, because the product leaves the 32-bit range early: row 999,999
    // gives 1,000,001,999,997.
    const int64_t i8 = static_cast<int64_t>(i) * 1000003;
    const double f8 = i * 0.5;
    // A Boolean travels as a 16-bit value, -1 for true and 0 for false, hence the size of 2 passed
    // below.
    const int16_t b = (i & 1) ? -1 : 0;
    data.PutField(f.GetItems(0), rec, &i4, 4);
    data.PutField(f.GetItems(1), rec, &i8, 8);
    data.PutField(f.GetItems(2), rec, &f8, 8, false, true);
    data.PutField(f.GetItems(3), rec, text.data(), static_cast<int32_t>(text.size()));
    data.PutField(f.GetItems(4), rec, &ts, 16);
    data.PutField(f.GetItems(5), rec, &numeric, 34);
    data.PutField(f.GetItems(6), rec, &b, 2);
    data.AppendRecord(rec);
  }
  // The clock and then the counters are read before anything is printed, so that output costs
  // neither time nor allocations in the figures.
  const auto storeTime = TClock::now() - storeStart;
  const size_t storeAllocations = gAllocations - allocationsBefore;
  const size_t storeBytes = gAllocatedBytes - bytesBefore;

  // Read back.
  int32_t i4;
  int64_t i8;
  double f8;
  char textOut[21];
  TSQLTimeStamp tsOut;
  TBcd numOut;
  int16_t bOut;
  // The order must follow the column order given to TBenchData; a swap would write a value into a
  // variable of another size.
  void* dests[valuesPerRow] = {&i4, &i8, &f8, textOut, &tsOut, &numOut, &bOut};
  int64_t checksum = 0;
  const size_t readAllocationsBefore = gAllocations;
  const auto readStart = TClock::now();
  data.SetToBegin();
  int32_t seen = 0;
  // The end is tested right after each fetch, so the fetch that runs past the last record is not
  // counted in seen.
  for (data.GetNextRecord(rec); !data.GetEOF(); data.GetNextRecord(rec)) {
    for (int32_t c = 0; c < valuesPerRow; ++c) {
      int32_t len;
      bool blank;
      data.GetField(f.GetItems(c), rec, dests[c], len, false, blank);
    }
    // Uses something from each column, so the reads feed printed output. Both runs store the same
    // values, so their checksums can be compared.
    checksum += i4 + i8 + static_cast<int64_t>(f8) + textOut[19] + tsOut.Fractions + numOut.Precision + bOut;
    ++seen;
  }
  const auto readTime = TClock::now() - readStart;
  const size_t readAllocations = gAllocations - readAllocationsBefore;

  const double values = static_cast<double>(rows) * valuesPerRow;
  std::printf("%s\n", title);
  std::printf("  rows %d, record %d bytes, checksum %lld\n", seen, data.GetRecordSize(),
              static_cast<long long>(checksum));
  std::printf("  store: %.1f ns per value (%.1f ns per row)\n", Seconds(storeTime) * 1e9 / values,
              Seconds(storeTime) * 1e9 / rows);
  std::printf("  read:  %.1f ns per value (%.1f ns per row)\n", Seconds(readTime) * 1e9 / values,
              Seconds(readTime) * 1e9 / rows);
  std::printf("  memory: %.1f bytes per row (blocks, heap and bookkeeping)\n",
              static_cast<double>(storeBytes) / rows);
  std::printf("  allocations: %zu while storing (%.4f per value), %zu while reading\n", storeAllocations,
              static_cast<double>(storeAllocations) / values, readAllocations);
  data.FreeRecBuf(rec);
  data.Close();
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, which then ends in the usage message.
  const int32_t rows = argc > 1 ? std::atoi(argv[1]) : 1000000;
  if (rows <= 0) {
    std::fprintf(stderr, "usage: memdata_bench [rows]\n");
    return 2;
  }
  Run("text in the record (dtString)", dtString, rows);
  Run("text in the string heap (dtExtString)", dtExtString, rows);
  return 0;
}
