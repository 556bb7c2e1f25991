// A record store that serves the rows of a table in blocks, the way the
// access layer's record set fetches: each fetch allocates one block of
// items, fills their records, links them behind the last row and numbers
// them. It counts its FetchNext calls.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/MemData.h"

// Serves an in-memory table as a record set, so that tests can choose the block size, count
// fetches and make an open fail. InternalOpen builds the descriptors from the column list, starts
// again at the first row and fetches one block. Later blocks come through FetchNext, which ends in
// FetchBlock as well, and FNextRow carries the position between them. A clone bypasses all this
// and takes its rows from its source.
struct TColumn {
  std::string Name;
  uint16_t DataType;
  uint16_t Length = 0;
  uint16_t Scale = 0;
  bool Fixed = false;
  uint8_t Kind = fkData;
};

class TTableData : public TMemData {
 public:
  TTableData(std::vector<TColumn> columns, std::vector<std::vector<Variant>> rows, uint16_t blockSize = 10)
      : FColumns(std::move(columns)), FRows(std::move(rows)), FBlockSize(blockSize) {}
  // Called here because the overrides of this class are out of reach once the base destructor
  // runs.
  ~TTableData() override { BeforeDestruction(); }

  int32_t FetchCalls = 0;
  int32_t OpenCalls = 0;
  bool FailOpen = false;
  size_t GetRowsServed() const { return FNextRow; }
  void SetRows(std::vector<std::vector<Variant>> rows) { FRows = std::move(rows); }

  bool FetchNext(bool backward) override {
    // A clone has no rows of its own, so the base class fetches, and the clone's own counter stays
    // as it is.
    if (IsClone()) return TMemData::FetchNext(backward);
    ++FetchCalls;
    // A closed record set, such as a former clone, gets no rows. While an open is running FOpening
    // lets the fetch through.
    if (!GetActive() && !FOpening) return false;
    return FetchBlock();
  }

  // The row of the current item as variants.
  std::vector<Variant> CurrentValues() {
    std::vector<Variant> values;
    // Needs a current row; callers position the cursor first.
    void* rec = TBlockManager::GetRecordPtr(GetCurrentItem());
    for (int32_t i = 0; i < GetFields().Count(); ++i) {
      Variant v;
      GetFieldAsVariant(GetFields().GetItems(i), rec, v);
      values.push_back(v);
    }
    return values;
  }

 protected:
  void InternalInitFieldDescs() override {
    for (size_t i = 0; i < FColumns.size(); ++i) {
      const TColumn& c = FColumns[i];
      TFieldDesc* f = CreateFieldDesc();
      f->SetName(c.Name);
      f->SetActualName(c.Name);
      f->SetDataType(c.DataType);
      f->SetLength(c.Length);
      f->SetScale(c.Scale);
      f->SetFixed(c.Fixed);
      f->SetFieldKind(c.Kind);
      f->SetSize(GetClass().GetFieldSizeByType(c.DataType, c.Length));
      // Field numbers are 1-based, as the place of the indicator byte depends on them.
      f->SetFieldNo(static_cast<uint16_t>(i + 1));
      FFields->AddObject(f);
    }
  }

  void InternalOpen(bool disableInitFields) override {
    ++OpenCalls;
    if (FailOpen) throw Exception("open failed");
    if (!disableInitFields) InitFields();
    FNextRow = 0;
    FOpening = true;
    // The flag has to go back on both ways out, or a failed open would leave a closed record set
    // able to fetch.
    try {
      FetchBlock();
    } catch (...) {
      FOpening = false;
      throw;
    }
    FOpening = false;
  }

 private:
  // Returns false once all rows are served, which ends the callers' fetch loops. Five rows in
  // blocks of two come as 2, 2 and 1.
  bool FetchBlock() {
    if (FNextRow >= FRows.size()) return false;
    const auto n = static_cast<uint16_t>(std::min<size_t>(FBlockSize, FRows.size() - FNextRow));
    PBlockHeader block;
    GetBlockMan().AllocBlock(block, n);
    PItemHeader first = nullptr, prev = nullptr;
    for (uint16_t i = 0; i < n; ++i) {
      PItemHeader item = GetBlockMan().GetItem(block, i);
      item->Block = block;
      item->Flag = ItemFlagUsed;
      item->Prev = prev;
      item->Next = nullptr;
      ++block->UsedItems;
      InitItem(item);
      void* rec = TBlockManager::GetRecordPtr(item);
      // The order matters: InitRecord resets the record, then the heap values are created, and
      // only then can values be put into them. Columns missing from a short row stay null.
      InitRecord(rec);
      CreateComplexFields(rec, true);
      const std::vector<Variant>& row = FRows[FNextRow++];
      for (int32_t c = 0; c < GetFields().Count() && c < static_cast<int32_t>(row.size()); ++c) {
        TFieldDesc* f = GetFields().GetItems(c);
        PutFieldAsVariant(f, rec, row[static_cast<size_t>(c)]);
        // A fetched value is the row's original: no rollback copy.
        if (f->GetIsBlob()) GetBlob(f, rec)->CancelRollback();
      }
      if (prev) prev->Next = item;
      if (!first) first = item;
      prev = item;
    }
    // The items are linked among themselves first, then joined to the list as one chain and
    // numbered from the first new one.
    AppendItems(first, prev);
    RenumberItems(first, false, false);
    return true;
  }

  std::vector<TColumn> FColumns;
  std::vector<std::vector<Variant>> FRows;
  uint16_t FBlockSize;
  size_t FNextRow = 0;
  bool FOpening = false;
};

// Rows of one 32-bit integer column holding 1..count.
inline std::vector<std::vector<Variant>> NumberRows(int32_t count) {
  std::vector<std::vector<Variant>> rows;
  for (int32_t i = 1; i <= count; ++i) rows.push_back({Variant(i)});
  return rows;
}
