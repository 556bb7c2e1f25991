/*
 * Runs a block cipher in ECB, CBC, CTR or GCM mode on top of EncryptBlock and DecryptBlock, and
 * holds the byte routines this needs. A key comes first, since CheckKeySize wipes the IV with the
 * old key; CompleteKey then marks the object ready. The buffer methods check their arguments, copy
 * the source to the destination and let EncryptData or DecryptData work there in place. Between
 * calls CBC carries its state in FChain and CTR in FIV, while GCM takes each call as one whole
 * message and leaves its tag in FTagBlock.
 */
#include "transport/LxSymmetricAlgorithm.h"

#include <cstring>

#include "core/CLRClasses.h"
#include "platform/SecureRandom.h"

namespace {
const char* const SNoTransform = "%s has no transformation (OnTransform is not set)";
}  // namespace

// ---------------------------------------------------------------------------
// Bit and buffer routines
// ---------------------------------------------------------------------------

void SwapBytesArray(const uint32_t* source, uint32_t* dest, int32_t count) {
  // The count is in 32-bit words, not bytes. Each word is read before it is written, so source and
  // dest may be the same array.
  for (int32_t i = 0; i < count; ++i) dest[i] = SwapBytes32(source[i]);
}

// The offset counts 32-bit words but count is in bytes: offset 2 with count 6 changes bytes 8 to
// 13 of dest, four as one word and two singly. The words go through memcpy because neither pointer
// has to be aligned.
void XorBlock(void* dest, int32_t wordOffset, const void* source, int32_t count) {
  if (dest == nullptr || source == nullptr || count <= 0) return;
  uint8_t* d = static_cast<uint8_t*>(dest) + 4 * static_cast<ptrdiff_t>(wordOffset);
  const uint8_t* s = static_cast<const uint8_t*>(source);
  int32_t i = 0;
  for (; i + 4 <= count; i += 4) {
    uint32_t a, b;
    std::memcpy(&a, d + i, 4);
    std::memcpy(&b, s + i, 4);
    a ^= b;
    std::memcpy(d + i, &a, 4);
  }
  for (; i < count; ++i) d[i] ^= s[i];
}

// Each output byte is the top byte of a running seed that has already taken in the input byte, so
// a byte's result depends on all bytes before it. With seed 0, a byte 1 makes the seed 134775814
// and is replaced by 8. Passing the returned seed to the next call gives the same bytes as one
// call over the joined buffer.
uint32_t ScrambleBytes(uint32_t seed, void* buffer, int32_t count) {
  if (buffer == nullptr) return seed;
  uint8_t* p = static_cast<uint8_t*>(buffer);
  for (int32_t i = 0; i < count; ++i) {
    seed = (seed ^ p[i]) * 134775813u + 1u;
    p[i] = static_cast<uint8_t>(seed >> 24);
  }
  return seed;
}

// The sign is the reverse of memcmp: the result is positive when a has the smaller byte at the
// first difference. Bytes 1 in a and 3 in b give 2.
int32_t CompareBytes(const void* a, const void* b, int32_t count) {
  const uint8_t* pa = static_cast<const uint8_t*>(a);
  const uint8_t* pb = static_cast<const uint8_t*>(b);
  for (int32_t i = 0; i < count; ++i)
    if (pa[i] != pb[i]) return static_cast<int32_t>(pb[i]) - static_cast<int32_t>(pa[i]);
  return 0;
}

void WriteUInt32BE(uint32_t value, void* buffer, int32_t position) {
  uint8_t* p = static_cast<uint8_t*>(buffer) + position;
  p[0] = static_cast<uint8_t>(value >> 24);
  p[1] = static_cast<uint8_t>(value >> 16);
  p[2] = static_cast<uint8_t>(value >> 8);
  p[3] = static_cast<uint8_t>(value);
}

