/*
 * Exercises reference-counted shared objects, the chains of memory pieces that store blob bytes,
 * and the blobs built on them. A value is the used part of each piece joined in chain order; a
 * TBlob reads and writes through such a chain and can keep an earlier state for a rollback. The
 * helpers build chains with exact borders, so a test can place a border inside a character or let
 * a write cross pieces. Shared objects start with one reference, which Owned and Blob give back in
 * their destructors.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/CLRClasses.h"
#include "core/MemData.h"

namespace {

// ---------------------------------------------------------------------------
// Shared objects

class TCountedProbe : public TSharedObject {
 public:
  LX_CLASS(TCountedProbe, TSharedObject)
  explicit TCountedProbe(int* destroyed) : FDestroyed(destroyed) {}
  // Counts into an int owned by the test, which must outlive the object.
  ~TCountedProbe() override { ++*FDestroyed; }
  // Drops the count to zero without destroying the object, a state that the regular calls do not
  // leave behind.
  void Corrupt() { FRefCount = 0; }

 private:
  int* FDestroyed;
};

// Creation already counts as one reference, so one AddRef takes two calls to undo. Free and
// Release each give back one, and the object is destroyed when the last is gone.
TEST(SharedObject, ReferenceCounting) {
  int destroyed = 0;
  auto* obj = new TCountedProbe(&destroyed);
  EXPECT_EQ(obj->GetRefCount(), 1);
  EXPECT_EQ(obj->AddRef(), obj);
  EXPECT_EQ(obj->GetRefCount(), 2);
  obj->Free();
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(obj->GetRefCount(), 1);
  obj->Release();
  EXPECT_EQ(destroyed, 1);

  TSharedObject* held = new TCountedProbe(&destroyed);
  EXPECT_EQ(held->GetHandle(), static_cast<void*>(held));
  // Takes the pointer by reference and sets it to null, which is what makes the second call below
  // harmless.
  ReleaseShared(held);
  EXPECT_EQ(held, nullptr);
  EXPECT_EQ(destroyed, 2);
  ReleaseShared(held);  // nullptr: nothing
}

TEST(SharedObject, FreeBelowOneReferenceFailsACheck) {
  int destroyed = 0;
  auto* obj = new TCountedProbe(&destroyed);
  obj->Corrupt();
  try {
    obj->Free();
    ADD_FAILURE() << "accepted";
  } catch (const EAssertionFailed& e) {
    // rfind with start 0 compares the beginning only, so the line number that follows in the
    // message can change without breaking the test.
    EXPECT_EQ(e.GetMessage().rfind("TCountedProbe.Free RefCount = 0 (MemData, line ", 0), 0u) << e.GetMessage();
  }
  EXPECT_EQ(destroyed, 0);
  // The failed check left the object alive with a count of 0. Raising it to 1 gives Free a
  // reference to drop, so the test does not leak the object.
  obj->AddRef();
  obj->Free();
  EXPECT_EQ(destroyed, 1);
}

// ---------------------------------------------------------------------------
// Piece chains

std::string Value(const TLxBlobData& data) {
  // A count of 0 asks Read for everything from the position on, so the buffer must hold the full
  // size. An empty value needs no read.
  std::string s(static_cast<size_t>(data.GetSize()), '\0');
  if (!s.empty()) {
    EXPECT_EQ(data.Read(0, 0, s.data()), static_cast<int64_t>(s.size()));
  }
  return s;
}

// Shows the layout that the joined value hides: used bytes per piece in chain order, with emptied
// pieces as 0. Sizes does the same for the capacities.
std::vector<int32_t> Used(const TLxBlobData& data) {
  std::vector<int32_t> used;
  for (PPieceHeader p = data.GetFirstPiece(); p; p = p->Next) used.push_back(p->Used);
  return used;
}

std::vector<int32_t> Sizes(const TLxBlobData& data) {
  std::vector<int32_t> sizes;
  for (PPieceHeader p = data.GetFirstPiece(); p; p = p->Next) sizes.push_back(p->Size);
  return sizes;
}

// A piece of the given capacity holding text.
void Append(TLxBlobData& data, int32_t capacity, const std::string& text) {
  // The text must fit into the capacity, since nothing here checks it before the copy. AppendPiece
  // makes the data the owner of the piece.
  PPieceHeader piece;
  TLxBlobData::AllocPiece(piece, capacity);
  std::memcpy(TLxBlobData::BlobPieceData(piece), text.data(), text.size());
  piece->Used = static_cast<int32_t>(text.size());
  data.AppendPiece(piece);
}

// Holds the reference that came with creation. A copy of this struct would free that same
// reference a second time, so it is used in place only.
struct Owned {
  TLxBlobData* data = new TLxBlobData();
  ~Owned() { data->Free(); }
  TLxBlobData& operator*() { return *data; }
  TLxBlobData* operator->() { return data; }
};

TEST(BlobData, NullAndEmpty) {
  Owned d;
  EXPECT_TRUE(d->GetIsNull());
  EXPECT_EQ(d->GetSize(), 0);
  EXPECT_EQ(d->GetPieceSize(), DefaultPieceSize);
  EXPECT_EQ(d->GetLargePieceSize(), DefaultLargePieceSize);
  // A write of no bytes still turns null into an empty value. Size 0 therefore does not tell the
  // two apart; GetIsNull does.
  d->Write(0, 0, "");
  EXPECT_FALSE(d->GetIsNull());
  EXPECT_EQ(d->GetSize(), 0);
  d->Clear();
  EXPECT_TRUE(d->GetIsNull());
  // With 64-bit pointers the header takes 32 bytes, and 65504 + 32 = 65536, so a default piece
  // fills 64 KB together with its header.
  if (sizeof(void*) == 8) {
    EXPECT_EQ(sizeof(TPieceHeader), 32u);
    EXPECT_EQ(DefaultPieceSize, 65504);
  }
}

TEST(BlobData, Reads) {
  Owned d;
  Append(*d, 4, "0123");
  Append(*d, 10, "456");
  Append(*d, 3, "789");
  struct Case {
    int64_t position, count;
    std::string expected;
  };
  // The 7 spare bytes of the second piece are not part of the value, so 7 follows 6 directly.
  // Reading 5 bytes from position 2 takes 23 from the first piece and 456 from the second.
  // Positions outside the value and negative counts give 0 bytes instead of an exception.
  const Case cases[] = {
      {0, 0, "0123456789"}, {5, 0, "56789"}, {2, 5, "23456"}, {8, 100, "89"},
      {10, 1, ""},          {11, 1, ""},     {-1, 3, ""},     {3, -2, ""},
  };
  for (const auto& c : cases) {
    char buf[32] = {};
    EXPECT_EQ(d->Read(c.position, c.count, buf), static_cast<int64_t>(c.expected.size()));
    EXPECT_EQ(std::string(buf, c.expected.size()), c.expected);
  }
}

TEST(BlobData, WritesOverwriteInPlaceAndFillGaps) {
  struct Case {
    const char* name;
    int64_t position;
    std::string text;
    std::string expected;
  };
  // The chain: "abcde" in a piece of 10, "fghij" in a piece of 5, then "k"
  // in a piece of 4.
  const std::string gap(3, '\0');
  // An overwrite must leave the 5 spare bytes of the first piece alone, or the pieces behind it
  // would shift. Writing 7 bytes at 2 puts 3 into the first piece and 4 into the second, and j
  // stays. Writing at 14 behind a value of 11 bytes first fills positions 11 to 13 with zeros.
  const Case cases[] = {
      {"overwrite of the first piece's part", 0, "01234", "01234fghijk"},
      {"overwrite across pieces stays an overwrite", 2, "2345678", "ab2345678jk"},
      {"overwrite of the whole value", 0, "0123456789X", "0123456789X"},
      {"overwrite running past the end grows the last piece", 9, "XYZ", "abcdefghiXYZ"},
      {"write at the end", 11, "lmnopq", "abcdefghijklmnopq"},
      {"write beyond the end fills the gap", 14, "Z", "abcdefghijk" + gap + "Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Owned d;
    Append(*d, 10, "abcde");
    Append(*d, 5, "fghij");
    Append(*d, 4, "k");
    d->Write(c.position, static_cast<int64_t>(c.text.size()), c.text.data());
    EXPECT_EQ(Value(*d), c.expected);
    std::vector<int32_t> used = Used(*d);
    EXPECT_EQ(used[0], 5) << "a piece in the middle keeps its used size";
    EXPECT_EQ(used[1], 5);
  }
  Owned d;
  // Unlike a read, a write at a negative position throws.
  EXPECT_THROW(d->Write(-1, 1, "x"), Exception);
}

TEST(BlobData, AppendsFillTheLastPieceThenAddPieces) {
  Owned d;
  d->SetPieceSize(4);
  d->SetLargePieceSize(6);
  // A short first write gets a piece of just its own size, 3 rather than 4. It is full at once, so
  // the next 10 bytes go to new pieces of 6. Those take 6 and 4 bytes, which leaves the 2 spare
  // bytes that the last write uses.
  d->Write(0, 3, "abc");
  EXPECT_EQ(Sizes(*d), (std::vector<int32_t>{3}));
  d->Write(3, 10, "defghijklm");  // pieces of at most 6
  EXPECT_EQ(Sizes(*d), (std::vector<int32_t>{3, 6, 6}));
  EXPECT_EQ(Used(*d), (std::vector<int32_t>{3, 6, 4}));
  d->Write(13, 2, "no");  // into the spare bytes of the last piece
  EXPECT_EQ(Used(*d), (std::vector<int32_t>{3, 6, 6}));
  EXPECT_EQ(Value(*d), "abcdefghijklmno");
}

TEST(BlobData, TruncateAndSetSize) {
  Owned d;
  Append(*d, 4, "0123");
  Append(*d, 4, "4567");
  Append(*d, 4, "89");
  // Cutting inside the first piece keeps the other two in the chain with nothing used, so their
  // memory can be filled again. The write below puts 1 byte into the first piece, 4 into the
  // second and 1 into the third.
  d->Truncate(3);
  EXPECT_EQ(d->GetSize(), 3);
  EXPECT_EQ(Used(*d), (std::vector<int32_t>{3, 0, 0}));
  // Writing on continues in the kept memory and never behind an empty piece.
  d->Write(3, 6, "ABCDEF");
  EXPECT_EQ(Value(*d), "012ABCDEF");
  EXPECT_EQ(Used(*d), (std::vector<int32_t>{4, 4, 1}));
  d->Truncate(4);
  EXPECT_EQ(Used(*d), (std::vector<int32_t>{4, 0, 0}));
  // Growing from 4 to 9 has to yield zeros, although the kept pieces held other bytes before.
  d->SetSize(9);
  EXPECT_EQ(Value(*d), std::string("012A") + std::string(5, '\0'));
  d->SetSize(2);
  EXPECT_EQ(Value(*d), "01");
  // Cutting to nothing is the exception to keeping memory: the whole chain goes.
  d->Truncate(0);
  EXPECT_EQ(d->GetFirstPiece(), nullptr);
}

TEST(BlobData, Compress) {
  struct Case {
    int32_t pieceSize;
    std::vector<int32_t> sizes;
  };
  // The value has 10 bytes, so pieces of 4 give 4, 4 and 2. A size of 0, or one above the value's
  // size, gives a single piece of 10. Spare bytes and the empty piece disappear, which is why
  // sizes and used bytes must agree.
  const Case cases[] = {{0, {10}}, {4, {4, 4, 2}}, {3, {3, 3, 3, 1}}, {50, {10}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pieceSize);
    Owned d;
    Append(*d, 5, "01");
    Append(*d, 3, "");
    Append(*d, 8, "2345");
    Append(*d, 4, "6789");
    d->Compress(c.pieceSize);
    EXPECT_EQ(Value(*d), "0123456789");
    EXPECT_EQ(Sizes(*d), c.sizes);
    EXPECT_EQ(Used(*d), c.sizes);
  }
}

TEST(BlobData, CopyToMovesThePiecesAndCompactsTheValue) {
  Owned d, dest;
  Append(*d, 4, "abcd");
  Append(*d, 8, "efg");
  PPieceHeader oldFirst = d->GetFirstPiece();
  d->SetIsNull(false);
  dest->Write(0, 3, "old");
  // The pieces themselves go to the target, replacing its old value, and the source is left with a
  // compact copy of 4 + 3 = 7 bytes in one piece. A piece pointer taken from the source before the
  // call belongs to the target afterwards.
  d->CopyTo(dest.data);
  EXPECT_EQ(dest->GetFirstPiece(), oldFirst);
  EXPECT_EQ(oldFirst->Owner, dest.data);
  EXPECT_EQ(Value(*dest), "abcdefg");
  EXPECT_FALSE(dest->GetIsNull());
  EXPECT_EQ(Sizes(*d), (std::vector<int32_t>{7}));
  EXPECT_EQ(Value(*d), "abcdefg");
  EXPECT_EQ(d->GetFirstPiece()->Owner, d.data);
}

TEST(BlobData, PieceOperations) {
  Owned d, other;
  PPieceHeader a, b;
  TLxBlobData::AllocPiece(a, 8);
  TLxBlobData::AllocPiece(b, 8);
  // The refused call must leave the pointer as it was, because that same piece is appended right
  // below.
  EXPECT_THROW(TLxBlobData::AllocPiece(a, 0), EAssertionFailed);
  d->AppendPiece(a);
  d->AppendPiece(b);
  std::memcpy(TLxBlobData::BlobPieceData(a), "xy", 2);
  a->Used = 2;
  // The pointer is passed by reference because resizing may move the piece. The chain's first
  // pointer and the neighbour's Prev have to follow it.
  d->ReallocPiece(a, 100);
  EXPECT_EQ(d->GetFirstPiece(), a);
  EXPECT_EQ(b->Prev, a);
  d->CompressPiece(a);
  EXPECT_EQ(a->Size, 2);
  // Shrinking below the used bytes cuts the value: of the 2 bytes only 1 remains.
  d->ReallocPiece(a, 1);
  EXPECT_EQ(a->Used, 1);
  // Only the data that owns a piece may unlink it.
  EXPECT_THROW(other->UnlinkPiece(a), EAssertionFailed);
  // Resizing to 0 removes the piece: the pointer becomes null and the next piece moves to the
  // front.
  d->ReallocPiece(a, 0);
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(d->GetFirstPiece(), b);
  EXPECT_EQ(TLxBlobData::BlobPieceData(nullptr), nullptr);
}

// Short pieces and long ones live in different memory; a piece resized from
// one to the other keeps its bytes and its place in the chain.
TEST(BlobData, PiecesResizedBetweenShortAndLongKeepTheirBytesAndLinks) {
  const std::vector<int32_t> steps[] = {
      {8, 224, 225, 8},                // at the edge of a short piece
      {20, 5000, 3, 300000, 20},       // short, long, short, long, short
      {100000, 50, 100000},            // long to short and back
      {1, 2, 64, 200},                 // short only
  };
  for (const auto& sizes : steps) {
    Owned d;
    Append(*d, 4, "head");
    PPieceHeader middle;
    TLxBlobData::AllocPiece(middle, sizes[0]);
    d->AppendPiece(middle);
    Append(*d, 4, "tail");
    int32_t used = 0;
    std::string expected;
    // Each pass fills the piece at its present size and then resizes it to the next one in the
    // list. The last pass has no next size, so it only fills and leaves the loop; hence the bound
    // is one higher than usual.
    for (size_t i = 1; i <= sizes.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "step " << i);
      // Fill the piece up to its capacity with a pattern, then resize it.
      const int32_t capacity = middle->Size;
      // Filling starts behind the bytes that survived the resize. The pattern depends on the
      // position alone, so it continues without a break.
      for (int32_t k = used; k < capacity; ++k) TLxBlobData::BlobPieceData(middle)[k] = static_cast<uint8_t>('a' + k % 26);
      middle->Used = used = capacity;
      // Taken before the resize, so the comparison after it shows a byte lost or changed by the
      // move.
      expected.assign(reinterpret_cast<const char*>(TLxBlobData::BlobPieceData(middle)), static_cast<size_t>(used));
      if (i == sizes.size()) break;
      d->ReallocPiece(middle, sizes[i]);
      ASSERT_EQ(middle->Size, sizes[i]);
      // Shrinking cuts the used bytes and growing leaves them alone: 5000 to 3 keeps 3, and 3 to
      // 300000 still has 3.
      used = std::min(used, sizes[i]);
      expected.resize(static_cast<size_t>(used));
      EXPECT_EQ(middle->Used, used);
      EXPECT_EQ(d->GetFirstPiece()->Next, middle);
      EXPECT_EQ(middle->Next->Prev, middle);
      EXPECT_EQ(middle->Owner, d.data);
      EXPECT_EQ(Value(*d), "head" + expected + "tail");
    }
    EXPECT_EQ(Value(*d), "head" + expected + "tail");
    d->CompressPiece(middle);
    d->Compress(0);
    EXPECT_EQ(Value(*d), "head" + expected + "tail");
  }
}

// ---------------------------------------------------------------------------
// Text sizes over pieces

// A chain whose pieces hold the given byte runs.
void Fill(TLxBlobData& data, const std::vector<std::string>& runs) {
  // A piece of capacity 0 is refused, so an empty run becomes a piece of 1 byte with none used.
  for (const auto& r : runs) Append(data, std::max<int32_t>(1, static_cast<int32_t>(r.size())), r);
  data.SetIsNull(false);
}

TEST(BlobData, WideSizeOfUtf8SplitAcrossPieces) {
  struct Case {
    const char* name;
    std::vector<std::string> runs;
    int64_t wideBytes;
  };
  // The size is counted in bytes, 2 for each UTF-16 unit. Thus a, é and b give 6, and a four-byte
  // character gives 4 because it becomes a surrogate pair. A cut-off sequence counts as one
  // replacement character, while stray continuation bytes and both bytes of C0 AF count one each.
  // The literal before b is split because b is a hex digit and would join the escape.
  const Case cases[] = {
      {"two-byte character split", {"a\xC3", "\xA9" "b"}, 6},
      {"three-byte character split 1|2", {"\xE2", "\x82\xAC"}, 2},
      {"three-byte character split 2|1", {"\xE2\x82", "\xAC"}, 2},
      {"four-byte character over four pieces", {"\xF0", "\x9F", "\x98", "\x80"}, 4},
      {"four-byte character with an empty piece inside", {"\xF0\x9F", "", "\x98\x80z"}, 6},
      {"truncated character at the end", {"ab\xE2\x82"}, 6},
      {"truncated character then more text", {"\xE2\x82", "x"}, 4},
      {"stray continuation bytes", {"\x80", "\x80"}, 4},
      {"overlong lead", {"\xC0", "\xAF"}, 4},
      {"ASCII", {"abc", "de"}, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Owned d;
    Fill(*d, c.runs);
    EXPECT_EQ(d->GetWideSize(), c.wideBytes);
    TBlob blob(false);
    blob.SetData(d.data);
    // The size is computed without building the text, so it is checked against the length of the
    // text really converted.
    EXPECT_EQ(static_cast<int64_t>(2 * blob.ReadWideText().size()), c.wideBytes);
  }
}

std::string Utf16Bytes(std::u16string_view text) {
  return std::string(reinterpret_cast<const char*>(text.data()), 2 * text.size());
}

TEST(BlobData, AnsiSizeOfUtf16SplitAcrossPieces) {
  const std::string text = Utf16Bytes(u"a\u00E9\u20AC\U0001F600z");  // 1 + 2 + 3 + 4 + 1 UTF-8 bytes
  struct Case {
    const char* name;
    std::vector<size_t> cuts;  // piece boundaries in the bytes
    int64_t extraOdd;          // odd trailing byte appended
    int64_t ansiBytes;
  };
  // The text takes 12 bytes in UTF-16, so an odd cut falls inside a unit, whose two halves have to
  // be joined across pieces. The result must not depend on the cuts. A single byte left over at
  // the end counts as one more character, which makes 11 into 12.
  const Case cases[] = {
      {"one piece", {}, 0, 11},
      {"units split at odd positions", {1, 3, 5, 7, 9, 11}, 0, 11},
      {"surrogate pair split between its units", {6}, 0, 11},
      {"surrogate pair split inside a unit", {7}, 0, 11},
      {"every byte a piece", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 0, 11},
      {"odd trailing byte", {5}, 1, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = text + (c.extraOdd ? std::string("A") : std::string());
    std::vector<std::string> runs;
    size_t from = 0;
    // Each cut closes one run, and the rest after the last cut forms the final one, so no cuts
    // give a single piece.
    for (size_t cut : c.cuts) {
      runs.push_back(bytes.substr(from, cut - from));
      from = cut;
    }
    runs.push_back(bytes.substr(from));
    Owned d;
    Fill(*d, runs);
    EXPECT_EQ(d->GetAnsiSize(), c.ansiBytes);
    TBlob blob(true);
    blob.SetData(d.data);
    EXPECT_EQ(static_cast<int64_t>(blob.ReadAnsiText().size()), c.ansiBytes);
  }
}

TEST(BlobData, LoneSurrogatesAndOddBytes) {
  struct Case {
    std::string bytes;
    std::string utf8;
  };
  // A surrogate without its partner becomes U+FFFD, which is EF BF BD in UTF-8. A byte left over
  // at the end is read as the character of that value: E9 becomes é, or C3 A9. It does not
  // complete a surrogate before it.
  const Case cases[] = {
      {Utf16Bytes(u"\xD800"), "\xEF\xBF\xBD"},
      {Utf16Bytes(u"\xDC00" "a"), "\xEF\xBF\xBD" "a"},
      {Utf16Bytes(u"\xD800") + "A", "\xEF\xBF\xBD" "A"},
      {"A", "A"},
      {Utf16Bytes(u"b") + "\xE9", "b\xC3\xA9"},
  };
  for (const auto& c : cases) {
    Owned d;
    Fill(*d, {c.bytes});
    TBlob blob(true);
    blob.SetData(d.data);
    EXPECT_EQ(blob.ReadAnsiText(), c.utf8);
    EXPECT_EQ(blob.GetAnsiSize(), static_cast<int64_t>(c.utf8.size()));
  }
}

// ---------------------------------------------------------------------------
// Blobs

struct Blob {
  TBlob* blob;
  explicit Blob(bool unicode = false) : blob(new TBlob(unicode)) {}
  // Takes over the reference of a blob made elsewhere, such as a clone, and frees it at the end of
  // the scope.
  explicit Blob(TBlob* b) : blob(b) {}
  ~Blob() { blob->Free(); }
  TBlob* operator->() { return blob; }
};

TEST(Blob, NullEmptyAndText) {
  Blob b;
  EXPECT_TRUE(b->GetIsNull());
  EXPECT_TRUE(b->IsEmpty());
  b->Write(0, 0, "");
  EXPECT_FALSE(b->GetIsNull());
  b->SetAsString("hello");
  EXPECT_EQ(b->GetAsString(), "hello");
  EXPECT_EQ(b->GetAsBytes(), (std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'}));
  b->SetAsString("");
  EXPECT_EQ(b->GetSize(), 0);
  // This blob is not Unicode, so the wide text is stored as UTF-8: 3 bytes for the euro sign and 1
  // for the digit. GetWideSize answers with 4 because the two characters take 2 bytes each in
  // UTF-16. GetAnsiSize is meant for Unicode blobs and fails a check here.
  b->WriteWideText(u"\u20AC1");
  EXPECT_EQ(b->GetAsString(), "\xE2\x82\xAC" "1");
  EXPECT_EQ(b->ReadWideText(), u"\u20AC1");
  EXPECT_EQ(b->GetWideSize(), 4);
  EXPECT_THROW(b->GetAnsiSize(), EAssertionFailed);
}

TEST(Blob, SwitchingTheKindConvertsTheText) {
  Blob b;
  b->SetAsString("abc");
  // Changing the kind rewrites the stored bytes, so abc grows from 3 to 6. Both writers convert to
  // the blob's present kind: the 5 UTF-8 bytes written below are stored as 3 units, and switching
  // back restores them.
  b->SetIsUnicode(true);
  EXPECT_EQ(b->GetSize(), 6);
  EXPECT_EQ(b->ReadWideText(), u"abc");
  b->WriteAnsiText("\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(b->GetSize(), 6);
  EXPECT_EQ(b->GetAnsiSize(), 5);
  b->SetIsUnicode(false);
  EXPECT_EQ(b->GetAsString(), "\xC3\xA9t\xC3\xA9");
  Blob empty;
  empty->SetIsUnicode(true);
  EXPECT_TRUE(empty->GetIsUnicode());
  EXPECT_EQ(empty->GetSize(), 0);
}

TEST(Blob, CachedModeKeepsTheFirstState) {
  Blob b;
  // Without MarkCached there is no rollback to enable, so the call is refused.
  EXPECT_THROW(b->EnableRollback(), Exception);
  b->SetAsString("first");
  b->MarkCached();
  // The first change after MarkCached puts the old value aside, and the second must not replace
  // it. The value goes from first to FIRst to FIRstSECD, while the kept state remains first.
  b->Write(0, 3, "FIR");
  b->Write(5, 4, "SECD");
  EXPECT_EQ(b->GetAsString(), "FIRstSECD");
  ASSERT_TRUE(b->HasRollback());
  // Switches reading over to the kept state and returns the blob. The switch stays on until it is
  // turned off, as the next line does.
  EXPECT_EQ(b->UseRollbackData(true)->GetAsString(), "first");
  b->UseRollbackData(false);
  b->Rollback();
  EXPECT_FALSE(b->HasRollback());
  EXPECT_EQ(b->GetAsString(), "first");
  b->Truncate(2);
  // Throws away the state kept by Truncate, so the Rollback that follows has nothing to restore
  // and fi remains the value.
  b->CancelRollback();
  b->Rollback();
  EXPECT_EQ(b->GetAsString(), "fi");
  // Clear keeps a rollback state as well, and from null the blob returns to fi.
  b->Clear();
  EXPECT_TRUE(b->GetIsNull());
  b->Rollback();
  EXPECT_EQ(b->GetAsString(), "fi");
}

TEST(Blob, ClonesShareData) {
  Blob b;
  b->SetAsString("old");
  b->MarkCached();
  b->SetAsString("new");
  // The first flag picks the kept state and the second the current value; with neither, the clone
  // is null. Clones point to the same data object instead of copying bytes, as the pointer
  // comparisons below confirm.
  Blob oldValue(b->CreateClone(true, false));
  Blob current(b->CreateClone(false, true));
  Blob empty(b->CreateClone(false, false));
  EXPECT_EQ(oldValue->GetAsString(), "old");
  EXPECT_EQ(oldValue->GetData(), b->GetRollbackData());
  EXPECT_EQ(current->GetAsString(), "new");
  EXPECT_EQ(current->GetData(), b->GetData());
  EXPECT_TRUE(empty->GetIsNull());
  // While the kept state is in view, replacing the data is refused. The switch is turned off again
  // before the blob is freed.
  b->UseRollbackData(true);
  EXPECT_THROW(b->SetData(current->GetData()), EAssertionFailed);
  b->UseRollbackData(false);
}

// A blob counting the writes it receives.
class TCountingBlob : public TBlob {
 public:
  using TBlob::TBlob;
  // Records each size before passing the call on, so the chunks chosen by Assign become visible.
  void Write(int64_t position, int64_t count, const void* source) override {
    counts.push_back(count);
    TBlob::Write(position, count, source);
  }
  std::vector<int64_t> counts;
};

TEST(Blob, AssignCopiesInChunks) {
  Blob source;
  std::vector<uint8_t> bytes(200000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  source->SetAsBytes(bytes);
  auto* dest = new TCountingBlob(true);
  Blob hold(dest);
  dest->Assign(source.blob);
  // 200000 bytes are 3 chunks of 65536, which make 196608, and a rest of 3392. The target was
  // created as Unicode and takes over the kind of its source, so the bytes arrive unconverted.
  EXPECT_EQ(dest->counts, (std::vector<int64_t>{65536, 65536, 65536, 3392}));
  EXPECT_FALSE(dest->GetIsUnicode());
  EXPECT_EQ(dest->GetAsBytes(), bytes);
}

// The road of a memo: written in small pieces with a character split across
// two of them, truncated inside a character, rolled back and copied.
TEST(Blob, Utf8ValueAcrossPiecesTruncatedRolledBackAndCopied) {
  Blob b;
  b->GetData()->SetPieceSize(3);
  b->GetData()->SetLargePieceSize(3);
  const std::string text = "a\xC3\xA9" "b\xE2\x82\xAC" "c\xF0\x9F\x98\x80";  // aébç€c😀 in 12 bytes
  // Steps of 2 bytes cut through characters: é lies at 1 and 2, so its halves come from different
  // writes, and the euro sign at 4 to 6 is cut as well.
  for (size_t i = 0; i < text.size(); i += 2) b->Write(static_cast<int64_t>(i), 2, text.data() + i);
  ASSERT_GT(Sizes(*b->GetData()).size(), 3u);
  EXPECT_EQ(b->GetAsString(), text);
  EXPECT_EQ(b->ReadWideText(), u"a\u00E9b\u20ACc\U0001F600");
  // Seven units: a, é, b, the euro sign, c and two for the surrogate pair.
  EXPECT_EQ(b->GetWideSize(), 2 * 7);

  b->MarkCached();
  // Leaves a, é, b and the first 2 of the euro sign's 3 bytes. The rest of that character reads as
  // one U+FFFD, which makes 4 units.
  b->Truncate(6);  // inside the euro sign
  EXPECT_EQ(b->GetAsString(), text.substr(0, 6));
  EXPECT_EQ(b->ReadWideText(), u"a\u00E9b\uFFFD");
  EXPECT_EQ(b->GetWideSize(), 2 * 4);
  // The rollback copy kept the old pieces, the current value is one piece.
  EXPECT_EQ(Sizes(*b->GetData()).size(), 1u);
  EXPECT_EQ(b->UseRollbackData(true)->GetWideSize(), 2 * 7);
  b->UseRollbackData(false);
  b->Rollback();
  EXPECT_EQ(b->GetAsString(), text);
  EXPECT_EQ(b->GetWideSize(), 2 * 7);

  Blob clone(b->CreateClone(false, true));
  EXPECT_EQ(clone->GetWideSize(), 2 * 7);
  Blob copy;
  copy->Assign(b.blob);
  copy->MarkCached();
  // ö takes 2 bytes just like é, so the size stays at 12. The copy has its own bytes, and the
  // source must not change.
  copy->Write(1, 2, "\xC3\xB6");  // é -> ö, an overwrite
  EXPECT_EQ(copy->GetSize(), 12);
  EXPECT_EQ(copy->ReadWideText(), u"a\u00F6b\u20ACc\U0001F600");
  EXPECT_EQ(b->GetAsString(), text);
  b->Compress(5);
  EXPECT_EQ(Sizes(*b->GetData()), (std::vector<int32_t>{5, 5, 2}));
  EXPECT_EQ(b->GetWideSize(), 2 * 7);
}

TEST(Blob, CompressedBlobsMakeTheirOwnKind) {
  Blob b(new TCompressedBlob(true));
  // NewBlob has to make an object of the blob's own class with the same Unicode setting, not a
  // plain TBlob.
  Blob fresh(b->NewBlob());
  EXPECT_STREQ(fresh->ClassInfo()->Name, "TCompressedBlob");
  EXPECT_TRUE(fresh->GetIsUnicode());
}

}  // namespace

namespace {

TEST(Blob, Streams) {
  Blob b;
  b->GetData()->SetPieceSize(4);
  MemoryStream in;
  const std::string text = "0123456789";
  in.Write(text.data(), 0, static_cast<int32_t>(text.size()));
  b->SetAsString("old value");
  // The stream was just written and not rewound here, and still all 10 bytes arrive, replacing the
  // old value.
  b->LoadFromStream(in);
  EXPECT_EQ(b->GetAsString(), text);
  MemoryStream out;
  out.Write("junk that goes", 0, 14);
  // Saving replaces what the stream held: 14 bytes before, 10 after. An empty value likewise
  // leaves it with length 0.
  b->SaveToStream(out);
  EXPECT_EQ(out.GetLength(), 10);
  TBytes bytes = out.ToArray();
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), text);
  MemoryStream empty;
  b->LoadFromStream(empty);
  EXPECT_EQ(b->GetSize(), 0);
  b->SaveToStream(out);
  EXPECT_EQ(out.GetLength(), 0);
}

TEST(Blob, OversizedPiecesAreRefused) {
  PPieceHeader piece = nullptr;
  // With the header added, the size would no longer fit into 32 bits. The request is refused and
  // the pointer stays null.
  EXPECT_THROW(TLxBlobData::AllocPiece(piece, INT32_MAX), Exception);
  EXPECT_EQ(piece, nullptr);
}

}  // namespace

namespace {

TEST(SharedObject, ThroughVariants) {
  auto* obj = new TVariantObject();
  Variant v(int32_t(5));
  // The variant holds a bare pointer and takes no reference, so the object has to live as long as
  // the variant or its copies are used. The number it held before is replaced.
  SharedObjectToVariant(obj, v);
  EXPECT_EQ(v.VType(), varByRef);
  EXPECT_EQ(obj->GetRefCount(), 1) << "no reference added";
  EXPECT_EQ(VariantToSharedObject(v), obj);
  {
    Variant copy = v;  // a bare pointer: copies do not own the object
    EXPECT_EQ(VariantToSharedObject(copy), obj);
  }
  // Empty, Null and a null pointer all mean no object and give nullptr. A variant of another type
  // fails an internal check instead.
  EXPECT_EQ(VariantToSharedObject(Variant()), nullptr);
  EXPECT_EQ(VariantToSharedObject(VarNull()), nullptr);
  EXPECT_EQ(VariantToSharedObject(VarFromByRef(0, nullptr)), nullptr);
  EXPECT_THROW(VariantToSharedObject(Variant(int32_t(1))), EAssertionFailed);
  TAttribute notShared;
  // A pointer to an object that is not shared is reported as an ordinary error. EAssertionFailed
  // has its own handler in front, so that an internal check failure is told apart from it.
  try {
    VariantToSharedObject(VarFromByRef(0, static_cast<TObject*>(&notShared)));
    ADD_FAILURE() << "accepted";
  } catch (const EAssertionFailed&) {
    ADD_FAILURE() << "an internal failure";
  } catch (const Exception& e) {
    EXPECT_EQ(e.GetMessage(), "Invalid SharedObject");
  }
  obj->Free();
}

TEST(SharedObject, VariantObjectsHoldAValue) {
  auto* obj = new TVariantObject();
  EXPECT_TRUE(VarIsEmpty(obj->GetValue()));
  obj->SetValue(Variant(std::string("text held by the object")));
  EXPECT_EQ(obj->GetValue().AsString(), "text held by the object");
  // GetValue returns a reference, so assigning to it changes the held value just as SetValue does.
  obj->GetValue() = Variant(int64_t(42));
  EXPECT_EQ(obj->GetValue().AsInt64(), 42);
  obj->SetValue(Variant(std::u16string(u"released with the object")));
  obj->Free();  // LeakSanitizer checks the variant's text
}

}  // namespace
