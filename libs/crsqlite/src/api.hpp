// The SQLite API as a loadable extension sees it: every sqlite3_* call goes through the
// routine table the host hands to the entry point, so the library links against no SQLite.
#pragma once

#include <sqlite3ext.h>

SQLITE_EXTENSION_INIT3
