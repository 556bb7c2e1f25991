// Blowfish: 16 Feistel rounds over two big-endian words; the P-array and
// S-boxes start from the hexadecimal digits of pi.
#include <cstring>
#include <array>

#include "transport/LxCipher.h"

namespace {

constexpr int32_t kPWords = 18;
constexpr int32_t kSWords = 4 * 256;
constexpr int32_t kPiWords = kPWords + kSWords;  // 1042

// The first kPiWords 32-bit words of the fractional part of pi, computed
// once with Machin's formula pi = 16 atan(1/5) - 4 atan(1/239) in fixed
// point (one integer word, the fraction and guard words).
class TPiDigits {
 public:
  // The two sums give about 3.1583 and 0.0167, whose difference is 3.14159... . Word 0 of sum is
  // then the integer part 3, so the copy starts at word 1 and leaves the guard words behind.
  TPiDigits() {
    Words sum{}, term{}, quotient{};
    AddArcTan(sum, term, quotient, 5, 16, true);
    AddArcTan(sum, term, quotient, 239, 4, false);
    std::memcpy(Fraction, sum.data() + 1, sizeof(Fraction));
  }
  uint32_t Fraction[kPiWords];

 private:
  // Divisions truncate, and the errors of several thousand series terms add up in the lowest
  // words. Four extra words keep them away from the words that are copied out.
  static constexpr int kGuard = 4;
  static constexpr int kLen = 1 + kPiWords + kGuard;
  using Words = std::array<uint32_t, kLen>;

