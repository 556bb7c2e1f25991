// What a large object asks of its connection.
#include "pgvalues/PgObjects.h"

namespace PgObjects {
TPgSQLProtocol* ConnectionProtocol(TPgSQLConnection* connection) { return connection->GetProtocol(); }
bool ConnectionConnected(TPgSQLConnection* connection) { return connection->GetConnected(); }
bool ConnectionInTransaction(TPgSQLConnection* connection) { return connection->GetInTransaction(); }
}  // namespace PgObjects
