// Password hashes and the SCRAM client against published vectors and the C
// library's crypt(3) results.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "postgres/PgCrypt.h"

namespace {

// Takes the bytes of the text without a terminator, so B("") is an empty array and B("abc") holds
// three bytes.
TBytes B(const std::string& s) { return TBytes(s.begin(), s.end()); }
// The value comes first and the count second, the reverse of the vector constructor it calls:
// Rep(0x0b, 20) is twenty bytes of 0x0b.
TBytes Rep(uint8_t b, size_t n) { return TBytes(n, b); }
// Writes the high half of a byte first and in lower case, so 0x0b becomes "0b". The expected
// digests are compared as text and must use the same form.
std::string Hex(const TBytes& bytes) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t b : bytes) {
    s += d[b >> 4];
    s += d[b & 15];
  }
  return s;
}
// Both ends are included, so Seq(1, 25) gives 25 bytes. The counter is an int because a uint8_t
// would wrap from 255 to 0 and never end the loop when to is 255.
TBytes Seq(uint8_t from, uint8_t to) {
  TBytes b;
  for (int i = from; i <= to; i++) b.push_back(static_cast<uint8_t>(i));
  return b;
}

// One vector of the SHA-256 based primitives. SCRAM rows use key as the
// password, data as the server-first message, iterations unused, and expect
// the client-final message followed by " " and the server-final message.
struct TKdfVector {
  const char* Name;
  enum { kHmac, kPbkdf2, kScram } Kind;
  TBytes Key;
  TBytes Data;
  // Read for the PBKDF2 rows; the HMAC rows leave it at 0. A SCRAM row has its count inside the
  // server-first message, as i=4096.
  int32_t Iterations;
  // Output length in bytes, passed on for PBKDF2 alone. Expected then has two hex digits per byte:
  // a length of 40 needs 80 digits.
  int32_t Length;
  std::string Expected;
};

