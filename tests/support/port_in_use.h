// The advice that closes the message of a start refused at a taken port,
// as the build the test runs in words it: the platform's own command that
// shows the port's holder, the port number following it.
#ifndef NORVANE_TESTS_SUPPORT_PORT_IN_USE_H_
#define NORVANE_TESTS_SUPPORT_PORT_IN_USE_H_

namespace norvane::testing {

#ifdef _WIN32
inline constexpr char kPortHolderCommand[] = "netstat -ano | findstr :";
#else
inline constexpr char kPortHolderCommand[] = "ss -ltnp | grep :";
#endif

}  // namespace norvane::testing

#endif  // NORVANE_TESTS_SUPPORT_PORT_IN_USE_H_
