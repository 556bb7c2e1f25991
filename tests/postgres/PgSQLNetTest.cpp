// The wire buffers: message building, network byte order, and reading
// framed messages from a loopback peer that sends its bytes in the pieces a
// case asks for (so that values straddle the refills of the read buffer).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "PgWireBytes.h"
#include "postgres/PgSQLNet.h"
#include "support/ScriptedPeer.h"
#include "transport/LxVioTcp.h"

using lxtest::Bytes;
using lxtest::CloseConnection;
using lxtest::Expect;
using lxtest::Pause;
using lxtest::Send;
using lxtest::TScriptedPeer;

using lxtest::Cat;
using lxtest::Int32Bytes;
using lxtest::Msg;
using lxtest::Z;

namespace {


TBytes ToBytes(const uint8_t* p, int32_t n) { return TBytes(p, p + n); }

// A net connected to a peer that sends the pieces with a pause between them.
struct TLink {
  std::unique_ptr<TScriptedPeer> Peer;
  TPgSQLNet Net;
  explicit TLink(const std::vector<TBytes>& pieces, bool closeAtEnd = false) {
    std::vector<lxtest::TPeerStep> steps;
    for (size_t i = 0; i < pieces.size(); i++) {
      if (i) steps.push_back(Pause(60));
      steps.push_back(Send(pieces[i]));
    }
    if (closeAtEnd) steps.push_back(CloseConnection());
    Peer = std::make_unique<TScriptedPeer>(steps);
    auto* vio = new TLxVioTcp("127.0.0.1", Peer->Port());
    Net.SetVio(vio);
    vio->SetTimeout(10);
    vio->Connect();
  }
};

TEST(PgSQLNetTest, WritesNetworkOrder) {
  TPgSQLNet net;
  net.WriteDouble(1.0);
  net.WriteInt64(1);
  net.WriteInt16(-2);
  net.WriteWord(0x1234);
  net.WriteInt32(-1);
  net.WriteCardinal(0x01020304);
  net.WriteSingle(1.0f);
  TBytes expected = {0x3F, 0xF0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xFF, 0xFE, 0x12,
                     0x34, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4, 0x3F, 0x80, 0, 0};
  EXPECT_EQ(ToBytes(net.GetWriteBuffer(), net.GetWriteBufferSize()), expected);
  EXPECT_EQ(PgSQLNet::SwapInt16(0x0102), 0x0201);
  EXPECT_EQ(PgSQLNet::SwapCardinal(0x01020304u), 0x04030201u);
  EXPECT_EQ(PgSQLNet::SwapInt32(static_cast<int32_t>(0xFF000000u)), 0xFF);
  EXPECT_EQ(PgSQLNet::SwapWord(0xABCD), 0xCDAB);
}

TEST(PgSQLNetTest, NestedLengthsFillTheInnermostFirst) {
  TPgSQLNet net;
  net.WriteChar('Q');
  net.BeginLength();
  net.WriteBytes(Bytes("abcde"));
  net.EndLength(true);
  EXPECT_EQ(ToBytes(net.GetWriteBuffer(), net.GetWriteBufferSize()), Cat({TBytes{'Q', 0, 0, 0, 9}, Bytes("abcde")}));

  net.ClearWriteBuffer();
  net.BeginLength();         // outer, counts itself
  net.WriteByte(7);
  net.BeginLength();         // inner, does not
  net.WriteBytes(Bytes("xy"));
  net.EndLength(false);
  net.WriteByte(8);
  net.EndLength(true);
  EXPECT_EQ(ToBytes(net.GetWriteBuffer(), net.GetWriteBufferSize()),
            (TBytes{0, 0, 0, 12, 7, 0, 0, 0, 2, 'x', 'y', 8}));
  EXPECT_EQ(net.GetLengthDepth(), 0);
  EXPECT_THROW(net.EndLength(true), EAssertionFailed);
}

TEST(PgSQLNetTest, WriteStringRefusesTextTheEncodingCannotHold) {
  TPgSQLNet net;
  net.SetEncoding(Encoding::GetEncoding(28591));  // LATIN1
  net.WriteString("caf\xc3\xa9");
  EXPECT_EQ(ToBytes(net.GetWriteBuffer(), net.GetWriteBufferSize()), (TBytes{'c', 'a', 'f', 0xE9, 0}));
  int32_t before = net.GetWriteBufferSize();
  EXPECT_ANY_THROW(net.WriteString("\xe2\x82\xac"));  // the euro sign is not in LATIN1
  EXPECT_EQ(net.GetWriteBufferSize(), before);
  net.WriteRawString("");
  EXPECT_EQ(net.GetWriteBufferSize(), before + 1);
}

TEST(PgSQLNetTest, FlushOfAnEmptyBufferWritesNothing) {
  TLink link({});
  EXPECT_FALSE(link.Net.Flush());
  link.Net.WriteInt32(5);
  EXPECT_TRUE(link.Net.Flush());
  EXPECT_EQ(link.Net.GetWriteBufferSize(), 0);
  link.Net.SetVio(nullptr);
  EXPECT_EQ(link.Peer->Extra(), Int32Bytes(5));
}

// One framed read case: the pieces the peer sends and what reading them
// must give.
struct TFrameCase {
  const char* Name;
  std::vector<TBytes> Pieces;
  // Reads the bytes; returns a description of what was read.
  std::string (*Read)(TPgSQLNet& net);
  std::string Expected;  // "" when Read must raise
  bool BrokenAfter;
};

std::string ReadMessageStrings(TPgSQLNet& net) {
  char type = net.ReadChar();
  net.BeginMessageRead(type, net.ReadInt32());
  std::string out(1, type);
  while (net.GetMessageLeft() > 0) {
    std::string s;
    net.ReadAnsiStringZ(s);
    out += "|" + (s.size() > 20 ? std::to_string(s.size()) + "x" + s.substr(0, 1) : s);
  }
  net.EndMessageRead();
  // The next message starts in step.
  out += "|" + std::string(1, net.ReadChar());
  return out;
}

std::string ReadValue(TPgSQLNet& net) {
  char type = net.ReadChar();
  net.BeginMessageRead(type, net.ReadInt32());
  int32_t length = net.ReadInt32();
  const uint8_t* bytes;
  net.ReadCStringBytes(length, bytes);
  std::string s(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
  std::string shown = s.size() > 20 ? std::to_string(s.size()) + "x" + s.substr(0, 1) : s;
  for (char& c : shown)
    if (c == 0) c = '0';
  net.EndMessageRead();
  return shown + "|" + std::string(1, net.ReadChar());
}

std::string ReadNumbers(TPgSQLNet& net) {
  char type = net.ReadChar();
  net.BeginMessageRead(type, net.ReadInt32());
  std::string out;
  out += std::to_string(net.ReadInt16()) + ",";
  out += std::to_string(net.ReadInt32()) + ",";
  out += std::to_string(net.ReadInt64()) + ",";
  out += std::to_string(net.ReadDouble()) + ",";
  out += std::to_string(net.ReadSingle());
  net.EndMessageRead();
  return out;
}

std::string SkipMessage(TPgSQLNet& net) {
  char type = net.ReadChar();
  net.BeginMessageRead(type, net.ReadInt32());
  net.ReadByte();
  net.EndMessageRead();  // skips the rest
  return std::string(1, net.ReadChar());
}

TBytes Big(size_t n, char c) { return TBytes(n, static_cast<uint8_t>(c)); }

std::vector<TFrameCase> FrameCases() {
  TBytes doubleOne = {0x3F, 0xF0, 0, 0, 0, 0, 0, 0};
  TBytes longString = Cat({Big(100000, 'q'), TBytes{0}});
  TBytes numbers = Cat({TBytes{0xFF, 0xFE}, Int32Bytes(-7), TBytes{0, 0, 0, 1, 0, 0, 0, 0}, doubleOne,
                        TBytes{0x3F, 0x80, 0, 0}});
  TBytes twoStrings = Msg('N', Cat({Z("abc"), Z("defghi")}));
  return {
      {"strings_in_one_piece", {Cat({twoStrings, TBytes{'Z'}})}, ReadMessageStrings, "N|abc|defghi|Z", false},
      // The first string ends in the second piece: assembled across the
      // refill, its terminator consumed.
      {"string_across_refill",
       {TBytes(twoStrings.begin(), twoStrings.begin() + 7), TBytes(twoStrings.begin() + 7, twoStrings.end()),
        TBytes{'Z'}},
       ReadMessageStrings,
       "N|abc|defghi|Z",
       false},
      {"terminator_alone_in_next_piece",
       {TBytes(twoStrings.begin(), twoStrings.end() - 1), TBytes{0, 'Z'}},
       ReadMessageStrings,
       "N|abc|defghi|Z",
       false},
      // Longer than the 64 KiB read buffer: read whole, over many refills.
      {"string_over_64k", {Msg('N', longString), TBytes{'Z'}}, ReadMessageStrings, "N|100000xq|Z", false},
      {"string_over_64k_in_pieces",
       {TBytes(), Msg('N', longString), TBytes{'Z'}},
       ReadMessageStrings,
       "N|100000xq|Z",
       false},
      {"value_over_64k",
       {Msg('D', Cat({Int32Bytes(70000), Big(70000, 'v')})), TBytes{'Z'}},
       ReadValue,
       "70000xv|Z",
       false},
      // A known-length value is read whole, zero bytes included.
      {"value_with_zero_byte", {Msg('D', Cat({Int32Bytes(3), TBytes{'a', 0, 'b'}})), TBytes{'Z'}}, ReadValue,
       "a0b|Z", false},
      {"empty_value", {Msg('D', Int32Bytes(0)), TBytes{'Z'}}, ReadValue, "|Z", false},
      {"numbers_across_pieces",
       {Cat({TBytes{'X'}, Int32Bytes(4 + static_cast<int32_t>(numbers.size())),
             TBytes(numbers.begin(), numbers.begin() + 5)}),
        TBytes(numbers.begin() + 5, numbers.end())},
       ReadNumbers,
       "-2,-7,4294967296,1.000000,1.000000",
       false},
      // The Int64 itself split between two pieces.
      {"int64_across_pieces",
       {Cat({TBytes{'X'}, Int32Bytes(4 + static_cast<int32_t>(numbers.size())),
             TBytes(numbers.begin(), numbers.begin() + 9)}),
        TBytes(numbers.begin() + 9, numbers.end())},
       ReadNumbers,
       "-2,-7,4294967296,1.000000,1.000000",
       false},
      {"rest_of_message_skipped", {Msg('w', Big(300, 'x')), TBytes{'Z'}}, SkipMessage, "Z", false},
      // Lengths that do not fit their message.
      {"length_below_four", {Cat({TBytes{'N'}, Int32Bytes(3)})}, ReadMessageStrings, "", true},
      {"string_without_terminator_in_message", {Cat({Msg('N', Bytes("abc")), Z("def")})}, ReadMessageStrings,
       "", true},
      {"value_longer_than_message", {Msg('D', Cat({Int32Bytes(10), Bytes("abc")})), Big(20, 'y')}, ReadValue, "",
       true},
      {"huge_value_length", {Msg('D', Cat({Int32Bytes(0x7ffffff0), Bytes("abc")}))}, ReadValue, "", true},
      {"numbers_past_message_end", {Cat({TBytes{'X'}, Int32Bytes(8), numbers})}, ReadNumbers, "", true},
      // The Int64's bytes are buffered but lie partly past the message.
      {"int64_past_message_end", {Cat({TBytes{'X'}, Int32Bytes(4 + 6 + 4), numbers})}, ReadNumbers, "", true},
  };
}

TEST(PgSQLNetTest, FramedReads) {
  for (const TFrameCase& c : FrameCases()) {
    SCOPED_TRACE(c.Name);
    TLink link(c.Pieces);
    if (c.Expected.empty()) {
      try {
        c.Read(link.Net);
        ADD_FAILURE() << "no error";
      } catch (const EPgError& e) {
        EXPECT_EQ(e.GetSeverity(), esFatal);
        EXPECT_NE(e.GetMessage().find("Invalid length"), std::string::npos) << e.GetMessage();
      }
    } else {
      EXPECT_EQ(c.Read(link.Net), c.Expected);
    }
    EXPECT_EQ(link.Net.GetBroken(), c.BrokenAfter);
    if (c.BrokenAfter) {
      // Nothing buffered is served any more.
      EXPECT_EQ(link.Net.GetReadAvailable(), 0);
      EXPECT_THROW(link.Net.ReadByte(), EPgError);
      link.Net.WriteInt32(1);
      EXPECT_THROW(link.Net.Flush(), EPgError);
    }
  }
}

TEST(PgSQLNetTest, UnframedStringsAreReadWhole) {
  // Outside a framed message (protocol 2.0) strings end at their 0 only.
  TLink link({Cat({Big(70000, 'a'), TBytes{0}, Z("b")})});
  std::string s;
  link.Net.ReadAnsiStringZ(s);
  EXPECT_EQ(s.size(), 70000u);
  link.Net.ReadAnsiStringZ(s);
  EXPECT_EQ(s, "b");
}

TEST(PgSQLNetTest, ValueBoundsWithinAMessage) {
  TLink link({Msg('D', Cat({Bytes("abcdef"), Bytes("gh")})), TBytes{'Z'}});
  char type = link.Net.ReadChar();
  link.Net.BeginMessageRead(type, link.Net.ReadInt32());
  // A reader that takes less than its value: the rest is skipped.
  int64_t outer = link.Net.BeginValue(6);
  EXPECT_EQ(link.Net.ReadChar(), 'a');
  link.Net.EndValue(outer, 6);
  EXPECT_EQ(link.Net.GetMessageLeft(), 2);
  // One that reads beyond its value raises.
  outer = link.Net.BeginValue(1);
  EXPECT_EQ(link.Net.ReadChar(), 'g');
  EXPECT_THROW(link.Net.ReadChar(), EPgError);
  EXPECT_TRUE(link.Net.GetBroken());
  // A value longer than the message is refused before it is read.
  TLink link2({Msg('D', Bytes("ab"))});
  type = link2.Net.ReadChar();
  link2.Net.BeginMessageRead(type, link2.Net.ReadInt32());
  EXPECT_THROW(link2.Net.BeginValue(3), EPgError);
}

TEST(PgSQLNetTest, PeerCloseBreaksTheLink) {
  TLink link({Bytes("ab")}, true);
  EXPECT_EQ(link.Net.ReadChar(), 'a');
  EXPECT_EQ(link.Net.ReadChar(), 'b');
  try {
    link.Net.ReadChar();
    ADD_FAILURE() << "read past the end";
  } catch (const EPgError& e) {
    EXPECT_EQ(e.GetSeverity(), esFatal);
    EXPECT_EQ(e.GetMessage(), SPgServerClosed);
  }
  EXPECT_TRUE(link.Net.GetBroken());
  EXPECT_TRUE(link.Net.GetPeerClosed());
  try {
    link.Net.ReadChar();
    ADD_FAILURE() << "read on a broken link";
  } catch (const EPgError& e) {
    EXPECT_NE(e.GetMessage().find("broken"), std::string::npos) << e.GetMessage();
  }
}

TEST(PgSQLNetTest, NoTransport) {
  TPgSQLNet net;
  uint8_t b;
  EXPECT_EQ(net.ReadFromVio(&b, 0, 1), 0);
  EXPECT_THROW(net.ReadByte(), EPgError);
  net.WriteInt32(1);
  EXPECT_TRUE(net.Flush());  // nothing to send it to: dropped
}

TEST(PgSQLNetTest, ProviderForwardsToTheNet) {
  TLink link({Cat({TBytes{0, 5}, Int32Bytes(-3), Z("zs"), Bytes("fix"), TBytes{0xC3, 0xA9, 0}})});
  TPgNetBufferProvider p(&link.Net);
  EXPECT_EQ(p.ReadInt16(), 5);
  EXPECT_EQ(p.ReadInt32(), -3);
  std::string s;
  p.ReadAnsiStringZ(s);
  EXPECT_EQ(s, "zs");
  p.ReadString(3, s);
  EXPECT_EQ(s, "fix");
  std::u16string w;
  p.ReadWideStringZ(w);
  EXPECT_EQ(w, u"\u00e9");
}

}  // namespace

namespace {

// The numbers of a DataRow-like body, read with the buffer's fast reads or
// in place when the whole value has come.
std::string ReadFieldNumbers(TPgSQLNet& net) {
  char type = net.ReadChar();
  net.BeginMessageRead(type, net.ReadInt32());
  std::string out;
  out += std::to_string(net.ReadWord()) + " ";
  out += std::to_string(net.ReadInt32()) + " ";
  out += std::to_string(net.ReadInt64()) + " ";
  int64_t outer = net.BeginValue(8);
  if (const uint8_t* p = net.TryReadInPlace(8)) {
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) v = (v << 8) | p[i];
    out += "in place " + std::to_string(static_cast<int64_t>(v));
  } else {
    out += "read " + std::to_string(net.ReadInt64());
  }
  // Never past the value, whatever has come.
  out += net.TryReadInPlace(1) ? " past the value" : "";
  net.EndValue(outer, 8);
  out += " " + std::to_string(net.ReadInt16());
  net.EndMessageRead();
  return out;
}

}  // namespace