// Differences are gathered over the full length with no early exit, so the running time does not
// tell where the first mismatch lies. A count of 0 compares as equal, so callers must check
// lengths themselves.
bool ConstantTimeEqual(const void* a, const void* b, size_t count) {
  const volatile uint8_t* pa = static_cast<const volatile uint8_t*>(a);
  const volatile uint8_t* pb = static_cast<const volatile uint8_t*>(b);
  uint8_t diff = 0;
  for (size_t i = 0; i < count; ++i) diff = static_cast<uint8_t>(diff | (pa[i] ^ pb[i]));
  return diff == 0;
}

// The writes go through a volatile pointer because a compiler may drop a plain memset on memory
// that is not read again, such as a buffer about to be freed.
void SecureZero(void* p, size_t count) {
  if (p == nullptr || count == 0) return;
  volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
  for (size_t i = 0; i < count; ++i) v[i] = 0;
}

namespace {

// GHASH reads its blocks as big-endian numbers; the unconditional swap gives that on a
// little-endian host. The memcpy allows an unaligned p.
inline uint64_t LoadBE64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}
inline void StoreBE64(uint8_t* p, uint64_t v) {
  v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}

// The reduction constants of the 4-bit GHASH steps: the polynomial's low
// terms (E1 followed by zeros) for each of the four bits shifted out.
struct TGHashReduction {
  uint64_t Value[16];
  constexpr TGHashReduction() : Value() {
    for (unsigned r = 0; r < 16; ++r) {
      uint64_t v = 0;
      for (unsigned b = 0; b < 4; ++b)
        if (r & (1u << b)) v ^= static_cast<uint64_t>(0xE100u >> (3 - b));
      // Bit b of r contributes E100 shifted right by 3 - b, and the sum moves to the top 16 bits.
      // In hex, r = 8 gives E100, r = 1 gives 1C20, and r = 9 gives their XOR, FD20.
      Value[r] = v << 48;
    }
  }
};
constexpr TGHashReduction GHashReduction;

}  // namespace

// ---------------------------------------------------------------------------
// TSymmetricAlgorithm
// ---------------------------------------------------------------------------

TSymmetricAlgorithm::TSymmetricAlgorithm(int32_t blockSize, int32_t keyBufferSize, int32_t minBits,
                                         int32_t maxBits, int32_t skipBits) {
  FKeySizes.MinSize = minBits;
  FKeySizes.MaxSize = maxBits;
  FKeySizes.SkipSize = skipBits;
  FBlockSize = blockSize;
  FKeyBufferSize = keyBufferSize;
  // Until a key is set, GenerateKey makes keys of the largest size.
  FKeySize = maxBits / 8;
  // EncryptBlock and DecryptBlock take their position in words, so block b starts at b *
  // FBlockWords; with 16-byte blocks, block 3 is at word 12.
  FBlockWords = blockSize / 4;
  size_t b = static_cast<size_t>(blockSize);
  FWorkBlock.assign(b, 0);
  FChain.assign(b, 0);
  FIV.assign(b, 0);
  FTagBlock.assign(b, 0);
  FGHashBlock.assign(b, 0);
  FCounter.assign(b, 0);
  FKeySchedule.assign(static_cast<size_t>(keyBufferSize), 0);
  FMode = cmCBC;
}

TSymmetricAlgorithm::~TSymmetricAlgorithm() { Wipe(); }

// The buffers are zeroed but keep their sizes, so the object can take a new key afterwards. Until
// then CheckReady refuses any work.
void TSymmetricAlgorithm::Wipe() {
  FKeySet = false;
  FGcmIVUsed = false;
  SecureZero(FIV.data(), FIV.size());
  SecureZero(FChain.data(), FChain.size());
  SecureZero(FWorkBlock.data(), FWorkBlock.size());
  SecureZero(FTagBlock.data(), FTagBlock.size());
  SecureZero(FGHashBlock.data(), FGHashBlock.size());
  SecureZero(FCounter.data(), FCounter.size());
  SecureZero(FKeySchedule.data(), FKeySchedule.size());
  SecureZero(FGHashHigh, sizeof(FGHashHigh));
  SecureZero(FGHashLow, sizeof(FGHashLow));
}

