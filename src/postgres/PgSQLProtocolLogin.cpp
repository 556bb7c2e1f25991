// Logins of the protocol engine: the start-up packets of both protocol
// versions, the authentication request loop, cleartext, crypt and MD5
// passwords, SCRAM-SHA-256 (with channel binding over TLS) and SSPI.
#include <charconv>
#include <chrono>
#include <cstring>

#include "platform/OpenSsl.h"
#include "postgres/PgCrypt.h"
#include "platform/SyncObjs.h"
#include "postgres/PgSQLProtocol.h"
#include "postgres/PgSQLProtocolImpl.h"
#include "transport/LxVioTcpSSL.h"

using namespace PgSQLProtocolImpl;

namespace {

const char* const SPgScramTooSlow =
    "The server asks for %lld SCRAM iterations: the key derivation would outlast the connection time-out";
// Rounds of the measurement that estimates the cost of the key derivation.
const int32_t CalibrationRounds = 4096;

// The iteration count ("i=") of a SCRAM server-first-message; 0 when none
// can be read (the SCRAM client then refuses the message itself).
int64_t ScramIterations(const std::string& serverFirst) {
  // Walks the comma-separated attributes and tests only the start of each, so an "i=" inside a
  // nonce is not taken for the count. From "r=abc,s=QUJD,i=8192" the loop passes two attributes
  // and returns 8192. The length test wants at least one character after "i=".
  size_t pos = 0;
  while (pos < serverFirst.size()) {
    size_t end = serverFirst.find(',', pos);
    if (end == std::string::npos) end = serverFirst.size();
    if (end - pos > 2 && serverFirst.compare(pos, 2, "i=") == 0) {
      int64_t v = 0;
      auto res = std::from_chars(serverFirst.data() + pos + 2, serverFirst.data() + end, v);
      // The number must fill the attribute to its end: "i=4096x" gives 0, and so does a count that
      // overflows 64 bits.
      return res.ec == std::errc() && res.ptr == serverFirst.data() + end ? v : 0;
    }
    pos = end + 1;
  }
  return 0;
}

}  // namespace

// ---- logins

std::string TPgSQLProtocol::GetMD5Password(const std::string& user, const std::string& password,
                                           const TBytes& salt) {
  return PgMD5Password(user, password, salt);
}

// Each helper answers one request, then the loop reads the next message type, until arOk ends it.
// AuthSASL and AuthSSPI read their follow-up messages themselves, so a helper must leave the
// stream at a message boundary.
void TPgSQLProtocol::Authenticate(const std::string& user, const std::string& password) {
  SetState(pstAuthenticating);
  FAuthMechanism.clear();
  for (;;) {
    char type = ReadMessageType();
    if (type == bmErrorResponse) throw ReadError(true, false);
    if (type != bmAuthentication) {
      // After an unexpected message type the position in the stream has no known meaning, so the
      // connection is marked broken before the throw.
      FNet->MarkBroken(SPgUnexpectedServerResponse);
      throw EPgError::CreateMsg(esFatal, SPgUnexpectedServerResponse);
    }
    int32_t code = FNet->ReadInt32();
    switch (code) {
      case arOk:
        SetState(pstAuthenticated);
        return;
      case arCleartextPassword:
        AuthCleartext(password);
        break;
      case arCryptPassword:
        AuthCrypt(password);
        break;
      case arMD5Password:
        AuthMD5(user, password);
        break;
      case arSSPI:
        AuthSSPI();
        break;
      case arSASL:
        ChooseSASLMechanism(user, password);
        break;
      default:
        throw EPgError::CreateMsg(esFatal, SPgUnknownAuthMethod);
    }
  }
}

void TPgSQLProtocol::ChooseSASLMechanism(const std::string& user, const std::string& password) {
  // The whole list, up to its empty end mark, within the message.
  bool plus = false, plain = false;
  for (;;) {
    std::string name;
    FNet->ReadRawStringZ(name);
    if (name.empty()) break;
    if (name == "SCRAM-SHA-256-PLUS") plus = true;
    if (name == "SCRAM-SHA-256") plain = true;
  }
  // The cast gives null for a transport of another kind, which then counts as one without TLS.
  auto* ssl = dynamic_cast<TLxVioTcpSSL*>(FNet->GetVio());
  bool canBind = ssl && ssl->GetSecure();
  // Binding needs both the server's offer and an active TLS link. If both mechanisms are offered
  // without TLS, the plain one is used; if only the PLUS one is offered without TLS, the login
  // fails.
  if (plus && canBind)
    AuthSASL(user, password, true);
  else if (plain)
    AuthSASL(user, password, false);
  else
    throw EPgError::CreateMsg(esFatal, SPgUnknownAuthMethod);
}

void TPgSQLProtocol::AuthCleartext(const std::string& password) {
  SendPasswordPacket(TBytes(password.begin(), password.end()));
}

