// The one export of the extension module.
#include "python/Python_PostgreSQL.h"

PyMODINIT_FUNC PyInit_postgresql() { return InitPythonModule(TPythonPostgreSQLModuleType::Make); }
