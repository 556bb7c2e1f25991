// The frontend/backend protocol engine of one PostgreSQL connection:
// transport choice and TLS request, start-up packets, logins, the message
// loop with server errors, notices and notifications, simple queries, the
// cancel request and Terminate, for protocol 3.0 and protocol 2.0.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/CLRClasses.h"
#include "core/LxTypes.h"
#include "platform/SyncObjs.h"
#include "postgres/PgError.h"
#include "postgres/PgSQLNet.h"
#include "transport/LxSspi.h"
#include "transport/LxVio.h"

enum TProtocolVersion : uint8_t { pv20 = 0, pv30 = 1, pvAuto = 2 };

enum TSSLMode : uint8_t {
  smDisable = 0,
  smRequire = 1,
  smPrefer = 2,
  smAllow = 3,
  smVerifyCA = 4,
  smVerifyFull = 5,
};

// States of the engine.
enum TPgProtocolState : uint8_t {
  pstNone = 0,
  pstError = 1,
  pstAuthenticating = 2,
  pstAuthenticated = 3,
  pstReady = 5,
  pstPreparing = 6,
  pstExecuting = 8,
  pstFetching = 9,
  pstFunctionCall = 10,
  pstFunctionResult = 11,
  pstCopyIn = 12,
};

// Authentication request codes.
enum TPgAuthRequest : int32_t {
  arOk = 0,
  arKerberosV4 = 1,
  arKerberosV5 = 2,
  arCleartextPassword = 3,
  arCryptPassword = 4,
  arMD5Password = 5,
  arSCMCredential = 6,
  arGSS = 7,
  arGSSContinue = 8,
  arSSPI = 9,
  arSASL = 10,
  arSASLContinue = 11,
  arSASLFinal = 12,
};

// The type codes of the messages a server sends (the first byte of each
// message). Protocol 2.0 uses the same letters where it has the message.
enum TPgBackendMessage : char {
  bmAuthentication = 'R',
  bmBackendKeyData = 'K',
  bmParseComplete = '1',
  bmBindComplete = '2',
  bmCloseComplete = '3',
  bmCommandComplete = 'C',
  bmCopyData = 'd',
  bmCopyDone = 'c',
  bmCopyInResponse = 'G',
  bmCopyOutResponse = 'H',
  bmCopyBothResponse = 'W',
  bmDataRow = 'D',  // AsciiRow in protocol 2.0
  bmEmptyQueryResponse = 'I',
  bmErrorResponse = 'E',
  bmFunctionCallResponse = 'V',
  bmNegotiateProtocolVersion = 'v',
  bmNoData = 'n',
  bmNoticeResponse = 'N',
  bmNotificationResponse = 'A',
  bmParameterDescription = 't',
  bmParameterStatus = 'S',
  bmPortalSuspended = 's',
  bmReadyForQuery = 'Z',
  bmRowDescription = 'T',
  bmCursorResponse = 'P',  // protocol 2.0 only
};

// The type codes of the messages this client sends.
enum TPgFrontendMessage : char {
  fmBind = 'B',
  fmClose = 'C',
  fmCopyData = 'd',
  fmCopyDone = 'c',
  fmCopyFail = 'f',
  fmDescribe = 'D',
  fmExecute = 'E',
  fmFlush = 'H',
  fmFunctionCall = 'F',
  fmParse = 'P',
  fmPassword = 'p',  // also the SASL and SSPI answers
  fmQuery = 'Q',
  fmSync = 'S',
  fmTerminate = 'X',
};

// What a Describe or Close names.
enum TPgObjectKind : char { okStatement = 'S', okPortal = 'P' };

// The one-byte answer to the TLS request.
enum TPgSSLReply : char { srAccept = 'S', srRefuse = 'N', srError = 'E' };

// The markers of a protocol 2.0 FunctionResultResponse.
enum TPgFunctionResult20 : char { fr20Value = 'G', fr20End = '0' };

// The field codes of an ErrorResponse or NoticeResponse.
enum TPgErrorField : char {
  efSeverity = 'S',
  efSeverityV = 'V',  // not localised
  efCode = 'C',
  efMessage = 'M',
  efDetail = 'D',
  efHint = 'H',
  efPosition = 'P',
  efWhere = 'W',
  efFile = 'F',
  efLine = 'L',
  efRoutine = 'R',
};

// The transaction status of the last ReadyForQuery (tsUnknown before the
// first one).
enum TPgTransactionStatus : char {
  tsUnknown = 0,
  tsIdle = 'I',
  tsInTransaction = 'T',
  tsFailed = 'E',
};

// The code page of a server encoding name (compared without case); 0 for a
// name not known (UNICODE included).
uint32_t CharsetToCodePage(const std::string& name);

// One column of a RowDescription or one parameter of a ParameterDescription.
struct TPgSQLItemDesc {
  std::string Name;
  uint32_t TableOid = 0;
  int16_t ColumnNumber = 0;
  uint32_t TypeOid = 0;
  int16_t TypeSize = 0;
  int32_t TypeModifier = 0;
  int16_t Format = 0;  // 0 text, 1 binary
};
using TPgSQLItemDescs = std::vector<TPgSQLItemDesc>;

class TPgSQLProtocol;
class TPgSQLStatement;
class TPgSQLReader;
class TPgSQLReadStream;

// Called once per column of a row: size is the value's byte count, -1 for
// NULL. For size >= 0 the callback reads the value through provider; what
// it leaves unread is skipped, reading beyond the value raises.
struct TPgRowCallback {
  void* Data = nullptr;
  void (*Code)(void* data, TPgBufferProvider* provider, int32_t size, int32_t fieldIndex, int32_t rowIndex,
               void* param) = nullptr;
  explicit operator bool() const { return Code != nullptr; }
  bool operator==(const TPgRowCallback& o) const { return Data == o.Data && Code == o.Code; }
  void operator()(TPgBufferProvider* provider, int32_t size, int32_t fieldIndex, int32_t rowIndex,
                  void* param) const {
    Code(Data, provider, size, fieldIndex, rowIndex, param);
  }
};

