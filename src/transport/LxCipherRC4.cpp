// RC4: a byte stream over a 256-byte state; the chaining modes see 32-byte
// blocks.
#include <cstring>

#include "transport/LxCipher.h"

// 512 bytes hold the working state and, behind it, a copy of the state as the key left it.
TCipher_RC4::TCipher_RC4() : TSymmetricAlgorithm(32, 512, 40, 2048, 8) {}

void TCipher_RC4::SetKeySchedule(const std::vector<uint8_t>& key, const uint8_t* ivSource) {
  CheckKeySize(static_cast<int32_t>(key.size()));
  uint8_t* state = KeySchedule();
  for (int k = 0; k < 256; ++k) state[k] = static_cast<uint8_t>(k);
  uint8_t j = 0;
  const size_t len = key.size();
  for (int k = 0; k < 256; ++k) {
    // The key repeats over the 256 steps, and j wraps modulo 256.
    j = static_cast<uint8_t>(j + state[k] + key[static_cast<size_t>(k) % len]);
    uint8_t t = state[k];
    state[k] = state[j];
    state[j] = t;
  }
  // Encryption shuffles the working state, so ResetChain needs this copy to start again without
  // the key.
  std::memcpy(state + 256, state, 256);
  FI = 0;
  FJ = 0;
  FSavedI = 0;
  FSavedJ = 0;
  CompleteKey(ivSource);
}

void TCipher_RC4::EncryptBlock(void* data, int32_t wordOffset, int32_t count) {
  uint8_t* d = static_cast<uint8_t*>(data) + 4 * static_cast<ptrdiff_t>(wordOffset);
  uint8_t* state = KeySchedule();
  // A count of 0 stands for a full 32-byte block.
  int32_t n = count == 0 ? 32 : count;
  uint8_t i = FI, j = FJ;
  for (int32_t k = 0; k < n; ++k) {
    i = static_cast<uint8_t>(i + 1);
    uint8_t a = state[i];
    j = static_cast<uint8_t>(j + a);
    state[i] = state[j];
    state[j] = a;
    d[k] ^= state[static_cast<uint8_t>(state[i] + a)];
  }
  // Keeping the indices lets the next call continue the key stream: 5 bytes and then 3 give the
  // same as 8 at once.
  FI = i;
  FJ = j;
}

// XOR with the same key stream undoes itself, provided the stream is at the same position.
void TCipher_RC4::DecryptBlock(void* data, int32_t wordOffset, int32_t count) {
  EncryptBlock(data, wordOffset, count);
}

void TCipher_RC4::ResetChain() {
  TSymmetricAlgorithm::ResetChain();
  FI = FSavedI;
  FJ = FSavedJ;
  uint8_t* state = KeySchedule();
  std::memcpy(state, state + 256, 256);
}

void TCipher_RC4::Clear() {
  TSymmetricAlgorithm::Clear();
  FI = FJ = FSavedI = FSavedJ = 0;
}
