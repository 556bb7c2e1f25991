/* The floor of the fetch benchmark: logs in (trust only), sends one simple
 * query and frames every message up to ReadyForQuery without decoding a
 * value. What it measures is the speed of the server and the link, which no
 * driver can beat. Plain C and POSIX sockets, no client library.
 *
 *     pgfloor_bench HOST PORT USER DATABASE [RUNS [QUERY [FORMAT]]]
 *
 * FORMAT "text" (the default) sends a simple query, whose values come in
 * text form; "binary" sends Parse, Bind (every result column in binary
 * form), Execute and Sync of the unnamed statement, as the drivers that read
 * binary values do.
 *
 * Prints one line per run ("run N: S s, B bytes, R rows, M messages") and
 * then "best S s, B bytes, R rows". The login is outside the timing. */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

/* The message codes this reader meets, named once. */
enum {
  MsgAuthentication = 'R',
  MsgBind = 'B',
  MsgBindComplete = '2',
  MsgExecute = 'E',
  MsgParse = 'P',
  MsgParseComplete = '1',
  MsgSync = 'S',
  MsgBackendKeyData = 'K',
  MsgCommandComplete = 'C',
  MsgDataRow = 'D',
  MsgEmptyQuery = 'I',
  MsgErrorResponse = 'E',
  MsgNoticeResponse = 'N',
  MsgParameterStatus = 'S',
  MsgQuery = 'Q',
  MsgReadyForQuery = 'Z',
  MsgRowDescription = 'T',
  MsgTerminate = 'X'
};

static const char* const DefaultQuery = "SELECT a, b, c, d, e, f, g FROM lx_bench_read";
static const uint32_t MaxMessage = 1u << 30; /* larger is a lost sync */

/* The receive buffer: bytes [Start, End) are read and not yet framed. */
struct TReader {
  int Fd;
  char* Data;
  size_t Capacity, Start, End;
  int64_t Bytes; /* every byte received */
};

/* One framed message: its code and its body (not owned, valid until the
 * next call to NextMessage). */
struct TMessage {
  char Code;
  const char* Body;
  uint32_t Length;
};

static void Fail(const char* text, const char* detail) {
  fprintf(stderr, "pgfloor_bench: %s%s%s\n", text, detail ? ": " : "", detail ? detail : "");
  exit(1);
}

static uint32_t GetUInt32(const char* p) {
  const unsigned char* u = (const unsigned char*)p;
  return ((uint32_t)u[0] << 24) | ((uint32_t)u[1] << 16) | ((uint32_t)u[2] << 8) | u[3];
}

static void PutUInt32(char* p, uint32_t v) {
  p[0] = (char)(v >> 24);
  p[1] = (char)(v >> 16);
  p[2] = (char)(v >> 8);
  p[3] = (char)v;
}

static void SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Fail("send failed", strerror(errno));
    data += n;
    size -= (size_t)n;
  }
}

/* Reads at least one more byte into the buffer, growing it when a message
 * does not fit. */