std::vector<TKdfVector> KdfVectors() {
  return {
      // RFC 4231, test cases 1-4, 6 and 7 (5 is a truncated MAC).
      {"hmac_rfc4231_1", TKdfVector::kHmac, Rep(0x0b, 20), B("Hi There"), 0, 32,
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"hmac_rfc4231_2", TKdfVector::kHmac, B("Jefe"), B("what do ya want for nothing?"), 0, 32,
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"hmac_rfc4231_3", TKdfVector::kHmac, Rep(0xaa, 20), Rep(0xdd, 50), 0, 32,
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"hmac_rfc4231_4", TKdfVector::kHmac, Seq(1, 25), Rep(0xcd, 50), 0, 32,
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"hmac_rfc4231_6_long_key", TKdfVector::kHmac, Rep(0xaa, 131),
       B("Test Using Larger Than Block-Size Key - Hash Key First"), 0, 32,
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"hmac_rfc4231_7_long_key_and_data", TKdfVector::kHmac, Rep(0xaa, 131),
       B("This is a test using a larger than block-size key and a larger than block-size data. The key needs to "
         "be hashed before being used by the HMAC algorithm."),
       0, 32, "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      // RFC 7914 section 11: two blocks of output.
      {"pbkdf2_rfc7914_1", TKdfVector::kPbkdf2, B("passwd"), B("salt"), 1, 64,
       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645991664b39d77ef317c71b845b1e30"
       "bd509112041d3a19783"},
      {"pbkdf2_rfc7914_2", TKdfVector::kPbkdf2, B("Password"), B("NaCl"), 80000, 64,
       "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56a1d425a1225833549adb841b51c9b3176a272bdebba1d"
       "078478f62b397f33c8d"},
      // A length that is not a whole number of blocks.
      {"pbkdf2_partial_block", TKdfVector::kPbkdf2, B("passwd"), B("salt"), 1, 40,
       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645"},
      // RFC 7677 section 3.
      {"scram_rfc7677", TKdfVector::kScram, B("pencil"),
       B("r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096"), 0, 0,
       "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ= "
       "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4="},
  };
}

TEST(PgCryptTest, Sha256KeyDerivationVectors) {
  for (const TKdfVector& v : KdfVectors()) {
    // Names the vector in a failure message, since all the rows run through the same few
    // assertions.
    SCOPED_TRACE(v.Name);
    switch (v.Kind) {
      case TKdfVector::kHmac:
        EXPECT_EQ(Hex(ComputeHMACSHA256(v.Key, v.Data)), v.Expected);
        break;
      case TKdfVector::kPbkdf2:
        // The length goes before the iteration count here, while the row stores them the other way
        // round. Both are integers, so a swap would compile.
        EXPECT_EQ(Hex(ComputePBKDF2SHA256(v.Key, v.Data, v.Length, v.Iterations)), v.Expected);
        break;
      case TKdfVector::kScram: {
        // The nonce is passed in so that the client repeats the published exchange; with a random
        // one the proof could not be compared with a fixed text.
        TScramClient scram(TScramClient::cbNone, TBytes(), std::string(v.Key.begin(), v.Key.end()), "user",
                           "rOprNGfwEbeRWgbNEkqO");
        EXPECT_EQ(scram.ClientFirstMessage(), "n,,n=user,r=rOprNGfwEbeRWgbNEkqO");
        std::string final = scram.ClientFinalMessage(std::string(v.Data.begin(), v.Data.end()));
        // Neither message contains a blank, so the first one divides Expected: the client-final
        // message lies before it and the server-final message starts one character later.
        size_t blank = v.Expected.find(' ');
        EXPECT_EQ(final, v.Expected.substr(0, blank));
        // Has to follow ClientFinalMessage on the same client, because the server signature can be
        // checked only after the exchange has supplied salt, nonce and count.
        EXPECT_NO_THROW(scram.VerifyServerFinal(v.Expected.substr(blank + 1)));
        EXPECT_EQ(scram.GetIterations(), 4096);
        break;
      }
    }
  }
}

// Covers two refusals: 32 bytes with no iterations, and no bytes with one iteration.
TEST(PgCryptTest, Pbkdf2RefusesNoIterations) {
  EXPECT_THROW(ComputePBKDF2SHA256(B("p"), B("s"), 32, 0), EConvertError);
  EXPECT_THROW(ComputePBKDF2SHA256(B("p"), B("s"), 0, 1), EConvertError);
}

TEST(PgCryptTest, Md5Vectors) {
  // RFC 1321 appendix A.5, and inputs around the padding boundary.
  struct {
    // A std::string rather than a pointer, so that a row can build its input, as the one of 1000
    // letters does.
    std::string Input;
    const char* Digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      {std::string(1000, 'a'), "cabe45dcc9ae5b66ba86600cca6b8ba8"},
  };
  // MD5 adds at least nine bytes of padding and length. The 62-byte input therefore spills into a
  // second 64-byte block (62 + 9 = 71), and the 80-byte one starts with a full block.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Input.substr(0, 20));
    EXPECT_EQ(TMD5::HexDigest(B(c.Input)), c.Digest);
  }
  // Fed in pieces that straddle the 64-byte blocks.
  TMD5 md5;
  std::string text(1000, 'a');
  // Seven does not divide 64, so the piece at offset 63 covers bytes 63 to 69 and crosses a block
  // border. The last piece starts at 994 and has 6 bytes, which is why the size is capped.
  for (size_t i = 0; i < text.size(); i += 7) md5.Update(text.data() + i, std::min<size_t>(7, text.size() - i));
  EXPECT_EQ(Hex(md5.Final()), "cabe45dcc9ae5b66ba86600cca6b8ba8");
}

TEST(PgCryptTest, PgMd5Password) {
  // md5(md5(password || user) || salt), as the server computes it.
  std::string inner = TMD5::HexDigest(B("secretalice"));
  TBytes salt = {0x01, 0x02, 0x03, 0x04};
  TBytes second = B(inner);
  // The four raw salt bytes are added to the 32 hex digits of the inner hash, not to its 16 binary
  // bytes.
  second.insert(second.end(), salt.begin(), salt.end());
  std::string answer = PgMD5Password("alice", "secret", salt);
  EXPECT_EQ(answer, "md5" + TMD5::HexDigest(second));
  // Three characters of "md5" plus 32 hex digits. The loop below starts at 3 to skip that prefix
  // and insists on lower case.
  EXPECT_EQ(answer.size(), 35u);
  for (size_t i = 3; i < answer.size(); i++) EXPECT_TRUE(isxdigit(answer[i]) && !isupper(answer[i]));
}

TEST(PgCryptTest, UnixCryptMatchesTheCLibrary) {
  // Results of crypt(3) for the same salt and password.
  struct {
    // The hash begins with the two salt characters in use, so a salt of "A" or "" shows up as "AA"
    // in the result, followed by 11 characters of hash.
    const char* Salt;
    const char* Password;
    const char* Hash;
  } cases[] = {
      {"ab", "", "abmF1QH4PEr.E"},
      {"AA", "pass", "AAFunikgarhOc"},
      {"xy", "password", "xyAjYtmfRYx/."},
      {"zZ", "12345678abc", "zZYQyo/kK5WTQ"},
      {"./", "x", "./7H4fGCYxIHQ"},
      {"..", "test", "..9sjyf8zL76k"},
      {"z.", "\xc3\xa9t\xc3\xa9", "z.4EQja7bDWhw"},
      {"Ab", "abcdefgh", "AbZWccL2EBpV6"},
      {"Ab", "abcdefghZZZ", "AbZWccL2EBpV6"},  // only 8 bytes count
      {"9x", "0123", "9xWgFUnBTME.Q"},
      {"A", "pass", "AAFunikgarhOc"},  // a one-byte salt is padded with "A"
      {"", "pass", "AAFunikgarhOc"},
      {"AAxx", "pass", "AAFunikgarhOc"},  // the first two salt bytes count
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Salt) + " / " + c.Password);
    EXPECT_EQ(TUnixCrypt::Crypt(c.Salt, c.Password), c.Hash);
  }
}