// The engine's own lock class.
class TPgSQLCriticalSection : public TCriticalSection {
 public:
  LX_CLASS(TPgSQLCriticalSection, TCriticalSection)
};

// Writes one Bind parameter: Int32 length and the bytes, or Int32 -1 for
// NULL, in the format of desc->Format.
struct TPgParamCallback {
  void* Data = nullptr;
  void (*Code)(void* data, TPgSQLNet* net, int32_t index, TPgSQLItemDesc* desc) = nullptr;
  explicit operator bool() const { return Code != nullptr; }
  void operator()(TPgSQLNet* net, int32_t index, TPgSQLItemDesc* desc) const { Code(Data, net, index, desc); }
};

// Reads values out of the rows a TPgSQLReadStream holds (not owned). Reads
// inside a value are bounded by the value's size.
class TPgStreamBufferProvider : public TPgBufferProvider {
 public:
  LX_CLASS(TPgStreamBufferProvider, TPgBufferProvider)
  explicit TPgStreamBufferProvider(TPgSQLReadStream* stream) : FStream(stream) {}
  void ReadBytes(void* buffer, int32_t offset, int32_t count) override;
  uint8_t ReadByte() override;
  int16_t ReadInt16() override { return static_cast<int16_t>(ReadWord()); }
  uint16_t ReadWord() override;
  int32_t ReadInt32() override;
  int64_t ReadInt64() override;
  float ReadSingle() override;
  double ReadDouble() override;
  char ReadChar() override { return static_cast<char>(ReadByte()); }
  void ReadAnsiStringZ(std::string& s) override { ReadAnsiString(-1, s); }
  void ReadAnsiString(int32_t length, std::string& s) override;
  int32_t ReadAnsiStringToBuffer(void* buffer, int32_t length, bool addNul) override;
  void ReadWideStringZ(std::u16string& s) override { ReadWideString(-1, s); }
  void ReadWideString(int32_t length, std::u16string& s) override;
  int32_t ReadWideStringToBuffer(void* buffer, int32_t length, bool addNul) override;
  void ReadString(int32_t length, std::string& s) override { ReadAnsiString(length, s); }
  void ReadCStringBytes(int32_t& length, const uint8_t*& bytes) override;
  const uint8_t* TryReadInPlace(int32_t count) override;

 private:
  TPgSQLReadStream* FStream;
  TBytes FBytes;  // a string that spans two blocks
};

// The rows of one statement, stored by a producer (the background reader,
// or a consumer that reads a row itself) and read back by one consumer: a
// chain of 64 KiB blocks holding whole DataRow bodies in the 3.0 column
// layout (per column an Int32 length in network order and the bytes; -1 and
// no bytes for NULL). A row becomes visible to the consumer only once it is
// stored completely. Consumed blocks are reused for later rows.
class TPgSQLReadStream : public TObject {
 public:
  LX_CLASS(TPgSQLReadStream, TObject)
  static constexpr int32_t BlockSize = 65536;
  static constexpr int32_t BlockData = BlockSize - 4;
  // Read blocks kept for reuse (1 MiB); the others are freed.
  static constexpr size_t MaxSpareBlocks = 16;

  explicit TPgSQLReadStream(TPgSQLStatement* statement);
  TPgSQLReadStream(const TPgSQLReadStream&) = delete;
  TPgSQLReadStream& operator=(const TPgSQLReadStream&) = delete;
  ~TPgSQLReadStream() override;

  // ---- producer
  // Appends count bytes (published with the next EndRow).
  void Write(const void* buffer, int32_t count);
  void WriteInt32(int32_t value);
  // Appends count bytes read from the engine's wire buffers.
  void WriteFromNet(TPgSQLProtocol* protocol, int32_t count);
  // Makes the row written since the last EndRow visible.
  void EndRow();
  // Drops what was written since the last EndRow.
  void CancelRow();
  // Stores one row of the statement; False when no row is waiting (then
  // EndOfData is set).
  bool ReadRowFromNet(TPgSQLProtocol* protocol);
  // Stores every row still waiting; the number stored.
  int32_t ReadAllRows(TPgSQLProtocol* protocol);
  // A failure of the producer: raised to the consumer at its next read.
  void SetError(std::exception_ptr error);

  // ---- consumer
  // Exactly count bytes of the current row.
  void Read(void* buffer, int32_t count);
  void Skip(int64_t count);
  // Up to rows rows into the callback, waiting for the producer; stops at
  // the end of the data. Raises a failure of the producer. protocol serves
  // a row itself when nothing else produces one.
  int32_t FetchRows(TPgSQLProtocol* protocol, int32_t rows, TPgRowCallback callback, void* param);
  void ReadRowFields(int32_t rowIndex, void* param, TPgRowCallback callback);
  // True when a stored row (or part of one) is not yet read.
  bool HasData();
  // Back to one empty block; the producer must be stopped.
  void Clear();
  // EndOfData := False; with protocol, stops its reader and clears.
  void Reset(TPgSQLProtocol* protocol);
  void SetEndOfData(bool value);
  bool GetEndOfData();
  TPgStreamBufferProvider* GetProvider() { return &FProvider; }
  TPgSQLStatement* GetStatement() const { return FStatement; }
  bool GetUseUnicode() const { return FUseUnicode; }
  void SetUseUnicode(bool value) { FUseUnicode = value; }
  Encoding* GetEncoding() const { return FEncoding ? FEncoding : Encoding::StringEncoding(); }
  void SetEncoding(Encoding* value) { FEncoding = value; }
  // Bytes stored and not yet read.
  int64_t GetPendingBytes();
  int32_t GetBlockCount();

  // ---- value bounds (the provider's reads stay inside the value)
  void BeginValue(int32_t size) { FValueLeft = size; }
  void EndValue();
  // Points at count contiguous bytes of the current row when they lie in
  // one block (advancing past them), else nullptr (nothing consumed).
  const uint8_t* TryReadInPlace(int32_t count);