static void Fill(struct TReader* r, size_t need) {
  if (r->Start > 0 && r->End + need > r->Capacity) {
    memmove(r->Data, r->Data + r->Start, r->End - r->Start);
    r->End -= r->Start;
    r->Start = 0;
  }
  if (r->End + need > r->Capacity) {
    size_t capacity = r->Capacity;
    while (r->End + need > capacity) capacity *= 2;
    char* data = realloc(r->Data, capacity);
    if (!data) Fail("out of memory", NULL);
    r->Data = data;
    r->Capacity = capacity;
  }
  for (;;) {
    ssize_t n = recv(r->Fd, r->Data + r->End, r->Capacity - r->End, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail("recv failed", strerror(errno));
    if (n == 0) Fail("the server closed the connection", NULL);
    r->End += (size_t)n;
    r->Bytes += n;
    return;
  }
}

/* Frames the next message: the code and length first, then the whole body. */
static void NextMessage(struct TReader* r, struct TMessage* m) {
  while (r->End - r->Start < 5) Fill(r, 5 - (r->End - r->Start));
  uint32_t length = GetUInt32(r->Data + r->Start + 1);
  if (length < 4 || length > MaxMessage) Fail("bad message length, the link lost sync", NULL);
  size_t total = 1 + (size_t)length;
  while (r->End - r->Start < total) Fill(r, total - (r->End - r->Start));
  m->Code = r->Data[r->Start];
  m->Body = r->Data + r->Start + 5;
  m->Length = length - 4;
  r->Start += total;
}

/* The message field of an ErrorResponse ('M'), for the error text. */
static const char* ErrorText(const struct TMessage* m, char* out, size_t size) {
  uint32_t at = 0;
  snprintf(out, size, "(no message)");
  while (at < m->Length && m->Body[at] != 0) {
    char field = m->Body[at++];
    const char* text = m->Body + at;
    size_t len = strnlen(text, m->Length - at);
    if (field == 'M') snprintf(out, size, "%.*s", (int)len, text);
    at += (uint32_t)len + 1;
  }
  return out;
}

static int Connect(const char* host, const char* port) {
  struct addrinfo hints, *list = NULL;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  int rc = getaddrinfo(host, port, &hints, &list);
  if (rc != 0) Fail("cannot resolve the host", gai_strerror(rc));
  int fd = -1;
  for (struct addrinfo* a = list; a && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(list);
  if (fd < 0) Fail("cannot connect", strerror(errno));
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

/* The startup message (protocol 3.0) and the exchange up to the first
 * ReadyForQuery; only AuthenticationOk is accepted (trust). */
static void Login(struct TReader* r, const char* user, const char* database) {
  char packet[1024];
  size_t at = 8;
  const char* pairs[] = {"user", user, "database", database, "client_encoding", "UTF8"};
  for (size_t i = 0; i < sizeof pairs / sizeof pairs[0]; i++) {
    size_t len = strlen(pairs[i]) + 1;
    if (at + len + 1 > sizeof packet) Fail("user or database name too long", NULL);
    memcpy(packet + at, pairs[i], len);
    at += len;
  }
  packet[at++] = 0;
  PutUInt32(packet, (uint32_t)at);
  PutUInt32(packet + 4, 196608u); /* 3.0 */
  SendAll(r->Fd, packet, at);
  for (;;) {
    struct TMessage m;
    char text[512];
    NextMessage(r, &m);
    switch (m.Code) {
      case MsgAuthentication:
        if (m.Length < 4) Fail("short authentication request", NULL);
        if (GetUInt32(m.Body) != 0)
          Fail("the server asks for a password; this reader knows trust only", NULL);
        break;
      case MsgErrorResponse:
        Fail("login refused", ErrorText(&m, text, sizeof text));
        break;
      case MsgParameterStatus:
      case MsgBackendKeyData:
      case MsgNoticeResponse:
        break;
      case MsgReadyForQuery:
        return;
      default:
        Fail("unexpected message during login", NULL);
    }
  }
}

struct TRunResult {
  double Seconds;
  int64_t Bytes, Rows, Messages;
};

static double Now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

/* Appends one message (code, length, body) at *at. */
static void PutMessage(char* packet, size_t* at, char code, const char* body, size_t size) {
  packet[*at] = code;
  PutUInt32(packet + *at + 1, (uint32_t)(4 + size));
  if (size) memcpy(packet + *at + 5, body, size);
  *at += 5 + size;
}

/* The request of one run: a simple query, or the extended-query messages of
 * the unnamed statement with every result column in binary form. */
static char* BuildRequest(const char* query, int binary, size_t* size) {
  size_t len = strlen(query) + 1;
  char* packet = malloc(64 + 2 * len);
  if (!packet) Fail("out of memory", NULL);
  size_t at = 0;
  if (!binary) {
    PutMessage(packet, &at, MsgQuery, query, len);
  } else {
    /* Parse: unnamed statement, the query, no parameter types. */
    char* parse = malloc(len + 3);
    if (!parse) Fail("out of memory", NULL);
    parse[0] = 0;
    memcpy(parse + 1, query, len);
    parse[len + 1] = 0;
    parse[len + 2] = 0;
    PutMessage(packet, &at, MsgParse, parse, len + 3);
    free(parse);
    /* Bind: unnamed portal and statement, no parameters, one result format
     * (binary) for every column. */
    static const char bind[] = {0, 0, 0, 0, 0, 0, 0, 1, 0, 1};
    PutMessage(packet, &at, MsgBind, bind, sizeof bind);
    /* Execute: unnamed portal, no row limit. */
    static const char execute[] = {0, 0, 0, 0, 0};
    PutMessage(packet, &at, MsgExecute, execute, sizeof execute);
    PutMessage(packet, &at, MsgSync, NULL, 0);
  }
  *size = at;
  return packet;
}

/* Sends the query and frames every message up to ReadyForQuery. */
static struct TRunResult Run(struct TReader* r, const char* query, int binary) {
  struct TRunResult result = {0, 0, 0, 0};
  size_t size;
  char* packet = BuildRequest(query, binary, &size);
  int64_t bytesBefore = r->Bytes - (int64_t)(r->End - r->Start);
  double start = Now();
  SendAll(r->Fd, packet, size);
  free(packet);
  for (int done = 0; !done;) {
    struct TMessage m;
    char text[512];
    NextMessage(r, &m);
    result.Messages++;
    switch (m.Code) {
      case MsgDataRow:
        result.Rows++;
        break;
      case MsgRowDescription:
      case MsgParseComplete:
      case MsgBindComplete:
      case MsgCommandComplete:
      case MsgEmptyQuery:
      case MsgNoticeResponse:
      case MsgParameterStatus:
        break;
      case MsgErrorResponse:
        Fail("the query failed", ErrorText(&m, text, sizeof text));
        break;
      case MsgReadyForQuery:
        done = 1;
        break;
      default:
        Fail("unexpected message", NULL);
    }
  }
  result.Seconds = Now() - start;
  result.Bytes = r->Bytes - (int64_t)(r->End - r->Start) - bytesBefore;
  return result;
}

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: %s HOST PORT USER DATABASE [RUNS [QUERY [text|binary]]]\n", argv[0]);
    return 2;
  }
  int binary = 0;
  if (argc > 7) {
    if (strcmp(argv[7], "binary") == 0)
      binary = 1;
    else if (strcmp(argv[7], "text") != 0)
      Fail("the format is text or binary", argv[7]);
  }
  int runs = argc > 5 ? atoi(argv[5]) : 3;
  if (runs < 1) runs = 1;
  const char* query = argc > 6 ? argv[6] : DefaultQuery;
  struct TReader r = {Connect(argv[1], argv[2]), NULL, 1u << 20, 0, 0, 0};
  r.Data = malloc(r.Capacity);
  if (!r.Data) Fail("out of memory", NULL);
  Login(&r, argv[3], argv[4]);
  struct TRunResult best = {1e30, 0, 0, 0};
  for (int i = 1; i <= runs; i++) {
    struct TRunResult one = Run(&r, query, binary);
    printf("run %d: %.3f s, %lld bytes, %lld rows, %lld messages\n", i, one.Seconds, (long long)one.Bytes,
           (long long)one.Rows, (long long)one.Messages);
    if (one.Seconds < best.Seconds) best = one;
  }
  printf("best %.3f s, %lld bytes, %lld rows\n", best.Seconds, (long long)best.Bytes, (long long)best.Rows);
  char terminate[5] = {MsgTerminate, 0, 0, 0, 4};
  SendAll(r.Fd, terminate, sizeof terminate);
  close(r.Fd);
  free(r.Data);
  return 0;
}