void TSymmetricAlgorithm::Clear() { Wipe(); }

// Puts the chain back to the IV after EncryptInPlace, so that each CBC call there starts afresh;
// the old chain value stays in FWorkBlock. CTR is not rewound by this, because its counter is FIV
// itself.
void TSymmetricAlgorithm::ResetChain() {
  if (std::memcmp(FChain.data(), FIV.data(), FIV.size()) != 0) {
    std::memcpy(FWorkBlock.data(), FChain.data(), FChain.size());
    std::memcpy(FChain.data(), FIV.data(), FIV.size());
  }
}

void TSymmetricAlgorithm::SetMode(uint8_t value) {
  if (value == FMode) return;
  if (value > cmGCM) throw Exception(Format(mvconsts::sinvalidciphermode, static_cast<int>(value)));
  if (value == cmGCM) {
    if (FBlockSize != 16) throw Exception(mvconsts::sgcmcannotbeused);
    // The tables depend on the key. If the key came first they are built here, otherwise
    // CompleteKey builds them. FMode changes only after this, so a refused mode leaves the old one
    // in force.
    if (FKeySet) BuildGHashTable();
  }
  FMode = value;
}

void TSymmetricAlgorithm::SetKey(const std::vector<uint8_t>& key) {
  const int32_t previous = FKeySize;
  FKeySize = static_cast<int32_t>(key.size());
  try {
    SetKeySchedule(key, FIV.data());
  } catch (...) {
    // A refused key leaves the size that GenerateKey uses as it was.
    FKeySize = previous;
    throw;
  }
}

void TSymmetricAlgorithm::CheckKeySize(int32_t size) {
  // The old key and IV go before the size is judged, so even a refused size leaves the object
  // without a key.
  Clear();
  int64_t bits = static_cast<int64_t>(size) * 8;
  bool ok = false;
  if (bits >= FKeySizes.MinSize && bits <= FKeySizes.MaxSize) {
    // A step of 0 allows the minimum size alone. With sizes from 128 to 256 bits in steps of 64,
    // 24 bytes pass, as 192 - 128 is a multiple of 64, while 20 bytes fail, as 160 - 128 = 32 is
    // not.
    if (FKeySizes.SkipSize == 0)
      ok = bits == FKeySizes.MinSize;
    else
      ok = (bits - FKeySizes.MinSize) % FKeySizes.SkipSize == 0;
  }
  if (!ok)
    throw Exception(Format(mvconsts::sinvalidkeysize, ClassName(), static_cast<int>(FKeySizes.MinSize / 8),
                           static_cast<int>(FKeySizes.MaxSize / 8)));
}

// Last step of setting a key; the key schedule must be filled in by now, since both EncryptBlock
// and BuildGHashTable use it. With no IV source, whatever FIV holds is encrypted to become the IV,
// which after CheckKeySize is a block of zeros. A source that is FIV itself is left in place, as
// memcpy must not copy a buffer onto itself.
void TSymmetricAlgorithm::CompleteKey(const uint8_t* ivSource) {
  if (ivSource == nullptr)
    EncryptBlock(FIV.data(), 0, 0);
  else if (ivSource != FIV.data())
    std::memcpy(FIV.data(), ivSource, FIV.size());
  std::memcpy(FChain.data(), FIV.data(), FIV.size());
  FKeySet = true;
  FGcmIVUsed = false;
  if (FMode == cmGCM) BuildGHashTable();
}

bool TSymmetricAlgorithm::QueryInterface(const TGUID& iid, void** object) {
  if (iid != IID_ISymmetricTransform) {
    *object = nullptr;
    return false;
  }
  // The reference is taken on behalf of the caller, who has to release it.
  AddRef();
  *object = static_cast<ISymmetricTransform*>(this);
  return true;
}

void TSymmetricAlgorithm::Transform(const void* source, void* dest, int32_t count) {
  if (!OnTransform) throw Exception(Format(SNoTransform, ClassName()));
  OnTransform(source, dest, count);
}