void TPgSQLProtocol::AuthCrypt(const std::string& password) {
  // The two salt bytes follow the request code and must be read before the answer goes out, or the
  // loop in Authenticate would take them for a message type.
  TBytes salt(2);
  FNet->ReadBytes(salt.data(), 0, 2);
  TBytes hash;
  TUnixCrypt::Crypt(salt, TBytes(password.begin(), password.end()), hash);
  SendPasswordPacket(hash);
}

void TPgSQLProtocol::AuthMD5(const std::string& user, const std::string& password) {
  TBytes salt(4);
  FNet->ReadBytes(salt.data(), 0, 4);
  // The name the server knows is the one of the start-up packet.
  std::string name = user.empty() ? FStartupUser : user;
  // The digest covers the user name, so a name that differs from the one in the start-up packet
  // would make the right password fail.
  std::string answer = GetMD5Password(name, password, salt);
  SendPasswordPacket(TBytes(answer.begin(), answer.end()));
}

void TPgSQLProtocol30::SendStartup(const std::string& database, const std::string& user,
                                   const std::string& applicationName) {
  std::string name = user;
  if (name.empty()) {
    name = TLxNTLMAuth::GetUserNameEx();
    size_t slash = name.find('\\');
    // Turns "DOMAIN\anna" into "anna@DOMAIN"; a name without a backslash is used as it is.
    if (slash != std::string::npos) name = name.substr(slash + 1) + "@" + name.substr(0, slash);
  }
  // Kept for AuthMD5, which falls back to it when the caller gave no user name.
  FStartupUser = name;
  // A start-up packet has no type byte, hence BeginLength instead of BeginMessage.
  FNet->BeginLength();
  FNet->WriteInt32(Protocol30);
  FNet->WriteRawString("user");
  FNet->WriteRawString(name);
  FNet->WriteRawString("database");
  FNet->WriteRawString(database);
  if (!applicationName.empty()) {
    FNet->WriteRawString("application_name");
    FNet->WriteRawString(applicationName);
  }
  // The name and value pairs have no count; this empty name ends the list.
  FNet->WriteByte(0);
  FNet->EndLength(true);
  FNet->Flush();
}

void TPgSQLProtocol30::SendPasswordPacket(const TBytes& bytes) {
  BeginMessage(fmPassword);
  FNet->WriteNulTerminated(bytes);
  EndMessage();
  Flush();
}

// Reads the next step of a running SASL or SSPI exchange. The code must be the expected one, since
// a step out of order cannot be answered; what remains of the message after the code is the
// payload, which may be empty.
TBytes TPgSQLProtocol30::ReadAuthData(int32_t expected) {
  ProcessMessages(bmAuthentication, false);
  int32_t code = FNet->ReadInt32();
  if (code != expected) {
    FNet->MarkBroken(SPgUnexpectedServerResponse);
    throw EPgError::CreateMsg(esFatal, SPgUnexpectedServerResponse);
  }
  int64_t left = FNet->GetMessageLeft();
  TBytes data(static_cast<size_t>(left));
  FNet->ReadBytes(data.data(), 0, static_cast<int32_t>(left));
  return data;
}

void TPgSQLProtocol30::AuthSASL(const std::string& /*user*/, const std::string& password, bool channelBinding) {
  auto* ssl = dynamic_cast<TLxVioTcpSSL*>(FNet->GetVio());
  TScramClient::TChannelBinding binding = TScramClient::cbNone;
  TBytes certHash;
  if (channelBinding) {
    LX_ASSERT(ssl && ssl->GetSecure(), "Channel binding needs TLS");
    TX509Ptr cert = ssl->GetPeerCertificate();
    certHash = CertificateEndPointHash(ssl->GetApi(), cert.get());
    // Without a certificate hash the login stops here; it does not go on without the binding that
    // was chosen.
    if (certHash.empty()) throw Exception(SPgAuthenticationFailed);
    binding = TScramClient::cbServerEndPoint;
  } else if (ssl && ssl->GetSecure()) {
    // With TLS active, ChooseSASLMechanism takes this path only if the server's list lacked the
    // PLUS mechanism. The client reports that, so a server that did offer it can notice the
    // difference.
    binding = TScramClient::cbNotOffered;
  }
  // This one object must live through the whole exchange, because the later messages depend on the
  // earlier ones.
  TScramClient scram(binding, certHash, password);
  std::string mechanism = scram.Mechanism();
  FAuthMechanism = mechanism;
  std::string first = scram.ClientFirstMessage();
  BeginMessage(fmPassword);
  FNet->WriteRawString(mechanism);
  // Only the first answer carries the mechanism name and an explicit length; the final one is just
  // the rest of its message.
  FNet->WriteInt32(static_cast<int32_t>(first.size()));
  FNet->WriteBytes(first.data(), 0, static_cast<int32_t>(first.size()));
  EndMessage();
  Flush();

  TBytes serverFirst = ReadAuthData(arSASLContinue);
  std::string serverFirstText(serverFirst.begin(), serverFirst.end());
  // Must come before ClientFinalMessage, which needs the salted password and so pays for all the
  // iterations.
  CheckKeyDerivationTime(ScramIterations(serverFirstText));
  std::string final = scram.ClientFinalMessage(serverFirstText);
  BeginMessage(fmPassword);
  FNet->WriteBytes(final.data(), 0, static_cast<int32_t>(final.size()));
  EndMessage();
  Flush();

  TBytes serverFinal = ReadAuthData(arSASLFinal);
  // The server's own proof is checked before Authenticate goes on to read arOk.
  scram.VerifyServerFinal(std::string(serverFinal.begin(), serverFinal.end()));
}

