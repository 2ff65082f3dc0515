// The one number a test's query yields, read through the database wrapper,
// for tests that check what a table holds (counts above all).
#ifndef NORVANE_TESTS_SUPPORT_QUERY_INT_H_
#define NORVANE_TESTS_SUPPORT_QUERY_INT_H_

#include <cstdint>
#include <string>

#include "core/db.h"

namespace norvane::testing {

// The first column of the first row in a read transaction of its own; -1
// when the query yields no row.
inline int64_t query_int(const Db& db, const std::string& sql) {
  int64_t value = -1;
  db.read([&](Tx& tx) {
    Stmt st(tx, sql);
    if (st.step_row()) value = st.column_int64(0);
  });
  return value;
}

}  // namespace norvane::testing

#endif  // NORVANE_TESTS_SUPPORT_QUERY_INT_H_