 private:
  friend class TPgSQLReader;
  uint8_t* NewBlock();
  // Waits until more bytes are published (or raises the producer's
  // failure); False at the end of the data.
  bool WaitForBytes();
  void TakeValue(int64_t count);
  void SetProducer(TPgSQLReader* reader);

  TPgSQLProtocol* FProtocol = nullptr;  // during FetchRows
  TPgSQLStatement* FStatement;          // the owner
  TPgStreamBufferProvider FProvider;
  bool FUseUnicode = false;
  Encoding* FEncoding = nullptr;  // not owned

  std::mutex FMutex;  // guards what follows up to the consumer's fields
  std::condition_variable FCond;
  std::vector<uint8_t*> FBlocks;   // owned; entries before the consumer's block are reused
  std::vector<uint8_t*> FSpare;    // owned free blocks
  int64_t FPublished = 0;          // bytes of complete rows
  bool FEndOfData = false;
  std::exception_ptr FError;
  // The failure raised last: the stream stays its last owner until Clear, so
  // that it is let go on the consumer's side and never by the producer's
  // thread while the consumer still reads it.
  std::exception_ptr FRaisedError;
  TPgSQLReader* FProducer = nullptr;  // the reader that fills the stream now
  bool FConsumerWaiting = false;

  // producer (one thread at a time, under the reader's lock)
  int64_t FWritten = 0;  // bytes written, published or not
  int32_t FWriteBlock = -1;
  int32_t FWriteOffset = 0;
  uint8_t* FWriteData = nullptr;
  int32_t FColumns = -1;  // columns of the stored rows

  // consumer
  int64_t FConsumed = 0;   // bytes read
  int64_t FVisible = 0;    // FPublished as last seen
  int32_t FReadBlock = 0;
  int32_t FReadPosition = 0;
  int32_t FReadLimit = 0;  // readable bytes of the block, as last seen
  uint8_t* FReadData = nullptr;
  int64_t FValueLeft = -1;
};

// A statement whose results the engine reads.
class TPgSQLStatement : public TObject {
 public:
  LX_CLASS(TPgSQLStatement, TObject)
  TPgSQLStatement();
  TPgSQLStatement(const TPgSQLStatement&) = delete;
  TPgSQLStatement& operator=(const TPgSQLStatement&) = delete;
  ~TPgSQLStatement() override;

  bool SimpleQuery = false;
  std::string Name;
  std::string StatementName;
  std::string PortalName;
  uint8_t Kind = 0;
  std::string CommandTag;
  int64_t LastOID = 0;
  int64_t RowsAffected = 0;
  bool FetchAll = true;
  int32_t FetchRows = 0;
  int32_t PrefetchRows = 0;
  bool Prepared = false;
  // The server holds StatementName parsed from SQL and described as
  // ParamDescs and FieldDescs say: an execution binds it without parsing
  // again, and the server refuses the Bind when the statement would now
  // give other columns.
  bool OnServer = false;
  // The last execution failed before its Bind was complete: nothing of it
  // ran.
  bool FailedBeforeRun = false;
  bool WithHold = false;
  bool Eof = true;
  int32_t ParamCount = 0;
  TPgSQLItemDescs ParamDescs;
  int32_t FieldCount = 0;
  TPgSQLItemDescs FieldDescs;
  TBytes NullBitmap;
  std::string SQL;
  std::vector<uint32_t> ParamTypes;
  std::unique_ptr<TPgSQLReadStream> ReadStream;
};

// The thread that stores rows into a stream while the consumer works.
class TPgSQLReadThread;

// The engine's row reader: one background thread, created on first use,
// that fills the stream it is given. Its lock serialises the wire between
// the thread and a consumer that reads a row itself.
class TPgSQLReader : public TObject {
 public:
  LX_CLASS(TPgSQLReader, TObject)
  explicit TPgSQLReader(TPgSQLProtocol* protocol);
  TPgSQLReader(const TPgSQLReader&) = delete;
  TPgSQLReader& operator=(const TPgSQLReader&) = delete;
  // Ends the thread; a thread blocked on a silent link is woken by closing
  // the transport.
  ~TPgSQLReader() override;

  // The thread fills stream until its statement's rows end or a failure.
  void Start(TPgSQLReadStream* stream);
  // Takes the stream away from the thread and waits until it has left it
  // (rows not stored stay on the wire).
  void Stop();
  // Stop, when the thread works on stream.
  void StopStream(TPgSQLReadStream* stream);
  bool IsIdle();
  // Waits until the thread has no stream.
  void WaitForIdle();
  // For a consumer that found no data: when the thread does not produce,
  // stores one row on the calling thread. Raises what reading raises.
  void ReadNext(TPgSQLProtocol* protocol, TPgSQLReadStream* stream);
  // Raises (once) a failure the thread kept for stream.
  void CheckError(TPgSQLReadStream* stream);
  TPgSQLCriticalSection& GetLock() { return FLock; }
  bool HasThread() const { return FThread != nullptr; }

 private:
  friend class TPgSQLReadThread;
  void ThreadLoop();
  TPgSQLProtocol* FProtocol;  // not owned
  TPgSQLCriticalSection FLock;
  std::mutex FMutex;
  std::condition_variable FCond;
  TPgSQLReadStream* FStream = nullptr;  // work of the thread
  bool FBusy = false;                   // the thread is in a pass
  bool FTerminated = false;
  std::unique_ptr<TPgSQLReadThread> FThread;
};

// One argument or the result of a fast-path function call. A buffer
// argument has Size bytes at Buffer. A buffer result: before the call Size
// is the capacity of Buffer; after it, the number of bytes the server
// returned (-1 for NULL), of which at most the capacity were stored.
struct TPgSQLFuncParam {
  bool IsNull = false;
  int32_t Size = 0;
  bool IsBuffer = false;
  int32_t Value = 0;
  void* Buffer = nullptr;
};
using TPgSQLFuncParams = std::vector<TPgSQLFuncParam>;

