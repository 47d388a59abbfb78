// The server's tests run SQLite as the server does: its process-wide settings are made before
// any test opens a database, so the store's tests drive the limits those settings move.
#include <gtest/gtest.h>

#include <cstdio>

#include "store/sqlite.hpp"

int main(int argc, char** argv) {
  if (!qyx::store::configure_sqlite_process()) {
    std::fprintf(stderr, "SQLite was in use before the tests began: its settings could not be made\n");
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
