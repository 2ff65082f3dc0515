// A migrated ledger database in a temporary folder, with small helpers to
// seed devices and read the audit log, for the device tests.
#ifndef NORVANE_TESTS_LEDGER_DEVICE_FIXTURE_H_
#define NORVANE_TESTS_LEDGER_DEVICE_FIXTURE_H_

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/audit.h"
#include "core/db.h"
#include "ledger/device.h"
#include "ledger/device_dao.h"
#include "tests/support/migrated_db.h"

namespace norvane::testing {

class DeviceDbTest : public MigratedDbTest {
 protected:
  // Stores a record straight through the table, bypassing the service rules.
  Device put(std::string name, std::string location, std::string range, std::string phone = "") {
    Device d;
    d.dev_name = std::move(name);
    d.location = std::move(location);
    d.control_range = std::move(range);
    d.phone = std::move(phone);
    db.write([&](Tx& tx) { dao.insert(tx, d); });
    return d;
  }

  Device stored(int64_t id) {
    Device d;
    EXPECT_TRUE(dao.find(db, id, d)) << "no device " << id;
    return d;
  }

  int64_t device_count() { return dao.count(db, DeviceQuery{}); }

  // Audit rows, oldest first.
  std::vector<AuditEntry> audit_rows() {
    auto rows = list_audit(db, kAuditListMax);
    return {rows.rbegin(), rows.rend()};
  }

  DeviceDao dao;
};

}  // namespace norvane::testing

#endif  // NORVANE_TESTS_LEDGER_DEVICE_FIXTURE_H_
