// Which picture format a file is, and its size, from its bytes alone.
//
// sniff_image recognises PNG and JPEG by their headers without decoding any
// pixels: the PNG signature and its IHDR chunk, or the JPEG start of image
// followed by a walk over the segment markers up to the first start-of-frame
// segment. It never fails and never reads past the given bytes; anything it
// does not recognise, including a file whose size is missing or zero, is
// kind kImageNone with width and height as far as they were read.
#ifndef NORVANE_CORE_IMAGE_H_
#define NORVANE_CORE_IMAGE_H_

#include <cstdint>
#include <string_view>

namespace norvane {

inline constexpr int32_t kImageNone = 0;
inline constexpr int32_t kImagePng = 1;
inline constexpr int32_t kImageJpeg = 2;

struct ImageInfo {
  int32_t kind = kImageNone;
  int32_t width = 0;   // pixels; 0 when not found
  int32_t height = 0;  // pixels; 0 when not found
};

ImageInfo sniff_image(std::string_view bytes);

}  // namespace norvane

#endif  // NORVANE_CORE_IMAGE_H_
