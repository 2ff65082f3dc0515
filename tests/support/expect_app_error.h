// The check of a refusal: a call that must throw AppError with exactly this
// code and message.
#ifndef NORVANE_TESTS_SUPPORT_EXPECT_APP_ERROR_H_
#define NORVANE_TESTS_SUPPORT_EXPECT_APP_ERROR_H_

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace norvane::testing {

// Runs fn and expects an AppError with exactly this code and message; any
// other exception passes through to the test.
inline void expect_app_error(const std::function<void()>& fn, std::string_view code, std::string_view message) {
  try {
    fn();
    ADD_FAILURE() << "expected " << code << " " << message << ", nothing thrown";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code, code) << e.what();
    EXPECT_EQ(std::string_view(e.what()), message);
  }
}

}  // namespace norvane::testing

#endif  // NORVANE_TESTS_SUPPORT_EXPECT_APP_ERROR_H_
