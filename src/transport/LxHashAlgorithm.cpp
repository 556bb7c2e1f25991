/*
 * Drives a digest through the subclass hooks HashCore and HashFinal, either step by step over a
 * stream or in one call for a whole message. The one-call forms end with Initialize and so leave
 * the object ready for the next message; the stepwise form leaves that to the caller.
 */
#include "transport/LxHashAlgorithm.h"

#include <algorithm>
#include <cstring>

int32_t THashAlgorithm::TransformBlock(const void* input, int32_t inputOffset, int32_t inputCount, void* output,
                                       int32_t outputOffset) {
  FInProgress = true;
  HashCore(input, inputOffset, inputCount);
  if (output && input && inputCount > 0 && inputOffset >= 0 && outputOffset >= 0 &&
      (output != input || outputOffset != inputOffset))
    std::memmove(static_cast<uint8_t*>(output) + outputOffset, static_cast<const uint8_t*>(input) + inputOffset,
                 static_cast<size_t>(inputCount));
  return inputCount;
}

void THashAlgorithm::TransformFinalBlock(const void* input, int32_t offset, int32_t count) {
  HashCore(input, offset, count);
  HashFinal(FHashValue);
  FInProgress = false;
}

std::vector<uint8_t> THashAlgorithm::ComputeHash(const std::vector<uint8_t>& data) {
  // Fed in pieces that fit HashCore's 32-bit count.
  constexpr size_t Piece = size_t(1) << 30;
  // An empty vector skips the loop, so HashFinal alone yields the digest of the empty message.
  for (size_t done = 0; done < data.size(); done += Piece)
    HashCore(data.data() + done, 0, static_cast<int32_t>(std::min(Piece, data.size() - done)));
  HashFinal(FHashValue);
  Initialize();
  return FHashValue;
}

std::vector<uint8_t> THashAlgorithm::ComputeHashRange(const void* data, int32_t offset, int32_t count) {
  HashCore(data, offset, count);
  HashFinal(FHashValue);
  Initialize();
  return FHashValue;
}
