// What a large object asks of its connection. Until the PostgreSQL
// connection class stands, a value made on a connection has no server to
// reach.
#include "pgvalues/PgObjects.h"

namespace PgObjects {
TPgSQLProtocol* ConnectionProtocol(TPgSQLConnection*) { return nullptr; }
bool ConnectionConnected(TPgSQLConnection*) { return false; }
bool ConnectionInTransaction(TPgSQLConnection*) { return false; }
}  // namespace PgObjects
