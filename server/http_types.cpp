// Header and parameter look-ups and the decoding of request targets.
#include "server/http_types.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "core/text.h"

namespace norvane {

namespace {

// Each valid "%XY" escape is decoded as high * 16 + low, so "%41" gives 4 * 16 + 1 = 65, the byte
// 'A'.
constexpr int kHexBase = 16;
constexpr int kDecimalBase = 10;

// Only the ASCII letters A to Z are folded; every other byte, including the bytes of UTF-8
// sequences, compares unchanged, and no locale is consulted.
char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

template <typename Map>
std::string nth_value(const Map& map, const std::string& key, std::size_t id) {
  // Equal keys sit together in the multimap, so this range holds every entry of that key; with
  // HeaderNameLess, "content-type" and "Content-Type" fall in the same range.
  auto range = map.equal_range(key);
  auto it = range.first;
  // Steps at most id entries into the range; an id at or past the number of entries stops at
  // range.second, which gives "".
  for (std::size_t i = 0; i < id && it != range.second; ++i) ++it;
  return it == range.second ? std::string() : it->second;
}

bool splits_lines(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

}  // namespace

bool HeaderNameLess::operator()(const std::string& a, const std::string& b) const {
  // Two names that differ only in letter case are neither less than the other, so the multimap
  // treats them as one key; a name that is a prefix of another sorts first, so "Host" comes before
  // "Host-Name".
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return lower_ascii(x) < lower_ascii(y); });
}

std::string request_holder(const HttpRequest& req) {
  // caller is set only on routes that need a session, so requests to other routes are keyed by
  // address even when the client is signed in.
  return req.caller ? "account:" + req.caller->user_name : "address:" + req.remote_addr;
}

bool HttpRequest::has_header(const std::string& name) const { return headers.find(name) != headers.end(); }

std::string HttpRequest::get_header_value(const std::string& name, std::size_t id) const {
  return nth_value(headers, name, id);
}

template <>
uint64_t HttpRequest::get_header_value<uint64_t>(const std::string& name, std::size_t id) const {
  const std::string text = get_header_value(name, id);
  if (text.empty()) return 0;
  // strtoull only sets errno when it fails, so a stale ERANGE left by an earlier call would
  // otherwise turn a good value into 0.
  errno = 0;
  char* end = nullptr;
  unsigned long long value = std::strtoull(text.c_str(), &end, kDecimalBase);
  // Only a value with no leading digits or one that overflows is refused; "12abc" reads as 12
  // because the digits after the number are not checked.
  return end == text.c_str() || errno == ERANGE ? 0 : static_cast<uint64_t>(value);
}

bool HttpRequest::has_param(const std::string& name) const { return params.find(name) != params.end(); }

std::string HttpRequest::get_param_value(const std::string& name, std::size_t id) const {
  return nth_value(params, name, id);
}

bool HttpResponse::has_header(const std::string& name) const { return headers.find(name) != headers.end(); }

std::string HttpResponse::get_header_value(const std::string& name, std::size_t id) const {
  return nth_value(headers, name, id);
}

std::size_t HttpResponse::get_header_value_count(const std::string& name) const { return headers.count(name); }

void HttpResponse::set_header(const std::string& name, const std::string& value) {
  // The header is dropped without any error, so the caller cannot tell that it was not set.
  if (splits_lines(name) || splits_lines(value)) return;
  headers.emplace(name, value);
}

void HttpResponse::set_content(std::string content, const std::string& content_type) {
  body = std::move(content);
  // Resetting the shared body makes body_bytes return the new body rather than the old shared
  // bytes.
  shared_body.reset();
  headers.erase("Content-Type");
  set_header("Content-Type", content_type);
}

// A shared body takes precedence over body whenever it is set.
std::string_view HttpResponse::body_bytes() const { return shared_body ? std::string_view(*shared_body) : std::string_view(body); }

std::string decode_url_component(const std::string& text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Requires two characters after the '%': in "a%4" the '%' is copied as it stands, and in
    // "a%41" it becomes 'A'.
    if (c == '%' && i + 2 < text.size()) {
      const int high = hex_digit_value(text[i + 1]);
      const int low = hex_digit_value(text[i + 2]);
      // hex_digit_value is negative for a non-hex character, so "%zz" copies the '%' and then
      // reads "zz" as ordinary characters.
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * kHexBase + low));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_as_space && c == '+' ? ' ' : c);
  }
  return out;
}

void parse_query(const std::string& query, HttpParams& params) {
  std::size_t start = 0;
  // Using <= lets a trailing piece be handled: "" yields a single empty piece that is skipped, and
  // after the last piece start becomes size + 1, which ends the loop.
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string piece = query.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    // Without an '=', substr(0, npos) takes the whole piece as the key; the split is at the first
    // '=', so "a=b=c" gives key "a" and value "b=c".
    const std::string key = piece.substr(0, eq);
    const std::string value = eq == std::string::npos ? std::string() : piece.substr(eq + 1);
    // Decoding happens after the split, so "%26" and "%3D" stay inside a key or value; repeated
    // keys are all kept, in order.
    params.emplace(decode_url_component(key, true), decode_url_component(value, true));
  }
}

}  // namespace norvane