  // q := a / d from word `from` on (the words before it are zero); answers
  // the first word of q that is not zero (kLen when q is zero).
  static int Divide(const Words& a, uint32_t d, Words& q, int from) {
    // Long division from the most significant word down. The remainder stays below d, so each
    // partial quotient fits in 32 bits. a[i] is read before q[i] is written, which lets q be the
    // same array as a.
    uint64_t rem = 0;
    int first = kLen;
    for (int i = 0; i < from; ++i) q[i] = 0;
    for (int i = from; i < kLen; ++i) {
      uint64_t cur = (rem << 32) | a[i];
      q[i] = static_cast<uint32_t>(cur / d);
      rem = cur % d;
      if (q[i] != 0 && first == kLen) first = i;
    }
    return first;
  }
  static void Add(Words& a, const Words& b) {
    uint64_t carry = 0;
    for (int i = kLen - 1; i >= 0; --i) {
      uint64_t s = static_cast<uint64_t>(a[i]) + b[i] + carry;
      a[i] = static_cast<uint32_t>(s);
      carry = s >> 32;
    }
  }
  static void Subtract(Words& a, const Words& b) {
    int64_t borrow = 0;
    for (int i = kLen - 1; i >= 0; --i) {
      int64_t s = static_cast<int64_t>(a[i]) - b[i] - borrow;
      borrow = s < 0 ? 1 : 0;
      a[i] = static_cast<uint32_t>(s + (borrow << 32));
    }
  }
  // sum +/-= mult * atan(1/x) = mult * (1/x - 1/(3x^3) + 1/(5x^5) - ...).
  static void AddArcTan(Words& sum, Words& term, Words& quotient, uint32_t x, uint32_t mult, bool add) {
    Words start{};
    start[0] = mult;
    int first = Divide(start, x, term, 0);
    const uint32_t x2 = x * x;
    for (uint32_t k = 0; first < kLen; ++k) {
      if (k > 0) {
        // Divides term in place by x squared. Its leading zero words grow, so each pass starts at
        // first, and the loop ends once the term has shrunk to zero.
        first = Divide(term, x2, term, first);
        if (first >= kLen) break;
      }
      int qf = Divide(term, 2 * k + 1, quotient, first);
      if (qf >= kLen) break;
      // Signs alternate with k, and add = false flips them all: for 1/239 the k = 0 term is
      // subtracted and the k = 1 term added.
      if ((k % 2 == 0) == add)
        Add(sum, quotient);
      else
        Subtract(sum, quotient);
    }
  }
};

const uint32_t* PiWords() {
  // Built on the first call and shared afterwards; C++ makes the initialization of a local static
  // thread-safe.
  static const TPiDigits digits;
  return digits.Fraction;
}

inline uint32_t LoadBE(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         static_cast<uint32_t>(p[3]);
}
inline void StoreBE(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// The four S-boxes lie end to end in s, 256 words each, and the additions wrap modulo 2^32.
inline uint32_t F(const uint32_t* s, uint32_t x) {
  return ((s[x >> 24] + s[256 + ((x >> 16) & 0xFF)]) ^ s[512 + ((x >> 8) & 0xFF)]) + s[768 + (x & 0xFF)];
}

// Each pass does two rounds with the roles of l and r exchanged, so no swap is needed between
// rounds. The crossed assignment at the end puts the halves in output order.
inline void EncryptWords(const uint32_t* s, const uint32_t* p, uint32_t& left, uint32_t& right) {
  uint32_t l = left, r = right;
  for (int i = 0; i < 16; i += 2) {
    l ^= p[i];
    r ^= F(s, l);
    r ^= p[i + 1];
    l ^= F(s, r);
  }
  l ^= p[16];
  r ^= p[17];
  left = r;
  right = l;
}

// The same network with the P-array read from 17 down to 0; the S-boxes are used unchanged.
inline void DecryptWords(const uint32_t* s, const uint32_t* p, uint32_t& left, uint32_t& right) {
  uint32_t l = left, r = right;
  for (int i = 17; i > 1; i -= 2) {
    l ^= p[i];
    r ^= F(s, l);
    r ^= p[i - 1];
    l ^= F(s, r);
  }
  l ^= p[1];
  r ^= p[0];
  left = r;
  right = l;
}

}  // namespace

// The schedule takes 4 x (1024 + 18) = 4168 bytes.
TCipher_Blowfish::TCipher_Blowfish() : TSymmetricAlgorithm(8, 4168, 32, 448, 8) {}

void TCipher_Blowfish::SetKeySchedule(const std::vector<uint8_t>& key, const uint8_t* ivSource) {
  CheckKeySize(static_cast<int32_t>(key.size()));
  const uint32_t* pi = PiWords();
  // The S-boxes come first in the buffer and the P-array after them, although pi supplies the
  // P-array first. Both block methods rely on this layout.
  uint32_t* s = reinterpret_cast<uint32_t*>(KeySchedule());
  uint32_t* p = s + kSWords;
  std::memcpy(p, pi, kPWords * sizeof(uint32_t));
  std::memcpy(s, pi + kPWords, kSWords * sizeof(uint32_t));
  const size_t len = key.size();
  size_t k = 0;
  // The key is repeated over the 72 bytes of the P-array. With a 5-byte key the first word takes
  // bytes 0 to 3 and the second bytes 4, 0, 1, 2. An empty key would divide by zero here.
  for (int i = 0; i < kPWords; ++i) {
    uint32_t w = 0;
    for (int b = 0; b < 4; ++b) {
      w = (w << 8) | key[k];
      k = (k + 1) % len;
    }
    p[i] ^= w;
  }
  // l and r carry over from one encryption to the next, through both loops, and each encryption
  // uses the entries already replaced. The 9 + 512 steps must therefore run in this order, P-array
  // first.
  uint32_t l = 0, r = 0;
  for (int i = 0; i < kPWords; i += 2) {
    EncryptWords(s, p, l, r);
    p[i] = l;
    p[i + 1] = r;
  }
  for (int i = 0; i < kSWords; i += 2) {
    EncryptWords(s, p, l, r);
    s[i] = l;
    s[i + 1] = r;
  }
  CompleteKey(ivSource);
}

// wordOffset counts 32-bit words, so 2 addresses the byte at 8. The block is replaced in place.
void TCipher_Blowfish::EncryptBlock(void* data, int32_t wordOffset, int32_t) {
  uint8_t* d = static_cast<uint8_t*>(data) + 4 * static_cast<ptrdiff_t>(wordOffset);
  const uint32_t* s = reinterpret_cast<const uint32_t*>(KeySchedule());
  uint32_t l = LoadBE(d), r = LoadBE(d + 4);
  EncryptWords(s, s + kSWords, l, r);
  StoreBE(d, l);
  StoreBE(d + 4, r);
}

void TCipher_Blowfish::DecryptBlock(void* data, int32_t wordOffset, int32_t) {
  uint8_t* d = static_cast<uint8_t*>(data) + 4 * static_cast<ptrdiff_t>(wordOffset);
  const uint32_t* s = reinterpret_cast<const uint32_t*>(KeySchedule());
  uint32_t l = LoadBE(d), r = LoadBE(d + 4);
  DecryptWords(s, s + kSWords, l, r);
  StoreBE(d, l);
  StoreBE(d + 4, r);
}