void TSymmetricAlgorithm::SetIV(const void* iv, int32_t offset, int32_t count) {
  // A cipher that reports a block size of 1 may have no IV at all, so an empty one is accepted and
  // changes nothing.
  if (GetBlockSize() == 1 && count == 0) return;
  if (count <= 0 || count > FBlockSize || offset < 0 || iv == nullptr) throw Exception(mvconsts::sinvalidiv);
  const uint8_t* src = static_cast<const uint8_t*>(iv) + offset;
  if (FMode != cmGCM) {
    // A shorter IV replaces only the leading bytes: 8 bytes in a 16-byte block leave bytes 8 to 15
    // as they were.
    std::memcpy(FIV.data(), src, static_cast<size_t>(count));
  } else if (count == 12) {
    // A 12-byte GCM IV is used as it stands, followed by a 32-bit big-endian counter that starts
    // at 1.
    std::memcpy(FIV.data(), src, 12);
    FIV[12] = 0;
    FIV[13] = 0;
    FIV[14] = 0;
    FIV[15] = 1;
  } else {
    // The GHASH form needs the hash subkey of the current key.
    if (!FKeySet) throw Exception(Format(mvconsts::snotinitialized, ClassName()));
    uint8_t j0[16] = {};
    GHashFold(j0, src, static_cast<size_t>(count));
    uint8_t lengths[16] = {};
    // The closing block holds the IV length in bits in its last 8 bytes, so a 16-byte IV puts 128
    // there.
    StoreBE64(lengths + 8, static_cast<uint64_t>(count) * 8);
    GHashFold(j0, lengths, 16);
    std::memcpy(FIV.data(), j0, 16);
  }
  std::memcpy(FChain.data(), FIV.data(), FIV.size());
  // A new IV allows one more GCM encryption; EncryptBufferAt refuses a second one under the same
  // setting.
  FGcmIVUsed = false;
}

void TSymmetricAlgorithm::SetIVBytes(const std::vector<uint8_t>& iv) {
  SetIV(iv.data(), 0, static_cast<int32_t>(iv.size()));
}

void TSymmetricAlgorithm::ClearIV() {
  SecureZero(FIV.data(), FIV.size());
  SecureZero(FChain.data(), FChain.size());
  SecureZero(FTagBlock.data(), FTagBlock.size());
  SecureZero(FGHashBlock.data(), FGHashBlock.size());
  SecureZero(FCounter.data(), FCounter.size());
}

// The IV always fills a whole block. In GCM that is 16 bytes, so SetIV takes the GHASH path and
// needs a key to be set already.
void TSymmetricAlgorithm::GenerateIV() {
  std::vector<uint8_t> iv(static_cast<size_t>(FBlockSize));
  GetSecureRandomBytes(iv.data(), iv.size());
  SetIVBytes(iv);
  SecureZero(iv.data(), iv.size());
}

void TSymmetricAlgorithm::GenerateKey() {
  std::vector<uint8_t> key(static_cast<size_t>(FKeySize));
  GetSecureRandomBytes(key.data(), key.size());
  SetKey(key);
  SecureZero(key.data(), key.size());
}

// A raw pointer does not tell the buffer's size, so only signs and null are checked and the
// message carries -1 as the size. CheckBytesRange does the full check for vectors.
void TSymmetricAlgorithm::CheckRange(const void* p, int32_t offset, int32_t count) const {
  if (offset < 0 || count < 0 || (p == nullptr && count > 0))
    throw ArgumentException(Format(mvconsts::sinvalidcryptrange, ClassName(), offset, count, -1));
}

void TSymmetricAlgorithm::EncryptBuffer(const void* source, void* dest, int32_t count) {
  EncryptBufferAt(source, 0, count, dest, 0);
}

