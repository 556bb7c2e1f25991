// A protocol engine that a test drives directly, with the transport options
// it links through: the session of the engine tests against the test
// servers and the scripted peer. Header only: the tests that use it link the
// PostgreSQL client, the support library does not.
#pragma once

#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "postgres/PgSQLProtocol.h"
#include "support/TestServers.h"

namespace lxtest {

// A new, unlinked engine: protocol 2.0 when v20, else 3.0.
inline std::unique_ptr<TPgSQLProtocol> NewPgProtocol(bool v20) {
  if (v20) return std::make_unique<TPgSQLProtocol20>();
  return std::make_unique<TPgSQLProtocol30>();
}

// TProtocol is the static type of P (the 3.0 engine, or the base class when
// a test runs both versions).
template <class TProtocol>
class TPgEngineSession {
 public:
  TSSLOptions SSL;
  TProxyOptions Proxy;
  std::unique_ptr<TProtocol> P;

  // An engine not yet linked (Connect links it). Its link ends without a
  // Terminate message: the scripted peer reports what a client sends.
  explicit TPgEngineSession(std::unique_ptr<TProtocol> protocol = std::make_unique<TProtocol>())
      : P(std::move(protocol)) {}
  // A 3.0 engine linked to the main test server as its admin role, without
  // TLS; the link ends with a Terminate message.
  explicit TPgEngineSession(const TTestServers& servers, const std::string& database = "lx_utf8",
                            int32_t timeoutSeconds = 10, bool useUnicode = true)
      : P(std::make_unique<TProtocol>()), FTerminate(true) {
    Connect(servers.PgHost(), servers.PgPort(), servers.Value("LX_PG_ROLES_ADMIN_NAME"),
            servers.Value("LX_PG_ROLES_ADMIN_PASSWORD"), smDisable, database, "", timeoutSeconds, useUnicode);
  }
  TPgEngineSession(const TPgEngineSession&) = delete;
  TPgEngineSession& operator=(const TPgEngineSession&) = delete;
  ~TPgEngineSession() {
    if (P && FTerminate) P->Terminate();
  }

  TPgSQLProtocol30* P30() { return static_cast<TPgSQLProtocol30*>(P.get()); }

  // Links over IPv4 with this session's options.
  void Connect(const std::string& host, int port, const std::string& user, const std::string& password,
               TSSLMode mode = smDisable, const std::string& database = "lx_utf8", const std::string& appName = "",
               int32_t timeoutSeconds = 10, bool useUnicode = true) {
    P->SetTransportOptions(mode, nullptr, nullptr, &Proxy, &SSL);
    if (useUnicode) P->SetUseUnicode(true);
    P->Connect(host, port, timeoutSeconds, database, user, password, appName, ivIPv4);
  }

  // A simple query; its rows are read and dropped.
  void Exec(const std::string& sql) {
    TPgSQLStatement st;
    P->SendQuery(&st, sql, true);
    while (P->GetState() == pstFetching) P->FetchRows(&st, INT32_MAX, 0, nullptr, TPgRowCallback());
    P->ReleaseStatement(&st);
  }
  // The first column of the first row; "" when there is no row.
  std::string Scalar(const std::string& sql) {
    TPgSQLResultSet rs(P.get());
    rs.Open(sql);
    return rs.GetRowCount() ? rs.GetValue(0, 0) : std::string();
  }

 private:
  bool FTerminate = false;
};

// The session of the tests that speak protocol 3.0 only.
using TPgSession = TPgEngineSession<TPgSQLProtocol30>;

}  // namespace lxtest