// Function OIDs of the server's large-object functions (0 when missing).
struct TPgSQLLargeObjectsAPI {
  uint32_t lo_creat = 0;
  uint32_t lo_create = 0;
  uint32_t lo_open = 0;
  uint32_t lowrite = 0;
  uint32_t loread = 0;
  uint32_t lo_lseek = 0;
  uint32_t lo_tell = 0;
  uint32_t lo_close = 0;
  uint32_t lo_unlink = 0;
  uint32_t lo_truncate = 0;
};

// OnNotice: the notices of one loop (the list and its items are freed after
// the call).
struct TPgNoticeEvent {
  void* Data = nullptr;
  void (*Code)(void* data, TPgErrors* notices) = nullptr;
  explicit operator bool() const { return Code != nullptr; }
  bool operator==(const TPgNoticeEvent& o) const { return Data == o.Data && Code == o.Code; }
  void operator()(TPgErrors* notices) const { Code(Data, notices); }
};

// OnNotification: LISTEN/NOTIFY.
struct TPgNotificationEvent {
  void* Data = nullptr;
  void (*Code)(void* data, const std::string& channel, int32_t processID, const std::string& payload) = nullptr;
  explicit operator bool() const { return Code != nullptr; }
  bool operator==(const TPgNotificationEvent& o) const { return Data == o.Data && Code == o.Code; }
  void operator()(const std::string& channel, int32_t processID, const std::string& payload) const {
    Code(Data, channel, processID, payload);
  }
};

class TPgSQLProtocol : public TObject {
 public:
  LX_CLASS(TPgSQLProtocol, TObject)
  TPgSQLProtocol();
  TPgSQLProtocol(const TPgSQLProtocol&) = delete;
  TPgSQLProtocol& operator=(const TPgSQLProtocol&) = delete;
  // Derived classes end the row reader in their destructor.
  ~TPgSQLProtocol() override;

  // ---- session
  // Opens the transport (with the TLS request where the mode asks for it),
  // sends the start-up packet, logs in, reads the messages up to
  // ReadyForQuery and the server version. On failure the transport is
  // closed.
  void Connect(const std::string& host, int32_t port, int32_t connectionTimeout, const std::string& database,
               const std::string& user, const std::string& password, const std::string& applicationName,
               TIPVersion ipVersion);
  // Makes and connects the transport for the options.
  std::unique_ptr<TLxVio> CreateVio();
  void OpenTransport(bool forceSSL, const std::string& database, const std::string& user,
                     const std::string& appName);
  // The TLS request on net (the engine's own, or a cancel request's).
  void SendSSLRequest(TPgSQLNet* net);
  void ReadServerVersion();
  // "X", then the transport is closed and freed. Never raises.
  void Terminate();
  // Asks the server, over a connection of its own, to cancel what this
  // session runs. Meant to be called from another thread; takes no lock.
  void CancelRequest();
  // A wait of this engine's thread for the server was interrupted (the
  // thread's wait check, WaitCheck.h): the cancel request for the running
  // statement, whose answer the engine then reads as usual. False before the
  // session is up (the interruption ends the start-up).
  bool InterruptStatement();
  // New wire buffers (for a reconnect of the same engine).
  void ResetNet();

  TPgSQLCriticalSection& Lock();
  void Unlock();

  void SetTransportOptions(TSSLMode sslMode, TLxIOHandler* ioHandler, THttpOptions* httpOptions,
                           TProxyOptions* proxyOptions, TSSLOptions* sslOptions);
  void SetUseUnicode(bool value);
  void SetEncoding(Encoding* value) { FNet->SetEncoding(value); }
  void SetMessagesCharset(const std::string& name) {
    if (name != FMessagesCharset) FMessagesCharset = name;
  }
  void SetDeliverNoticesImmediately(bool value) { FDeliverNoticesImmediately = value; }
  // The time-out of the replies, in seconds (0: none): a wait for the
  // server's reply (a message loop, a block of rows, the rows of a
  // prefetch pass) ends by then however the bytes trickle in, and a gap
  // between two receives ends by then too (the transport's time-out).
  void SetTimeout(int32_t seconds);
  int32_t GetTimeout() const { return FReplyTimeout; }
  // A run-time parameter the server reported (ParameterStatus), by its name
  // without case; "" when it was not reported.
  std::string GetParameterValue(const std::string& name) const;
  // The reported parameters in the order of their first report, one entry
  // per name with the last value.
  const std::vector<std::pair<std::string, std::string>>& GetServerParameters() const { return FServerParameters; }
  void SetState(TPgProtocolState state, TPgSQLStatement* statement = nullptr);
  TPgProtocolState GetState() const { return FState; }
  // Forgets statement as the current one (before it is freed); takes its
  // stream away from the row reader first. Rows of the statement that were
  // not fetched are read and dropped up to ReadyForQuery, so that the next
  // statement finds the session in step (never raises; a failure marks the
  // link broken).
  void ReleaseStatement(const TPgSQLStatement* statement);
  // The transaction status of the server after the last exchange. Protocol
  // 3.0 takes it from ReadyForQuery; protocol 2.0, whose ReadyForQuery has
  // no status, follows the server's command tags (BEGIN, COMMIT, ROLLBACK)
  // and errors inside a transaction.
  TPgTransactionStatus GetTransactionStatus() const { return FTransactionStatus; }