void TSymmetricAlgorithm::EncryptBufferAt(const void* source, int32_t sourceOffset, int32_t count, void* dest,
                                          int32_t destOffset) {
  CheckRange(source, sourceOffset, count);
  CheckRange(dest, destOffset, count);
  CheckReady();
  // An empty GCM message still goes on, because it has a tag that covers the associated data.
  if (count == 0 && FMode != cmGCM) return;
  uint8_t* d = static_cast<uint8_t*>(dest) + destOffset;
  const uint8_t* s = static_cast<const uint8_t*>(source) + sourceOffset;
  // Refuse before anything is copied, so that the destination is untouched.
  if (FMode == cmECB && GetBlockSize() > 1 && count % FBlockSize != 0)
    throw Exception(Format(mvconsts::spartialblock, count, FBlockSize, ClassName()));
  if (FMode == cmGCM && FGcmIVUsed) throw Exception(mvconsts::sgcmivreused);
  // Source and destination may overlap, hence memmove; the cipher then works on the destination
  // alone.
  if (count > 0 && d != s) std::memmove(d, s, static_cast<size_t>(count));
  EncryptData(d, count);
}

void TSymmetricAlgorithm::EncryptInPlace(void* data, int32_t count) {
  EncryptBuffer(data, data, count);
  ResetChain();
}

void TSymmetricAlgorithm::DecryptBuffer(const void* source, void* dest, int32_t count) {
  DecryptBufferAt(source, 0, count, dest, 0);
}

void TSymmetricAlgorithm::DecryptBufferAt(const void* source, int32_t sourceOffset, int32_t count, void* dest,
                                          int32_t destOffset) {
  CheckRange(source, sourceOffset, count);
  CheckRange(dest, destOffset, count);
  CheckReady();
  if (count == 0 && FMode != cmGCM) return;
  uint8_t* d = static_cast<uint8_t*>(dest) + destOffset;
  const uint8_t* s = static_cast<const uint8_t*>(source) + sourceOffset;
  if (FMode == cmECB && GetBlockSize() > 1 && count % FBlockSize != 0)
    throw Exception(Format(mvconsts::spartialblock, count, FBlockSize, ClassName()));
  if (count > 0 && d != s) std::memmove(d, s, static_cast<size_t>(count));
  DecryptData(d, count);
}

namespace {
void CheckBytesRange(const TSymmetricAlgorithm& c, const std::vector<uint8_t>& v, int32_t offset, int32_t count) {
  // The sum is formed in 64 bits, since two large int32_t values could overflow when added and
  // slip past the comparison.
  if (offset < 0 || count < 0 || static_cast<uint64_t>(offset) + static_cast<uint64_t>(count) > v.size())
    throw ArgumentException(Format(mvconsts::sinvalidcryptrange, c.ClassName(), offset, count,
                                   static_cast<int>(v.size())));
}
}  // namespace

void TSymmetricAlgorithm::EncryptBytes(const std::vector<uint8_t>& source, int32_t sourceOffset, int32_t count,
                                       std::vector<uint8_t>& dest, int32_t destOffset) {
  CheckBytesRange(*this, source, sourceOffset, count);
  CheckBytesRange(*this, dest, destOffset, count);
  EncryptBufferAt(source.data(), sourceOffset, count, dest.data(), destOffset);
}

void TSymmetricAlgorithm::DecryptBytes(const std::vector<uint8_t>& source, int32_t sourceOffset, int32_t count,
                                       std::vector<uint8_t>& dest, int32_t destOffset) {
  CheckBytesRange(*this, source, sourceOffset, count);
  CheckBytesRange(*this, dest, destOffset, count);
  DecryptBufferAt(source.data(), sourceOffset, count, dest.data(), destOffset);
}

void TSymmetricAlgorithm::CheckReady() const {
  if (!FKeySet) throw Exception(Format(mvconsts::snotinitialized, ClassName()));
}

// Counts up as a big-endian number: a byte that wraps to 0 carries into the one before it, so an
// ending of 00 FF becomes 01 00. The carry stops at byte 1, and byte 0 keeps its value.
void TSymmetricAlgorithm::IncrementCounter(uint8_t* counter) const {
  for (int32_t i = FBlockSize - 1; i >= 1; --i)
    if (++counter[i] != 0) break;
}

