// The interface of the cipher objects: found by its identifier, counting
// references, and forwarding the transformation to OnTransform, the vector
// to SetIV and the block size to GetBlockSize, for a block and a stream
// cipher.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Guid.h"
#include "transport/LxCipher.h"

namespace {

using TBytesV = std::vector<uint8_t>;

TBytesV Pattern(size_t n, uint8_t seed) {
  TBytesV v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + 31 * i);
  return v;
}

// Binds OnTransform to the object's own encryption or decryption.
void BindTransform(TSymmetricAlgorithm& cipher, bool encrypt) {
  cipher.OnTransform = TSymmetricTransformEvent{
      &cipher, encrypt ? +[](void* d, const void* source, void* dest, int32_t count) {
        static_cast<TSymmetricAlgorithm*>(d)->EncryptBuffer(source, dest, count);
      }
                       : +[](void* d, const void* source, void* dest, int32_t count) {
                           static_cast<TSymmetricAlgorithm*>(d)->DecryptBuffer(source, dest, count);
                         }};
}

ISymmetricTransform* Query(TSymmetricAlgorithm& cipher) {
  void* object = nullptr;
  EXPECT_TRUE(cipher.QueryInterface(IID_ISymmetricTransform, &object));
  return static_cast<ISymmetricTransform*>(object);
}

}  // namespace

TEST(ISymmetricTransform, ForwardsToTheCipherObject) {
  struct {
    const char* Name;
    std::function<TSymmetricAlgorithm*()> Make;
    int32_t BlockSize;
    int32_t KeySize;
  } cases[] = {
      {"AES", [] { return new TCipher_Rijndael(); }, 16, 32},
      {"Blowfish", [] { return new TCipher_Blowfish(); }, 8, 16},
      {"RC4", [] { return new TCipher_RC4(); }, 1, 16},
  };
  const TBytesV clear = Pattern(40, 3);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Name);
    const TBytesV key = Pattern(static_cast<size_t>(k.KeySize), 7);
    const TBytesV iv = Pattern(8, 90);
    // Three objects in the same state: the reference, one encrypting and
    // one decrypting through the interface.
    auto make = [&](bool viaInterface, ISymmetricTransform*& iface) {
      TSymmetricAlgorithm* cipher = k.Make();
      cipher->AddRef();
      cipher->SetKey(key);
      iface = Query(*cipher);
      if (viaInterface)
        iface->SetIV(iv.data(), 0, static_cast<int32_t>(iv.size()));
      else
        cipher->SetIV(iv.data(), 0, static_cast<int32_t>(iv.size()));
      return cipher;
    };
    ISymmetricTransform *refIface = nullptr, *encIface = nullptr, *decIface = nullptr;
    TSymmetricAlgorithm* reference = make(false, refIface);
    TSymmetricAlgorithm* encrypting = make(true, encIface);
    TSymmetricAlgorithm* decrypting = make(true, decIface);
    EXPECT_EQ(encIface->GetBlockSize(), k.BlockSize);
    EXPECT_EQ(encrypting->GetIV(), reference->GetIV());

    TBytesV expected(clear.size());
    reference->EncryptBuffer(clear.data(), expected.data(), static_cast<int32_t>(clear.size()));
    BindTransform(*encrypting, true);
    TBytesV out(clear.size());
    encIface->Transform(clear.data(), out.data(), static_cast<int32_t>(clear.size()));
    EXPECT_EQ(out, expected);
    EXPECT_NE(out, clear);
    BindTransform(*decrypting, false);
    decIface->Transform(out.data(), out.data(), static_cast<int32_t>(out.size()));
    EXPECT_EQ(out, clear);

    // Without a transformation, Transform is refused and the bytes stay.
    encrypting->OnTransform = TSymmetricTransformEvent();
    TBytesV untouched = clear;
    try {
      encIface->Transform(expected.data(), untouched.data(), static_cast<int32_t>(expected.size()));
      ADD_FAILURE() << "transformed";
    } catch (const Exception& e) {
      EXPECT_EQ(e.GetMessage(),
                std::string(encrypting->ClassName()) + " has no transformation (OnTransform is not set)");
    }
    EXPECT_EQ(untouched, clear);

    // The interface's reference and the object's own: each object goes with
    // the last.
    for (ISymmetricTransform* iface : {refIface, encIface, decIface}) iface->Release();
    for (TSymmetricAlgorithm* cipher : {reference, encrypting, decrypting}) cipher->Release();
  }
}

TEST(ISymmetricTransform, OnlyItsOwnIdentifierIsAnswered) {
  auto* cipher = new TCipher_3DES();
  cipher->AddRef();
  void* object = cipher;
  const TGUID other = StringToGUID("{AE5FFE08-1D09-4452-91C8-122B05513FEC}");
  EXPECT_FALSE(cipher->QueryInterface(other, &object));
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(GUIDToString(IID_ISymmetricTransform), "{AE5FFE08-1D09-4452-91C8-122B05513FEB}");
  ISymmetricTransform* iface = Query(*cipher);
  EXPECT_EQ(dynamic_cast<TSymmetricAlgorithm*>(iface), cipher);
  // A second owner through the interface keeps the object after the first
  // lets it go.
  iface->AddRef();
  cipher->Release();
  iface->Release();
  EXPECT_EQ(iface->GetBlockSize(), 8);
  iface->Release();
}