  // ---- message loop
  // Reads and handles messages: without untilDifferent up to and including
  // the first message of type msgType (character 0 never comes: the loop
  // then runs until a handler ends it), with it as long as messages of
  // msgType come and the first other one. Notices are delivered, then the
  // pending server error is raised. An exception that leaves the loop early
  // drops notices and pending error and marks the link broken.
  void ProcessMessages(char msgType, bool untilDifferent);
  virtual bool ProcessMessage(char type);
  // The length field of the current message (0 in protocol 2.0, which has
  // none).
  virtual int32_t ReadMessageLength() = 0;
  virtual EPgError ReadError(bool isError, bool useNetEncoding) = 0;
  virtual void ProcessNotification() = 0;
  virtual void ProcessCommandComplete();
  // Reads the next message type byte (3.0 first skips what its readers
  // left of the previous message).
  virtual char ReadMessageType();

  virtual void BeginMessage(char type) { FNet->WriteChar(type); }
  virtual void EndMessage() {}
  virtual void Flush() { FNet->Flush(); }
  // Writes the closes of server objects that are no longer used (3.0: see
  // DeferClose) at the front of the exchange being written; nothing in 2.0.
  virtual void WriteDeferredCloses() {}
  // After the write buffer was discarded: the closes written with it wait
  // for the next exchange again.
  virtual void RequeueDeferredCloses() {}
  // Sends the waiting closes in an exchange of their own (with a Sync).
  virtual void SyncDeferredCloses() {}
  // The session dropped its prepared statements and portals (DISCARD ALL):
  // the closes that wait for them go.
  virtual void ForgetServerStatements() {}

  // ---- queries
  // Sends sql as a simple query; with wait, reads up to the first row, the
  // end of the statement or a fatal error.
  void SendQuery(TPgSQLStatement* statement, const std::string& sql, bool wait);
  // Brings the server to ReadyForQuery. Raises when the link is broken or
  // gone, so that a round trip never reports a dead connection alive.
  virtual void Sync(bool wait) = 0;
  virtual void ReadRowDescription() = 0;
  virtual void ReadDataRow(TPgSQLStatement* statement, int32_t rowIndex, void* param, TPgRowCallback callback) = 0;
  // Reads up to rows - start rows into the callback; returns the index after
  // the last row read.
  virtual int32_t FetchRows(TPgSQLStatement* statement, int32_t rows, int32_t start, void* param,
                            TPgRowCallback callback);
  virtual void ExecutePortal(TPgSQLStatement* statement);
  virtual void CloseCursor(TPgSQLStatement* statement);
  virtual bool SupportsCursors() { return false; }
  std::string GetFetchText(const std::string& name, bool fetchAll, int32_t count) const;
  std::string NextStatementName();

  // ---- extended query protocol (3.0; the base and 2.0 fail with "Supported
  // in 3.0 protocol only")
  // The most parameters one Bind can carry (the count is a 16-bit field).
  static constexpr int32_t MaxParams = 65535;
  // The most columns a result has (the server's limit of a target list).
  static constexpr int32_t MaxColumns = 1664;
  // Notices held within one loop before they are handed on (without
  // DeliverNoticesImmediately they go together at the loop's end).
  static constexpr int32_t MaxHeldNotices = 64;
  static constexpr int64_t MaxHeldNoticeBytes = 1024 * 1024;
  // Notices the background reader keeps for the consumer's thread.
  static constexpr int32_t MaxQueuedNotices = 1024;
  static constexpr int64_t MaxQueuedNoticeBytes = 8 * 1024 * 1024;
  // The longest text of one field of an error or notice that is kept.
  static constexpr int32_t MaxServerText = 1024 * 1024;
  // Parse and Describe; the described statement stays on the server for
  // its executions.
  virtual void PrepareStatement(TPgSQLStatement* statement, const std::string& sql, uint8_t kind,
                                const std::vector<uint32_t>& paramTypes);
  // Closes the statement's portal and statement; never raises.
  virtual void UnprepareStatement(TPgSQLStatement* statement);
  virtual void BindParams(TPgSQLStatement* statement, TPgParamCallback callback);
  // One round trip: (Parse, Describe when prepare and the statement is not
  // on the server,) Bind, Execute, Sync. The result columns the caller set
  // stay in force; a statement whose columns changed since it was described
  // is refused (by the server at the Bind when it holds the statement).
  virtual void ExecuteUnprepared(TPgSQLStatement* statement, TPgParamCallback callback, bool prepare);
  // The next block of rows of a cursor or portal.
  virtual void Fetch(TPgSQLStatement* statement);
  // A statement through the simple query protocol; a query without
  // FetchAll is read through a cursor (DECLARE and the first FETCH in one
  // text), kind 3 fetches from the open cursor named sql.
  void ExecuteSimpleQuery(TPgSQLStatement* statement, const std::string& sql, uint8_t kind);

  // ---- COPY FROM STDIN (after the COPY statement put the engine into
  // pstCopyIn)
  virtual TPgSQLNet* BeginCopyData();
  virtual void EndCopyData();
  virtual void EndCopy();
  // Abandons the copy: what was not sent yet is dropped and the server is
  // told to fail the COPY with message; the reply is read up to
  // ReadyForQuery and its error dropped, so that the session stays in step.
  // Protocol 2.0 has no such message: the link is marked broken instead, so
  // that no part of the data is taken as complete.
  virtual void FailCopy(const std::string& message);

  // ---- prefetch
  // Stores the DataRow waiting on the wire into stream (3.0 column layout).
  virtual void ReadRowToStream(TPgSQLStatement* statement, TPgSQLReadStream* stream) = 0;
  TPgSQLReader* GetReader() const { return FReader.get(); }
  // Delivers, on the calling thread, the notices and notifications that the
  // background reader met.
  void DeliverQueuedEvents();
  // Notices the background reader met beyond what it keeps for the
  // consumer (see MaxQueuedNotices); they were dropped.
  int64_t GetDroppedNotices() {
    std::lock_guard<std::mutex> guard(FQueueMutex);
    return FDroppedNotices;
  }