namespace {
// GCM's counter step: the low 32 bits, modulo 2^32.
inline void IncrementCounter32(uint8_t* counter) {
  for (int i = 15; i >= 12; --i)
    if (++counter[i] != 0) break;
}
}  // namespace

void TSymmetricAlgorithm::EncryptData(uint8_t* data, int32_t count) {
  const int32_t bs = FBlockSize;
  const int32_t whole = count / bs;
  const int32_t n = count % bs;
  uint8_t* tail = data + static_cast<ptrdiff_t>(whole) * bs;
  switch (FMode) {
    case cmECB:
      for (int32_t b = 0; b < whole; ++b) EncryptBlock(data, b * FBlockWords, 0);
      // By way of EncryptBufferAt, a remainder arrives here only when GetBlockSize is not above 1.
      // DecryptData uses EncryptBlock for such a tail too.
      if (n > 0) {
        std::memcpy(FWorkBlock.data(), tail, static_cast<size_t>(n));
        EncryptBlock(FWorkBlock.data(), 0, n);
        std::memcpy(tail, FWorkBlock.data(), static_cast<size_t>(n));
      }
      break;
    case cmCBC:
      for (int32_t b = 0; b < whole; ++b) {
        uint8_t* block = data + static_cast<ptrdiff_t>(b) * bs;
        XorBlock(block, 0, FChain.data(), bs);
        EncryptBlock(data, b * FBlockWords, 0);
        // The ciphertext block becomes the chain for the next one, also across calls, so a message
        // may be passed in pieces of whole blocks.
        std::memcpy(FChain.data(), block, static_cast<size_t>(bs));
      }
      if (n > 0) {
        // A short tail is XORed with the encrypted chain instead of being padded, so the output is
        // as long as the input: 20 bytes with 16-byte blocks are one normal block and 4 bytes
        // handled here. The chain is then changed as well, so that a following call does not start
        // from the same value.
        std::memcpy(FWorkBlock.data(), FChain.data(), static_cast<size_t>(bs));
        EncryptBlock(FWorkBlock.data(), 0, n);
        XorBlock(tail, 0, FWorkBlock.data(), n);
        XorBlock(FChain.data(), 0, FWorkBlock.data(), bs);
      }
      break;
    case cmCTR:
      // The extra round takes the tail: 20 bytes with 16-byte blocks run b = 0 with 16 bytes and b
      // = 1 with 4, while 32 bytes stop at b = 2 with length 0. A tail uses up a whole counter
      // value and the rest of its key stream is dropped, so split calls match a single one only
      // when cut at block boundaries.
      for (int32_t b = 0; b <= whole; ++b) {
        int32_t len = b < whole ? bs : n;
        if (len == 0) break;
        std::memcpy(FWorkBlock.data(), FIV.data(), static_cast<size_t>(bs));
        EncryptBlock(FWorkBlock.data(), 0, 0);
        XorBlock(data + static_cast<ptrdiff_t>(b) * bs, 0, FWorkBlock.data(), len);
        IncrementCounter(FIV.data());
      }
      break;
    case cmGCM: {
      // Set before the first block, so the IV counts as used even if the work below is cut short
      // by an exception.
      FGcmIVUsed = true;
      GcmStart();
      // The position is 64-bit because adding 16 near the top of the int32_t range would overflow.
      for (int64_t pos = 0; pos < count; pos += 16) {
        size_t len = static_cast<size_t>(count - pos < 16 ? count - pos : 16);
        // The counter moves before its first use, because its starting value is kept for masking
        // the tag in GcmStart. After a 12-byte IV the data therefore begins at counter 2.
        IncrementCounter32(FCounter.data());
        std::memcpy(FWorkBlock.data(), FCounter.data(), 16);
        EncryptBlock(FWorkBlock.data(), 0, 0);
        XorBlock(data + pos, 0, FWorkBlock.data(), static_cast<int32_t>(len));
        // This must follow the XOR: GHASH covers the ciphertext, which is also what DecryptData
        // folds in.
        GHashFold(FGHashBlock.data(), data + pos, len);
      }
      GcmFinish(count);
      break;
    }
    default:
      break;
  }
}

