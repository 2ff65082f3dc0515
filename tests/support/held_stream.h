// A streamed answer whose first read is held (tests/support/held_work.h):
// the transport reads a streamed body on a thread of its event loop, so a
// test can hold that thread, or an answer under way, at a moment it knows.
#ifndef NORVANE_TESTS_SUPPORT_HELD_STREAM_H_
#define NORVANE_TESTS_SUPPORT_HELD_STREAM_H_

#include <cstddef>
#include <istream>
#include <memory>
#include <streambuf>
#include <string>

#include "server/http_types.h"
#include "tests/support/held_work.h"

namespace norvane::testing {

// `size` bytes, all given at the first read, which notes "read" in `notes`
// and waits there until the test lets it go.
class HeldStreamBuffer : public std::streambuf {
 public:
  HeldStreamBuffer(HeldWork* notes, std::size_t size) : notes_(notes), bytes_(size, 's') {}

 protected:
  int_type underflow() override {
    if (gptr() != nullptr) return traits_type::eof();
    notes_->start("read", true);
    setg(bytes_.data(), bytes_.data(), bytes_.data() + bytes_.size());
    return traits_type::to_int_type(*gptr());
  }

 private:
  HeldWork* notes_;
  std::string bytes_;
};

// The stream over a HeldStreamBuffer; notes "gone" in `notes` once the
// answer has let it go.
struct HeldStream {
  HeldStream(HeldWork* notes, std::size_t size) : notes(notes), buffer(notes, size) {}
  ~HeldStream() { notes->start("gone", false); }
  HeldWork* notes;
  HeldStreamBuffer buffer;
  std::istream in{&buffer};
};

// An answer whose body is a HeldStream of `size` bytes noting in `notes`,
// with a header of `fill` bytes unless that is 0.
inline void answer_from_held_stream(HttpResponse& res, HeldWork* notes, std::size_t size, std::size_t fill = 0) {
  if (fill > 0) res.set_header("X-Fill", std::string(fill, 'h'));
  auto stream = std::make_shared<HeldStream>(notes, size);
  res.body_stream = std::shared_ptr<std::istream>(stream, &stream->in);
  res.body_stream_size = size;
}

}  // namespace norvane::testing

#endif  // NORVANE_TESTS_SUPPORT_HELD_STREAM_H_