  // ---- function calls and large objects
  virtual void FunctionCall(uint32_t functionOid, const TPgSQLFuncParams& params, TPgSQLFuncParam& result) = 0;
  int32_t CallFunctionInt(uint32_t functionOid, const std::vector<int32_t>& args);
  void LoadLargeObjectsAPI();
  const TPgSQLLargeObjectsAPI* GetLargeObjectsAPI() const { return FLargeObjectsAPI.get(); }
  uint32_t LoCreat(int32_t mode);
  int32_t LoOpen(uint32_t oid, int32_t mode);
  int32_t LoWrite(int32_t fd, const void* buffer, int32_t count);
  int32_t LoRead(int32_t fd, void* buffer, int32_t count);
  int32_t LoSeek(int32_t fd, int32_t offset, int32_t origin);
  void LoClose(int32_t fd);
  int32_t LoTruncate(int32_t fd, int32_t length);
  int32_t LoUnlink(uint32_t oid);

  // ---- statement accessors
  int64_t GetLastOID(const TPgSQLStatement* statement) const { return statement->LastOID; }
  int64_t GetRowsAffected(const TPgSQLStatement* statement) const { return statement->RowsAffected; }
  void SetRowsAffected(TPgSQLStatement* statement, int64_t value) { statement->RowsAffected = value; }
  bool HasRowSet(const TPgSQLStatement* statement) const {
    return statement->FieldCount > 0 || statement->Kind == 2 || statement->Kind == 13;
  }
  bool IsEof(const TPgSQLStatement* statement) const { return statement->Eof; }
  bool IsVoidResult(const TPgSQLStatement* statement) const {
    return statement->FieldCount == 1 && statement->FieldDescs.size() == 1 && statement->FieldDescs[0].TypeOid == 2278;
  }
  TPgSQLItemDescs& GetParamDescs(TPgSQLStatement* statement) {
    LX_ASSERT(statement, "No statement");
    return statement->ParamDescs;
  }
  TPgSQLItemDescs& GetFieldDescs(TPgSQLStatement* statement) { return statement->FieldDescs; }

  // ---- logins
  void Authenticate(const std::string& user, const std::string& password);
  virtual void SendStartup(const std::string& database, const std::string& user,
                           const std::string& applicationName) = 0;
  virtual void AuthCleartext(const std::string& password);
  virtual void AuthCrypt(const std::string& password);
  virtual void AuthMD5(const std::string& user, const std::string& password);
  virtual void AuthSASL(const std::string& user, const std::string& password, bool channelBinding) = 0;
  virtual void AuthSSPI() = 0;
  static std::string GetMD5Password(const std::string& user, const std::string& password, const TBytes& salt);

  // ---- fields
  TPgSQLNet* GetNet() const { return FNet.get(); }
  TPgNetBufferProvider* GetProvider() const { return FProvider.get(); }
  int32_t GetBackendProcessID() const { return FBackendProcessID; }
  int32_t GetBackendSecretKey() const { return FBackendSecretKey; }
  const std::string& GetServerVersion() const { return FServerVersion; }
  const std::string& GetServerVersionFull() const { return FServerVersionFull; }
  int32_t GetMajorVersion() const { return FMajorVersion; }
  int32_t GetMinorVersion() const { return FMinorVersion; }
  Encoding* GetMessageEncoding() const { return FMessageEncoding; }
  TPgSQLStatement* GetCurrentStatement() const { return FCurrentStatement; }
  bool GetStopFetch() const { return FStopFetch; }
  TSSLMode GetSSLMode() const { return FSSLMode; }
  // True when the link is gone or unusable (a failure broke an exchange).
  bool IsBroken() const { return !FNet->GetVio() || FNet->GetBroken(); }
  // The user name sent in the last start-up packet.
  const std::string& GetStartupUser() const { return FStartupUser; }
  // The SASL mechanism of the last login ("" when it used none).
  const std::string& GetAuthMechanism() const { return FAuthMechanism; }

  TPgNoticeEvent OnNotice;
  TPgNotificationEvent OnNotification;

  // Parses ServerVersion into MajorVersion and MinorVersion.
  static void ParseVersion(const std::string& version, int32_t& major, int32_t& minor);
  // The version word of a "SELECT VERSION()" text (the text between its
  // first and second blank or comma), or "" when there is none.
  static std::string VersionWord(const std::string& full);

 protected:
  // Raises unless a transport is held and the link is not broken.
  void CheckUsable() const;
  // Before a new exchange: reads and drops up to ReadyForQuery what the
  // current statement left on the wire (rows not fetched). A server error
  // of those rows is dropped with them; a failure of the link raises.
  void FinishPendingRows();
  // The password answer packet.
  virtual void SendPasswordPacket(const TBytes& bytes) = 0;
  // The SASL mechanism list of the request just read, then the exchange.
  void ChooseSASLMechanism(const std::string& user, const std::string& password);
  // The encoding for error texts (see ReadError).
  Encoding* ErrorEncoding(bool useNetEncoding);
  // Reads an error's fields of protocol 3.0 after its length.
  EPgError ReadErrorFields(bool useNetEncoding);
  // One zero-terminated text of an error or notice, decoded with enc. Texts
  // longer than MaxServerText bytes are cut there (at a character boundary
  // of UTF-8) and marked with "..."; the rest is read and dropped, so that
  // a server text of any length costs a bounded amount of memory and the
  // session stays in step.
  std::string ReadServerText(Encoding* enc);
  // Splits a protocol 2.0 error text into severity and message.
  static EPgError SplitError20(const std::string& text);
  // Raises "Unexpected server response : <type>" (fatal) and marks the link
  // broken.
  [[noreturn]] void RaiseUnexpected(char type);
  void DeliverNotices();
  // Hands the notices held on (OnNotice, or the queue of the consumer's
  // thread) and lets them go; a failing handler is kept for the loop's end.
  void HandOnNotices();
  // What a notice holds, roughly, in bytes.
  static int64_t NoticeSize(const EPgError& notice);