void TSymmetricAlgorithm::DecryptData(uint8_t* data, int32_t count) {
  const int32_t bs = FBlockSize;
  const int32_t whole = count / bs;
  const int32_t n = count % bs;
  uint8_t* tail = data + static_cast<ptrdiff_t>(whole) * bs;
  switch (FMode) {
    case cmECB:
      for (int32_t b = 0; b < whole; ++b) DecryptBlock(data, b * FBlockWords, 0);
      if (n > 0) {
        std::memcpy(FWorkBlock.data(), tail, static_cast<size_t>(n));
        EncryptBlock(FWorkBlock.data(), 0, n);
        std::memcpy(tail, FWorkBlock.data(), static_cast<size_t>(n));
      }
      break;
    case cmCBC: {
      // DecryptBlock overwrites the ciphertext that the next block needs as its chain, so a copy
      // is kept here. The array limits the block size in this mode to 32 bytes.
      uint8_t kept[32];
      for (int32_t b = 0; b < whole; ++b) {
        uint8_t* block = data + static_cast<ptrdiff_t>(b) * bs;
        std::memcpy(kept, block, static_cast<size_t>(bs));
        DecryptBlock(data, b * FBlockWords, 0);
        XorBlock(block, 0, FChain.data(), bs);
        std::memcpy(FChain.data(), kept, static_cast<size_t>(bs));
      }
      SecureZero(kept, sizeof(kept));
      if (n > 0) {
        // The tail repeats the steps of EncryptData exactly, since XOR with the same key stream
        // undoes itself and the chain ends up equal on both sides.
        std::memcpy(FWorkBlock.data(), FChain.data(), static_cast<size_t>(bs));
        EncryptBlock(FWorkBlock.data(), 0, n);
        XorBlock(tail, 0, FWorkBlock.data(), n);
        XorBlock(FChain.data(), 0, FWorkBlock.data(), bs);
      }
      break;
    }
    case cmCTR:
      EncryptData(data, count);
      break;
    case cmGCM: {
      // The tag is checked over the ciphertext before anything is decrypted:
      // on a mismatch the buffer still holds the ciphertext.
      GcmStart();
      GHashFold(FGHashBlock.data(), data, static_cast<size_t>(count));
      GcmFinish(count);
      // The size test comes first because the comparison reads 16 bytes; it also refuses shortened
      // tags.
      bool ok = FExpectedTag.size() == 16 && ConstantTimeEqual(FExpectedTag.data(), FTagBlock.data(), 16);
      if (!ok) throw Exception(mvconsts::sinvalidencdata);
      // GcmStart left FCounter at the IV, so the key stream matches the one in EncryptData.
      // Decryption neither checks nor sets FGcmIVUsed.
      for (int64_t pos = 0; pos < count; pos += 16) {
        size_t len = static_cast<size_t>(count - pos < 16 ? count - pos : 16);
        IncrementCounter32(FCounter.data());
        std::memcpy(FWorkBlock.data(), FCounter.data(), 16);
        EncryptBlock(FWorkBlock.data(), 0, 0);
        XorBlock(data + pos, 0, FWorkBlock.data(), static_cast<int32_t>(len));
      }
      break;
    }
    default:
      break;
  }
}

