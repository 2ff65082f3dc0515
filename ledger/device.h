// The plain record types of the device ledger.
//
// A Device is one row of the table device; DeviceQuery describes a search and
// one page of it; DevicePage is the answer; DeviceOptions the choice lists of
// the filters. They carry no behaviour and travel by value between the table,
// the service, the JSON mapping and the routes.
//
// ConflictError is what an edit or a delete at a stale version raises: an
// AppError with the code "conflict" that also carries the record as now stored
// and the names of the submitted fields that differ from it.
#ifndef NORVANE_LEDGER_DEVICE_H_
#define NORVANE_LEDGER_DEVICE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"

namespace norvane {

struct Device {
  int64_t id = 0;             // 0 until stored
  std::string dev_name;       // 设备名称
  std::string location;       // 位置
  std::string control_range;  // 控制范围
  std::string phone;          // 维护电话, may be empty
  std::string created_at;     // local "%Y-%m-%d %H:%M:%S"
  std::string updated_at;     // same form
  // 1 when created, one more with every change. In a submitted record: the
  // version the editor read.
  int64_t version = 0;
  std::string updated_by;     // last editor's user name, "" when none is known
};

// Longest device field accepted from manual entry, in code points (the
// table's own checks hold every field to the same length).
inline constexpr std::size_t kMaxDeviceFieldLength = 20;

inline constexpr int32_t kDefaultDevicePageSize = 200;

struct DeviceQuery {
  std::string keyword;   // searched inside the fields (LIKE, escaped)
  std::string field;     // the one column the keyword applies to; "" = all four
  std::string name;      // exact device name
  std::string location;  // exact location
  int32_t page = 0;      // counted from 0
  int32_t page_size = kDefaultDevicePageSize;
  std::string sort = "id";
  bool desc = false;
};

struct DevicePage {
  std::vector<Device> items;
  int64_t total = 0;      // rows matching the filters
  int64_t total_all = 0;  // rows of the whole table when a filter is set
  int32_t page = 0;       // after clamping
  int32_t page_size = 0;  // after clamping
};

struct DeviceOptions {
  std::vector<std::string> names;      // distinct, in byte order
  std::vector<std::string> locations;  // distinct, in byte order
};

struct ConflictDetail {
  Device current;
  std::vector<std::string> fields;
};

class ConflictError : public AppError {
 public:
  ConflictError(std::string message, ConflictDetail detail)
      : AppError(err::kConflict, std::move(message)),
        current(std::move(detail.current)),
        fields(std::move(detail.fields)) {}
  ConflictError(const ConflictError&) = default;
  ConflictError& operator=(const ConflictError&) = default;
  ~ConflictError() override = default;

  Device current;                   // the record as now stored
  std::vector<std::string> fields;  // submitted fields that differ from it
};

}  // namespace norvane

#endif  // NORVANE_LEDGER_DEVICE_H_