TEST(PgCryptTest, UnixCryptKnownAnswers) {
  // One password under salts of no, every and some salt bits, and keys that
  // use every key bit.
  struct {
    const char* Salt;
    const char* Password;
    const char* Hash;
  } cases[] = {
      {"ab", "password", "abJnggxhB/yWI"},
      {"..", "password", "..UZoIyj/Hy/c"},
      {"zz", "password", "zzXUHfURnGg8I"},
      {"Gz", "\x7f\x01~}|{zy", "Gz8ZGJeJ5E/zE"},
      {"s9", "DES", "s9Q4TrhxR/J7E"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Salt) + " / " + c.Password);
    EXPECT_EQ(TUnixCrypt::Crypt(c.Salt, c.Password), c.Hash);
  }
}

TEST(PgCryptTest, BytesBuilderGrows) {
  // Starts with room for two bytes, so "abc" already exceeds it and "defgh" follows with a total
  // of eight. The empty append in between must change nothing.
  BytesBuilder b(2);
  b.Append(TBytes());
  b.Append(B("abc"));
  b.Append(B("defgh"));
  TBytes out;
  b.ToBytes(out);
  EXPECT_EQ(std::string(out.begin(), out.end()), "abcdefgh");
  // The length is still 8 after ToBytes, so copying the content out does not empty the builder.
  EXPECT_EQ(b.GetLength(), 8);
}

// ---- SCRAM state machine

TEST(PgCryptTest, ScramNonceIsRandomAndPrintable) {
  // Without a nonce argument the client makes its own. The two clients are otherwise equal, so a
  // difference between them comes from the random part.
  TScramClient a(TScramClient::cbNone, TBytes(), "pw");
  TScramClient b(TScramClient::cbNone, TBytes(), "pw");
  EXPECT_EQ(a.GetClientNonce().size(), 24u);
  EXPECT_NE(a.GetClientNonce(), b.GetClientNonce());
  // The comma is excluded because it separates the attributes of a SCRAM message; a nonce
  // containing one would be cut short when parsed.
  for (char ch : a.GetClientNonce()) EXPECT_TRUE(ch > 0x20 && ch < 0x7f && ch != ',');
  EXPECT_EQ(a.ClientFirstMessageBare(), "n=,r=" + a.GetClientNonce());
}

TEST(PgCryptTest, ScramGs2HeaderAndChannelBinding) {
  // Passed in all three rows, but expected in the c= attribute only with cbServerEndPoint: the 24
  // header bytes give 32 base64 characters, then the hash adds AQIDBA==.
  TBytes hash = {1, 2, 3, 4};
  struct {
    TScramClient::TChannelBinding Binding;
    const char* Header;
    const char* Mechanism;
    const char* CPrefix;
  } cases[] = {
      {TScramClient::cbNone, "n,,", "SCRAM-SHA-256", "c=biws,"},
      {TScramClient::cbNotOffered, "y,,", "SCRAM-SHA-256", "c=eSws,"},
      // base64("p=tls-server-end-point,," 01 02 03 04)
      {TScramClient::cbServerEndPoint, "p=tls-server-end-point,,", "SCRAM-SHA-256-PLUS",
       "c=cD10bHMtc2VydmVyLWVuZC1wb2ludCwsAQIDBA==,"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Header);
    TScramClient scram(c.Binding, hash, "pw", "", "abc");
    EXPECT_EQ(scram.GetGs2Header(), c.Header);
    EXPECT_EQ(scram.Mechanism(), c.Mechanism);
    EXPECT_EQ(scram.ClientFirstMessage(), std::string(c.Header) + "n=,r=abc");
    // The server nonce must extend the client's "abc", or the call would fail before building the
    // c= attribute.
    std::string final = scram.ClientFinalMessage("r=abcdef,s=c2FsdA==,i=2");
    // Searching backwards from position 0 can match only at the start, so the result is 0 for a
    // message with this prefix and npos for another.
    EXPECT_EQ(final.rfind(c.CPrefix, 0), 0u) << final;
  }
}