void TPgSQLProtocol30::CheckKeyDerivationTime(int64_t iterations) {
  uint64_t deadline = FNet->GetDeadline();
  // Without a deadline there is nothing to outlast, and a count up to CalibrationRounds costs no
  // more than the probe itself.
  if (deadline == 0 || iterations <= CalibrationRounds) return;
  // The derivation cannot be interrupted: its cost is measured on a few
  // rounds first, and a count that cannot end by the deadline is refused.
  auto begin = std::chrono::steady_clock::now();
  TBytes probe = ComputeSaltedPassword(TBytes{'p'}, TBytes{'s'}, 32, CalibrationRounds);
  // If 4096 rounds take 2 ms, one takes about 0.00049 ms, and 10,000,000 iterations about 4883 ms:
  // refused with 3000 ms left, accepted with 6000 ms.
  double perRoundMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count() / CalibrationRounds;
  // Subtracted as signed numbers: a deadline already passed gives a negative rest and a refusal,
  // where an unsigned difference would wrap to a huge one.
  double leftMs = static_cast<double>(static_cast<int64_t>(deadline) - static_cast<int64_t>(GetTickCount64()));
  if (perRoundMs * static_cast<double>(iterations) > leftMs) {
    std::string text = Format(SPgScramTooSlow, static_cast<long long>(iterations));
    FNet->MarkBroken(text);
    throw EPgError::CreateMsg(esFatal, text);
  }
}

// Handles one round trip: first token, one challenge, and a second token only if the challenge
// produced one. The final arOk is left to the loop in Authenticate.
void TPgSQLProtocol30::AuthSSPI() {
  if (FSspi->Initialize() != 0) throw Exception(FSspi->GetErrorText());
  TBytes token;
  if (FSspi->GetFirstToken(token) != 0) throw Exception(FSspi->GetErrorText());
  BeginMessage(fmPassword);
  // Tokens are binary and may contain zero bytes, so they go out without the terminator that
  // SendPasswordPacket adds.
  FNet->WriteBytes(token);
  EndMessage();
  Flush();
  TBytes challenge = ReadAuthData(arGSSContinue);
  if (FSspi->ProcessChallenge(challenge, token) != 0) throw Exception(FSspi->GetErrorText());
  if (!token.empty()) {
    BeginMessage(fmPassword);
    FNet->WriteBytes(token);
    EndMessage();
    Flush();
  }
}

// The leading colons select the global function; without them the method would call itself.
TBytes TPgSQLProtocol30::ComputeSHA256(const TBytes& data) { return ::ComputeSHA256(data); }

TBytes TPgSQLProtocol30::ComputeHMAC(const TBytes& key, const TBytes& data) { return ComputeHMACSHA256(key, data); }

TBytes TPgSQLProtocol30::ComputeSaltedPassword(const TBytes& password, const TBytes& salt, int32_t length,
                                               int32_t iterations) {
  return ComputePBKDF2SHA256(password, salt, length, iterations);
}

void TPgSQLProtocol20::SendStartup(const std::string& database, const std::string& user,
                                   const std::string& /*applicationName*/) {
  FStartupUser = user;
  auto field = [&](const std::string& text, size_t size) {
    // Each field has a fixed width: shorter text is padded with zeros, longer text is cut, and
    // text of exactly the full width has no terminator. The fields and the version make 4 + 64 +
    // 32 + 3 * 64 = 292 bytes after the length.
    TBytes b(size, 0);
    std::memcpy(b.data(), text.data(), std::min(size, text.size()));
    FNet->WriteBytes(b);
  };
  FNet->BeginLength();
  FNet->WriteInt32(Protocol20);
  field(database, 64);
  field(user, 32);
  field(std::string(), 64);
  field(std::string(), 64);
  field(std::string(), 64);
  FNet->EndLength(true);
  FNet->Flush();
}

void TPgSQLProtocol20::SendPasswordPacket(const TBytes& bytes) {
  // Version 2.0 sends the password with a length but no message type byte, unlike the 3.0 packet.
  FNet->BeginLength();
  FNet->WriteNulTerminated(bytes);
  FNet->EndLength(true);
  Flush();
}

void TPgSQLProtocol20::AuthSASL(const std::string&, const std::string&, bool) {
  throw EPgError::CreateMsg(esFatal, SPgUnknownAuthMethod);
}

void TPgSQLProtocol20::AuthSSPI() { throw EPgError::CreateMsg(esFatal, SPgUnknownAuthMethod); }
