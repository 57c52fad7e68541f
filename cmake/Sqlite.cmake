# SQLite for the tool, the tests and the runtime's tests. The pristine amalgamation is
# fetched by scripts/fetch-sqlite into .cache/; a new-enough system SQLite may stand in.
set(KESTROVE_SQLITE_DIR "${PROJECT_SOURCE_DIR}/.cache/sqlite-3.53.2" CACHE PATH
    "Directory holding the SQLite amalgamation (sqlite3.c, sqlite3.h, sqlite3ext.h)")
option(KESTROVE_USE_SYSTEM_SQLITE "Use the system SQLite (must be >= 3.46 with FTS5 and extension loading)" OFF)

if(KESTROVE_USE_SYSTEM_SQLITE)
  find_package(SQLite3 3.46 REQUIRED)
  add_library(kestrove_sqlite3 INTERFACE)
  target_link_libraries(kestrove_sqlite3 INTERFACE SQLite::SQLite3)
else()
  if(NOT EXISTS "${KESTROVE_SQLITE_DIR}/sqlite3.c")
    message(FATAL_ERROR "SQLite amalgamation not found in ${KESTROVE_SQLITE_DIR}; run scripts/fetch-sqlite")
  endif()
  add_library(kestrove_sqlite3 STATIC "${KESTROVE_SQLITE_DIR}/sqlite3.c")
  set_source_files_properties("${KESTROVE_SQLITE_DIR}/sqlite3.c" PROPERTIES COMPILE_OPTIONS "-w")
  target_include_directories(kestrove_sqlite3 SYSTEM PUBLIC "${KESTROVE_SQLITE_DIR}")
  target_compile_definitions(kestrove_sqlite3 PRIVATE
    SQLITE_ENABLE_FTS5=1
    SQLITE_DQS=0
    SQLITE_THREADSAFE=2
    SQLITE_DEFAULT_MEMSTATUS=0
    SQLITE_ENABLE_MATH_FUNCTIONS=1)
  set_target_properties(kestrove_sqlite3 PROPERTIES POSITION_INDEPENDENT_CODE ON C_STANDARD 11)
  find_package(Threads REQUIRED)
  target_link_libraries(kestrove_sqlite3 PUBLIC ${CMAKE_DL_LIBS} Threads::Threads m)
  # Sanitized like the code that calls it, so its memory errors are reported too.
  target_link_libraries(kestrove_sqlite3 PRIVATE kestrove_sanitize kestrove_harden)
endif()
