// Sessions of signed-in browsers and the random tokens behind them.
//
// A token is 24 lowercase hexadecimal digits, each from its own draw of the
// system's random device. The same function makes the server's local sign-in
// token at start, and the first 16 digits of another token name the server
// in the heartbeat row.
#ifndef NORVANE_SERVER_SESSIONS_H_
#define NORVANE_SERVER_SESSIONS_H_

#include <cstddef>
#include <string>

namespace norvane {

inline constexpr std::size_t kTokenLength = 24;

// Throws std::system_error when the random device fails.
std::string random_hex_token();

}  // namespace norvane

#endif  // NORVANE_SERVER_SESSIONS_H_