// GHASH tables after the 4-bit method: entry i holds H times the 4-bit value
// i, where bit 3 of i stands for the coefficient of x^0.
void TSymmetricAlgorithm::BuildGHashTable() {
  uint8_t h[16] = {};
  // H is the encryption of a zero block, which is why the tables must be rebuilt for each key.
  EncryptBlock(h, 0, 0);
  uint64_t vh = LoadBE64(h);
  uint64_t vl = LoadBE64(h + 8);
  SecureZero(h, sizeof(h));
  FGHashHigh[8] = vh;
  FGHashLow[8] = vl;
  FGHashHigh[0] = 0;
  FGHashLow[0] = 0;
  // In this bit order a right shift multiplies by x, and a bit that falls off the end is folded
  // back through E1. Entries 4, 2 and 1 thus become H times x, x^2 and x^3.
  for (int i = 4; i > 0; i >>= 1) {
    uint64_t t = (vl & 1) ? 0xE100000000000000ull : 0;
    vl = (vh << 63) | (vl >> 1);
    vh = (vh >> 1) ^ t;
    FGHashHigh[i] = vh;
    FGHashLow[i] = vl;
  }
  // Multiplication is linear, so the other entries are XORs of those above: entry 10 is entry 8
  // XOR entry 2. Going upwards has entries 1 to 7 ready before i reaches 8.
  for (int i = 2; i <= 8; i <<= 1)
    for (int j = 1; j < i; ++j) {
      FGHashHigh[i + j] = FGHashHigh[i] ^ FGHashHigh[j];
      FGHashLow[i + j] = FGHashLow[i] ^ FGHashLow[j];
    }
}

// block := block * H in GF(2^128), walking the bytes from the last to the
// first, low half-byte before high half-byte.
void TSymmetricAlgorithm::GHashMultiply(uint8_t* block) const {
  uint64_t zh = 0, zl = 0;
  bool first = true;
  for (int i = 15; i >= 0; --i) {
    unsigned nib[2] = {static_cast<unsigned>(block[i] & 0x0F), static_cast<unsigned>(block[i] >> 4)};
    for (unsigned v : nib) {
      // Before each further half-byte the sum is multiplied by x^4, a shift by four bits, and the
      // table folds the four lost bits back in. On the first one the sum is still zero.
      if (!first) {
        unsigned rem = static_cast<unsigned>(zl & 0x0F);
        zl = (zh << 60) | (zl >> 4);
        zh = (zh >> 4) ^ GHashReduction.Value[rem];
      }
      first = false;
      zh ^= FGHashHigh[v];
      zl ^= FGHashLow[v];
    }
  }
  StoreBE64(block, zh);
  StoreBE64(block + 8, zl);
}

// Bytes missing from a short last block count as zeros, because acc is left unchanged there: 20
// bytes take two multiplications, the second after XORing 4 bytes. Each call pads on its own, so
// associated data and ciphertext need separate calls, and only the last piece of either may be
// short.
void TSymmetricAlgorithm::GHashFold(uint8_t* acc, const uint8_t* data, size_t count) const {
  for (size_t pos = 0; pos < count; pos += 16) {
    size_t len = count - pos < 16 ? count - pos : 16;
    for (size_t i = 0; i < len; ++i) acc[i] ^= data[pos + i];
    GHashMultiply(acc);
  }
}

// FTagBlock receives the encrypted starting counter, which masks the tag in GcmFinish. The
// counting is done in a copy, so FIV stays as it was set. Associated data is hashed ahead of the
// message, as GCM's order requires.
void TSymmetricAlgorithm::GcmStart() {
  std::memcpy(FCounter.data(), FIV.data(), 16);
  std::memcpy(FTagBlock.data(), FIV.data(), 16);
  EncryptBlock(FTagBlock.data(), 0, 0);
  std::memset(FGHashBlock.data(), 0, 16);
  GHashFold(FGHashBlock.data(), FAssociatedData.data(), FAssociatedData.size());
}

// Must run after all ciphertext is folded in. The lengths are in bits: 20 bytes of associated data
// and 32 of message give 160 and 256. The XOR with the mask from GcmStart leaves the finished tag
// in FTagBlock.
void TSymmetricAlgorithm::GcmFinish(int64_t count) {
  uint8_t lengths[16];
  StoreBE64(lengths, static_cast<uint64_t>(FAssociatedData.size()) * 8);
  StoreBE64(lengths + 8, static_cast<uint64_t>(count) * 8);
  GHashFold(FGHashBlock.data(), lengths, 16);
  XorBlock(FTagBlock.data(), 0, FGHashBlock.data(), 16);
}
