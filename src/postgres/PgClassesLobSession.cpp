// What a large object asks of its connection: the client's side of the
// functions that the value types declare (pgvalues/PgObjects.h), so that the
// value headers need no header of the client.
#include "pgvalues/PgObjects.h"
#include "postgres/PgClasses.h"

namespace PgObjects {
TPgSQLProtocol* ConnectionProtocol(TPgSQLConnection* connection) { return connection->GetProtocol(); }
bool ConnectionConnected(TPgSQLConnection* connection) { return connection->GetConnected(); }
bool ConnectionInTransaction(TPgSQLConnection* connection) { return connection->GetInTransaction(); }
}  // namespace PgObjects