  // The event callbacks, or a queue entry when called on the background
  // reader's thread.
  void Notify(const std::string& channel, int32_t processID, const std::string& payload);
  void RaiseNotices(std::unique_ptr<TPgErrors> notices);
  bool OnReaderThread() const;
  // Raises "Supported in 3.0 protocol only".
  [[noreturn]] void RaiseOnly30() const;
  // A row description with more columns than a server sends: a protocol
  // error that breaks the link.
  [[noreturn]] void RaiseColumnLimit(int32_t count);
  // Checks a row's column count against the description (a protocol error
  // otherwise).
  void CheckColumnCount(const TPgSQLStatement* statement, int32_t count);

  struct TQueuedEvent {
    std::unique_ptr<TPgErrors> Notices;  // or a notification:
    int64_t NoticeBytes = 0;
    std::string Channel;
    std::string Payload;
    int32_t ProcessID = 0;
  };
  std::mutex FQueueMutex;  // guards the queue and its counts
  std::deque<TQueuedEvent> FQueuedEvents;
  int32_t FQueuedNotices = 0;
  int64_t FQueuedNoticeBytes = 0;
  int64_t FDroppedNotices = 0;
  std::atomic<uint64_t> FReaderThreadId{0};
  friend class TPgSQLReader;
  friend class TPgReplyDeadline;

  std::unique_ptr<TPgSQLLargeObjectsAPI> FLargeObjectsAPI;
  std::unique_ptr<TPgSQLReader> FReader;
  std::string FHost;
  int32_t FPort = 0;
  int32_t FConnectionTimeout = 0;
  int32_t FReplyTimeout = 0;  // seconds; see SetTimeout
  int32_t FBackendSecretKey = 0;
  int32_t FBackendProcessID = 0;
  // Each name once, updated in place: a server that reports many names (or
  // one name many times) costs linear time.
  std::vector<std::pair<std::string, std::string>> FServerParameters;
  std::unordered_map<std::string, size_t> FServerParameterIndex;  // upper-case name -> entry
  void SetServerParameter(const std::string& name, const std::string& value);
  Encoding* FMessageEncoding = nullptr;  // not owned
  std::string FServerVersionFull;
  std::string FServerVersion;
  int32_t FMajorVersion = 0;
  int32_t FMinorVersion = 0;
  int64_t FStatementCounter = 0;
  TIPVersion FIPVersion = ivIPv4;
  std::string FMessagesCharset;
  std::unique_ptr<TPgSQLCriticalSection> FLock;
  std::unique_ptr<TPgSQLNet> FNet;
  std::unique_ptr<TPgNetBufferProvider> FProvider;
  TPgProtocolState FState = pstNone;
  TPgSQLStatement* FCurrentStatement = nullptr;  // not owned
  bool FStopFetch = false;
  std::unique_ptr<EPgError> FPendingError;
  std::unique_ptr<TPgErrors> FNotices;
  int64_t FNoticeBytes = 0;              // held in FNotices
  std::exception_ptr FNoticeFailure;     // of a handler called inside the loop
  // The reply carried a COPY TO STDOUT (skipped): the loop raises
  // NotSupported once it ends.
  bool FCopyRefused = false;
  bool FDeliverNoticesImmediately = false;
  TLxIOHandler* FIOHandler = nullptr;    // not owned
  THttpOptions* FHttpOptions = nullptr;  // not owned
  TProxyOptions* FProxyOptions = nullptr;
  TSSLOptions* FSSLOptions = nullptr;
  TSSHOptions* FSSHOptions = nullptr;  // always null here
  TSSLMode FSSLMode = smDisable;
  char FLastMessageType = 0;
  TPgTransactionStatus FTransactionStatus = tsUnknown;
  std::string FLastCommandTag;  // of the last CommandComplete
  // The TLS request of this connect was answered with an error (an old
  // server): smPrefer connects again without one.
  bool FSSLErrorReply = false;
  bool FWithoutTLS = false;
  std::string FStartupUser;
  std::string FAuthMechanism;
};

class TPgSQLProtocol30 : public TPgSQLProtocol {
 public:
  LX_CLASS(TPgSQLProtocol30, TPgSQLProtocol)
  TPgSQLProtocol30();
  ~TPgSQLProtocol30() override;

  void BeginMessage(char type) override;
  void EndMessage() override;
  bool ProcessMessage(char type) override;
  // The length field of the message framed last.
  int32_t ReadMessageLength() override;
  // Frames the next message: its type and length are read, the length is
  // checked against the limits of the type, and reads stay within the body
  // (a body that fits the read buffer is received whole first). The previous
  // message must have been read to its end.
  char ReadMessageType() override;
  EPgError ReadError(bool isError, bool useNetEncoding) override;
  void ProcessNotification() override;
  void SendStartup(const std::string& database, const std::string& user,
                   const std::string& applicationName) override;
  void AuthSASL(const std::string& user, const std::string& password, bool channelBinding) override;
  void AuthSSPI() override;
  void Sync(bool wait) override;
  void ReadRowDescription() override;
  void ReadDataRow(TPgSQLStatement* statement, int32_t rowIndex, void* param, TPgRowCallback callback) override;
  void CloseCursor(TPgSQLStatement* statement) override;
  bool SupportsCursors() override { return true; }

  void WriteSync();
  void WriteFlush();
  void SyncAndWait();
  void FlushAndWait();

  // A portal ('P') or statement ('S') of the server that is no longer used
  // is closed with the next exchange rather than a round trip of its own:
  // its Close goes first in that exchange's write, and the CloseComplete
  // reply is read with the exchange's replies.
  void DeferClose(char kind, const std::string& name);
  void WriteDeferredCloses() override;
  void RequeueDeferredCloses() override;
  void SyncDeferredCloses() override;
  void ForgetServerStatements() override { FDeferredCloses.clear(); }
  void Flush() override;
  // Closes that wait for the next exchange (and those written into the
  // buffer that was not sent yet).
  size_t GetDeferredCloseCount() const { return FDeferredCloses.size() + FClosesInBuffer.size(); }