TEST(PgSQLNetTest, NumbersReadWholeOrSplitOverRefills) {
  const TBytes body = Cat({TBytes{0xFF, 0xFE}, Int32Bytes(-123456789), {0x80, 0, 0, 0, 0, 0, 0, 1},
                           {0, 0, 0, 0x12, 0x34, 0x56, 0x78, 0x9A}, {0x80, 0x01}});
  const TBytes msg = Msg('D', body);
  const std::string inPlace = "65534 -123456789 -9223372036854775807 in place 78187493530 -32767";
  const std::string read = "65534 -123456789 -9223372036854775807 read 78187493530 -32767";
  TLink whole({msg});
  EXPECT_EQ(ReadFieldNumbers(whole.Net), inPlace);
  // Sent in two pieces cut after each byte: a value whose bytes have not all
  // come is read through the buffer's refills (whether the pieces arrive in
  // one receive or two), with the same numbers.
  for (size_t cut = 6; cut < msg.size() - 1; cut++) {
    SCOPED_TRACE(cut);
    TLink link({TBytes(msg.begin(), msg.begin() + static_cast<std::ptrdiff_t>(cut)),
                TBytes(msg.begin() + static_cast<std::ptrdiff_t>(cut), msg.end())});
    std::string got = ReadFieldNumbers(link.Net);
    EXPECT_TRUE(got == inPlace || got == read) << got;
    EXPECT_FALSE(link.Net.GetBroken());
  }
  // A number past the message raises, also when its bytes have come.
  TLink link({Cat({Msg('D', TBytes{0, 1, 2}), TBytes(8, 0)})});
  char type = link.Net.ReadChar();
  link.Net.BeginMessageRead(type, link.Net.ReadInt32());
  EXPECT_THROW(link.Net.ReadInt64(), EPgError);
  EXPECT_TRUE(link.Net.GetBroken());
}
