// The raw embedded table, defined by the source that tools/embed_assets
// generates at build time. Only webclient/assets.cpp reads these names; every
// other part of the system goes through webclient/assets.h.
//
// The five checked files come first in kind order (see EmbeddedKind): their
// stored texts, recorded sizes and recorded digests are indexed by kind.
#ifndef NORVANE_WEBCLIENT_EMBEDDED_DATA_H_
#define NORVANE_WEBCLIENT_EMBEDDED_DATA_H_

#include <cstddef>

#include "webclient/assets.h"

namespace norvane::embedded_data {

inline constexpr std::size_t kCheckedCount = 5;
inline constexpr std::size_t kAssetCount = 10;
inline constexpr std::size_t kSha256HexLength = 64;

// Stored texts of the checked files: three page texts, then two hex texts.
extern const char* const kCheckedText[kCheckedCount];
// Byte counts of the source files.
extern const std::size_t kExpectedSize[kCheckedCount];
// SHA-256 of the source files, lower-case hexadecimal.
extern const char kExpectedSha256[kCheckedCount][kSha256HexLength + 1];

// The image table.
extern const EmbeddedAsset kAssetTable[kAssetCount];

}  // namespace norvane::embedded_data

#endif  // NORVANE_WEBCLIENT_EMBEDDED_DATA_H_
