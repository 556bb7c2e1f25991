// Base64 with the RFC 4648 alphabet and "=" padding, without line breaks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class TBase64 {
 public:
  // 4 x ceil(count / 3) bytes of text.
  static std::vector<uint8_t> Encode(const std::vector<uint8_t>& data);
  static std::vector<uint8_t> Encode(const std::vector<uint8_t>& data, int32_t offset, int32_t count);
  // Bytes outside the alphabet are skipped; the first "=" ends the text.
  // Without padding, an incomplete last group yields nothing.
  static std::vector<uint8_t> Decode(const std::vector<uint8_t>& data);
  static std::vector<uint8_t> Decode(const std::vector<uint8_t>& data, int32_t offset, int32_t count);

  // Encodes count bytes from data + offset into outBuf + outStart, which must
  // hold 4 x ceil(count / 3) bytes; length is the number written.
  static void InternalEncode(const uint8_t* data, size_t offset, size_t count, size_t& length, size_t outStart,
                             uint8_t* outBuf);
  // Decodes count bytes from data + offset into outBuf + outStart, which must
  // hold count x 3 / 4 bytes. padSeen: an "=" ended the scan; written: bytes
  // of complete groups (all bytes when padded); remaining: input bytes after
  // the last complete group.
  static void InternalDecode(const uint8_t* data, size_t offset, size_t count, bool& padSeen, size_t& remaining,
                             size_t& written, size_t outStart, uint8_t* outBuf);

  static const char Alphabet[66];
};