  // ---- extended query messages (written, not sent)
  void WriteParse(const std::string& statementName, const std::string& sql, const std::vector<uint32_t>& paramTypes);
  void WriteDescribeStatement(const std::string& statementName);
  void WriteClosePortal(const std::string& portalName);
  void WriteCloseStatement(const std::string& statementName);
  // A raising callback discards the whole write buffer.
  void WriteBind(const std::string& portalName, const std::string& statementName, TPgParamCallback callback,
                 int32_t paramCount, TPgSQLItemDescs& paramDescs, const TPgSQLItemDescs& fieldDescs);
  void WriteFormatCodes(const TPgSQLItemDescs& descs) { WriteFormatCodes(descs.data(), descs.size()); }
  void WriteFormatCodes(const TPgSQLItemDesc* descs, size_t count);
  void WriteExecute(const std::string& portalName, int32_t maxRows);
  static std::string GetStatementName(const std::string& base) { return "PRSTMT" + base; }
  static std::string GetPortalName(const std::string& base, uint8_t kind) {
    return kind >= 4 && kind <= 6 ? std::string() : "PORTAL" + base;
  }

  void PrepareStatement(TPgSQLStatement* statement, const std::string& sql, uint8_t kind,
                        const std::vector<uint32_t>& paramTypes) override;
  void UnprepareStatement(TPgSQLStatement* statement) override;
  void BindParams(TPgSQLStatement* statement, TPgParamCallback callback) override;
  void ExecutePortal(TPgSQLStatement* statement) override;
  void ExecuteUnprepared(TPgSQLStatement* statement, TPgParamCallback callback, bool prepare) override;
  void Fetch(TPgSQLStatement* statement) override { ExecutePortal(statement); }
  int32_t FetchRows(TPgSQLStatement* statement, int32_t rows, int32_t start, void* param,
                    TPgRowCallback callback) override;
  TPgSQLNet* BeginCopyData() override;
  void EndCopyData() override;
  void EndCopy() override;
  void FailCopy(const std::string& message) override;
  void ReadRowToStream(TPgSQLStatement* statement, TPgSQLReadStream* stream) override;
  void FunctionCall(uint32_t functionOid, const TPgSQLFuncParams& params, TPgSQLFuncParam& result) override;

  static TBytes ComputeSHA256(const TBytes& data);
  static TBytes ComputeHMAC(const TBytes& key, const TBytes& data);
  static TBytes ComputeSaltedPassword(const TBytes& password, const TBytes& salt, int32_t length, int32_t iterations);

  TLxNTLMAuth& GetSspi() { return *FSspi; }

 protected:
  void SendPasswordPacket(const TBytes& bytes) override;
  // After ProcessMessages("R"): the length and code of an authentication
  // message, which must be expected; answers its data.
  TBytes ReadAuthData(int32_t expected);
  // Refuses a SCRAM iteration count whose key derivation cannot end by the
  // start-up deadline (none without a deadline).
  void CheckKeyDerivationTime(int64_t iterations);
  // The Sync that ends a COPY of the extended protocol.
  void WriteCopySync();

 private:
  int32_t FMessageLength = 0;
  // Closes waiting for the next exchange, and those in the write buffer.
  std::vector<std::pair<char, std::string>> FDeferredCloses;
  std::vector<std::pair<char, std::string>> FClosesInBuffer;
  bool FCopyingOut = false;   // a copy out of the server is being skipped
  bool FLegacyError = false;  // the framed 'E' is a 2.0 error text
  std::unique_ptr<TLxNTLMAuth> FSspi;
};

class TPgSQLProtocol20 : public TPgSQLProtocol {
 public:
  LX_CLASS(TPgSQLProtocol20, TPgSQLProtocol)
  TPgSQLProtocol20() = default;
  ~TPgSQLProtocol20() override;

  bool ProcessMessage(char type) override;
  int32_t ReadMessageLength() override { return 0; }
  EPgError ReadError(bool isError, bool useNetEncoding) override;
  void ProcessNotification() override;
  void SendStartup(const std::string& database, const std::string& user,
                   const std::string& applicationName) override;
  void AuthSASL(const std::string& user, const std::string& password, bool channelBinding) override;
  void AuthSSPI() override;
  void Sync(bool wait) override;
  void ReadRowDescription() override;
  void ReadDataRow(TPgSQLStatement* statement, int32_t rowIndex, void* param, TPgRowCallback callback) override;
  bool SupportsCursors() override { return true; }
  void EndCopyData() override;
  void EndCopy() override;
  void ReadRowToStream(TPgSQLStatement* statement, TPgSQLReadStream* stream) override;
  void FunctionCall(uint32_t functionOid, const TPgSQLFuncParams& params, TPgSQLFuncParam& result) override;

 protected:
  void SendPasswordPacket(const TBytes& bytes) override;
  // The null bitmap of a 2.0 row.
  void ReadNullBitmap(TPgSQLStatement* statement);
  // The transaction status after a command tag (2.0 has no status byte):
  // BEGIN opens, COMMIT and ROLLBACK close. A ROLLBACK TO SAVEPOINT carries
  // the tag of a ROLLBACK and reads as idle.
  void FollowCommandTag();
};

// The small text result set of the engine's own queries. The caller holds
// the engine's lock.
class TPgSQLResultSet : public TObject {
 public:
  LX_CLASS(TPgSQLResultSet, TObject)
  explicit TPgSQLResultSet(TPgSQLProtocol* protocol) : FProtocol(protocol) {}
  void Open(const std::string& sql);
  const std::string& GetValue(int32_t column, int32_t row) const;
  int32_t GetRowCount() const { return FRowCount; }
  int32_t GetFieldCount() const { return FFieldCount; }

 private:
  static void ReadField(void* data, TPgBufferProvider* provider, int32_t size, int32_t fieldIndex,
                        int32_t rowIndex, void* param);
  TPgSQLProtocol* FProtocol;  // not owned
  std::vector<std::string> FRows;
  int32_t FRowCount = 0;
  int32_t FFieldCount = 0;
};