TEST(PgCryptTest, ScramRefusesBadServerFirstMessages) {
  // The rows separate two errors: SScramAuthFailed for messages that parse but carry an
  // unacceptable nonce, salt or count, and SScramUnexpectedResponse for those that break the
  // syntax. So i=0 gives the first and i=-1 the second.
  struct {
    const char* Message;
    const char* Error;
  } cases[] = {
      {"r=xyz123,s=c2FsdA==,i=4096", SScramAuthFailed},       // nonce not extended
      {"r=ab,s=c2FsdA==,i=4096", SScramAuthFailed},           // shorter than the client's
      {"r=abcdef,s=,i=4096", SScramAuthFailed},               // no salt
      {"r=abcdef,s=c2FsdA==,i=0", SScramAuthFailed},          // no iterations
      {"r=abcdef,s=c2FsdA==,i=-1", SScramUnexpectedResponse},
      {"r=abcdef,s=c2FsdA==,i=4x", SScramUnexpectedResponse},
      {"r=abcdef,s=c2FsdA==,i=99999999999", SScramUnexpectedResponse},
      {"r=abcdef,s=c2FsdA==", SScramUnexpectedResponse},
      {"m=ext,r=abcdef,s=c2FsdA==,i=1", SScramUnexpectedResponse},
      {"s=c2FsdA==,r=abcdef,i=1", SScramUnexpectedResponse},
      {"r=abcdef,s=c2F*dA==,i=1", SScramUnexpectedResponse},  // not base64
      {"r=abcdef,s=c2FsdA=,i=1", SScramUnexpectedResponse},
      {"", SScramUnexpectedResponse},
      {"r=abc def,s=c2FsdA==,i=1", SScramUnexpectedResponse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Message);
    // A new client for each row keeps a refused message from influencing the next one.
    TScramClient scram(TScramClient::cbNone, TBytes(), "pw", "", "abc");
    try {
      scram.ClientFinalMessage(c.Message);
      // Reached only if the message was accepted; without it such a row would pass unnoticed.
      ADD_FAILURE() << "accepted";
    } catch (const EScramError& e) {
      EXPECT_EQ(e.GetMessage(), c.Error);
    }
  }
  // Extensions after the iteration count are allowed.
  TScramClient scram(TScramClient::cbNone, TBytes(), "pw", "", "abc");
  EXPECT_NO_THROW(scram.ClientFinalMessage("r=abcdef,s=c2FsdA==,i=1,x=ext"));
}

TEST(PgCryptTest, ScramRefusesWrongServerSignature) {
  TScramClient scram(TScramClient::cbNone, TBytes(), "pencil", "user", "rOprNGfwEbeRWgbNEkqO");
  // Before the exchange there is nothing to verify.
  EXPECT_THROW(scram.VerifyServerFinal("v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4="), EScramError);
  scram.ClientFinalMessage(
      "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096");
  // The first text differs from the right signature in its last letter alone. 32 bytes fill 43
  // base64 characters with two bits to spare, and 4 and 5 differ in such a spare bit, so a decoder
  // that ignored those bits would let it through.
  for (const char* bad : {"v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G5=", "v=", "", "x=1",
                          "e=invalid-proof"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(scram.VerifyServerFinal(bad), EScramError);
  }
  // The loop above has already checked that this message raises; here the server's own error text
  // must also appear in the exception.
  try {
    scram.VerifyServerFinal("e=invalid-proof");
  } catch (const EScramError& e) {
    EXPECT_NE(e.GetMessage().find("invalid-proof"), std::string::npos);
  }
  // The right signature is still accepted after the refused ones, so a failed check does not use
  // up the state of the exchange.
  EXPECT_NO_THROW(scram.VerifyServerFinal("v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4="));
}

}  // namespace
