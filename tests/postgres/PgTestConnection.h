// Connections of the server tests to the test servers' UTF-8 database as
// the admin role.
#pragma once

#include <memory>
#include <string>

#include "postgres/PgClasses.h"
#include "support/TestServers.h"

// Set up and not yet connected, so that a test can add properties of its
// own before it connects.
inline std::unique_ptr<TPgSQLConnection> NewAdminConnection(const lxtest::TTestServers& s,
                                                            const std::string& database = "lx_utf8",
                                                            bool autoCommit = true) {
  auto c = NewConnection<TPgSQLConnection>();
  c->SetProp(prServer, s.PgHost());
  c->SetProp(prPort, s.PgPort());
  c->SetProp(prDatabase, database);
  c->SetProp(prUsername, s.Value("LX_PG_ROLES_ADMIN_NAME"));
  c->SetProp(prPassword, s.Value("LX_PG_ROLES_ADMIN_PASSWORD"));
  c->SetProp(prConnectionTimeout, 10);
  c->SetProp(prAutoCommit, autoCommit);
  return c;
}

inline std::unique_ptr<TPgSQLConnection> OpenAdminConnection(const lxtest::TTestServers& s,
                                                             const std::string& database = "lx_utf8",
                                                             bool autoCommit = true) {
  auto c = NewAdminConnection(s, database, autoCommit);
  c->Connect("");
  return c;
}
