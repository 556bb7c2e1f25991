/*
 * Converts byte arrays to and from Base64, whole or over a checked range. The public overloads
 * hand an offset and count to EncodeRange or DecodeRange, which size the output for the largest
 * result, run the internal loop and cut the vector to the length it reports. No state is kept
 * between calls; both directions rest on the one alphabet, from which the decode table is built at
 * compile time.
 */
#include "transport/LxBase64.h"

#include <array>

#include "platform/SysUtils.h"

// The 64 digits in value order, then the pad character at index 64 and the terminating NUL.
const char TBase64::Alphabet[66] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";

namespace {

constexpr uint8_t PadChar = '=';

// Each alphabet byte's value 0-63, -1 for every other byte.
constexpr std::array<int8_t, 256> MakeDecodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  // Stops before index 64, so '=' keeps -1 and the decoder meets it as a non-digit.
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(TBase64::Alphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr std::array<int8_t, 256> DecodeTable = MakeDecodeTable();

// The signs are tested before the casts, as a negative number would turn into a huge size_t;
// adding as size_t keeps the sum from overflowing int32_t.
void CheckRange(const std::vector<uint8_t>& data, int32_t offset, int32_t count) {
  if (offset < 0 || count < 0 || static_cast<size_t>(offset) + static_cast<size_t>(count) > data.size())
    throw Exception(Format("Offset %d and count %d are outside the %u bytes of the array", offset, count,
                           static_cast<unsigned>(data.size())));
}

}  // namespace

void TBase64::InternalEncode(const uint8_t* data, size_t offset, size_t count, size_t& length, size_t outStart,
                             uint8_t* outBuf) {
  const uint8_t* in = data + offset;
  uint8_t* out = outBuf + outStart;
  size_t i = 0;
  for (; i + 3 <= count; i += 3) {
    uint8_t b0 = in[i], b1 = in[i + 1], b2 = in[i + 2];
    *out++ = Alphabet[b0 >> 2];
    *out++ = Alphabet[((b0 & 3) << 4) | (b1 >> 4)];
    *out++ = Alphabet[((b1 & 15) << 2) | (b2 >> 6)];
    *out++ = Alphabet[b2 & 63];
  }
  size_t rest = count - i;
  // One byte left gives two digits and two pads: "M" (0x4D) splits into 19 and 16, hence "TQ==".
  if (rest == 1) {
    uint8_t b0 = in[i];
    *out++ = Alphabet[b0 >> 2];
    *out++ = Alphabet[(b0 & 3) << 4];
    *out++ = PadChar;
    *out++ = PadChar;
  } else if (rest == 2) {
    uint8_t b0 = in[i], b1 = in[i + 1];
    *out++ = Alphabet[b0 >> 2];
    *out++ = Alphabet[((b0 & 3) << 4) | (b1 >> 4)];
    *out++ = Alphabet[(b1 & 15) << 2];
    *out++ = PadChar;
  }
  length = static_cast<size_t>(out - (outBuf + outStart));
}

// Characters outside the alphabet are skipped, and the first '=' ends the input. written and
// remaining move only when a group of four digits completes, so an unfinished group's bytes reach
// outBuf uncounted: "TWE" leaves written 0 and remaining 3. outBuf needs room for those bytes too.
void TBase64::InternalDecode(const uint8_t* data, size_t offset, size_t count, bool& padSeen, size_t& remaining,
                             size_t& written, size_t outStart, uint8_t* outBuf) {
  padSeen = false;
  written = 0;
  size_t produced = 0;
  size_t committedEnd = offset;  // input position after the last complete group
  uint32_t acc = 0;
  int bits = 0;
  const size_t end = offset + count;
  for (size_t pos = offset; pos < end; ++pos) {
    uint8_t c = data[pos];
    if (c > 127) continue;
    int8_t v = DecodeTable[c];
    if (v < 0) {
      if (c == PadChar) {
        padSeen = true;
        break;
      }
      continue;
    }
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      outBuf[outStart + produced++] = static_cast<uint8_t>(acc >> bits);
      // Keeps just the 0, 2 or 4 bits not yet output, so acc never overflows.
      acc &= (1u << bits) - 1;
    }
    if (bits == 0) {
      written = produced;
      committedEnd = pos + 1;
    }
  }
  // Padding makes the short last group count: "TWE=" yields 2 bytes, and the 2 spare bits are
  // dropped unchecked. remaining still includes that group.
  if (padSeen) written = produced;
  remaining = end - committedEnd;
}

namespace {

std::vector<uint8_t> EncodeRange(const std::vector<uint8_t>& data, size_t offset, size_t count) {
  // Rounds up to whole groups, the exact encoded length: 4 bytes take 8 characters.
  std::vector<uint8_t> out(4 * ((count + 2) / 3));
  size_t length = 0;
  if (count > 0) TBase64::InternalEncode(data.data(), offset, count, length, 0, out.data());
  out.resize(length);
  return out;
}

std::vector<uint8_t> DecodeRange(const std::vector<uint8_t>& data, size_t offset, size_t count) {
  // Every 4 alphabet characters give 3 bytes, so count x 3 / 4 suffices.
  std::vector<uint8_t> out(count / 4 * 3 + (count % 4) * 3 / 4);
  bool padSeen = false;
  size_t remaining = 0, written = 0;
  if (count > 0) TBase64::InternalDecode(data.data(), offset, count, padSeen, remaining, written, 0, out.data());
  // Cuts off the bytes of an unpadded last group, which written leaves out.
  out.resize(written);
  return out;
}

}  // namespace

std::vector<uint8_t> TBase64::Encode(const std::vector<uint8_t>& data) { return EncodeRange(data, 0, data.size()); }

std::vector<uint8_t> TBase64::Encode(const std::vector<uint8_t>& data, int32_t offset, int32_t count) {
  CheckRange(data, offset, count);
  return EncodeRange(data, static_cast<size_t>(offset), static_cast<size_t>(count));
}

std::vector<uint8_t> TBase64::Decode(const std::vector<uint8_t>& data) { return DecodeRange(data, 0, data.size()); }

std::vector<uint8_t> TBase64::Decode(const std::vector<uint8_t>& data, int32_t offset, int32_t count) {
  CheckRange(data, offset, count);
  return DecodeRange(data, static_cast<size_t>(offset), static_cast<size_t>(count));
}
