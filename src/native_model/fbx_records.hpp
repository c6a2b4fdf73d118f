// The record structure of a binary FBX file (the container fbx_container.hpp writes), walked
// before the reader library parses it. The reader trusts the sizes a file declares: it allocates
// a zlib array's declared length before inflating it and descends into nested records by
// recursion, so a few changed bytes in a small file cost gigabytes or the stack. The walk reads
// only record and property headers, without allocating per record, and refuses a file whose
// declared sizes cannot be true.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/result.hpp"

namespace tandrel::native_model {

// Records nested deeper than this are refused; files written by modelling tools nest a few levels.
inline constexpr std::size_t kFbxRecordDepthLimit = 64;
// A deflate stream expands its input at most 1032 times; the slack covers the zlib header and
// trailer of a tiny stream.
inline constexpr std::uint64_t kZlibMaxRatio = 1032;
inline constexpr std::uint64_t kZlibRatioSlack = 64;
// The decoded arrays of one file together: as much as the converter child may allocate at all
// (its address-space limit), so a file that declares more cannot be converted.
inline constexpr std::uint64_t kFbxArrayBytesLimit = 4ull << 30;

// Whether the reader takes these bytes for a binary FBX file (it looks at this prefix alone).
bool is_binary_fbx(std::span<const std::uint8_t> bytes);

// Walks every record of a binary FBX file: each record's end lies inside its parent (the file at
// the top), its properties fill exactly their declared length, nested lists end with their null
// record, nesting stays within kFbxRecordDepthLimit, every array's stored bytes lie inside its
// record, a raw array's declared size fits there too, a zlib array declares no more than
// kZlibMaxRatio times its compressed bytes, and all arrays together declare at most
// `array_bytes_limit`. Bytes that are not binary FBX pass unchecked. The error names what was
// found and its byte offset.
Status check_fbx_records(std::span<const std::uint8_t> bytes, std::uint64_t array_bytes_limit = kFbxArrayBytesLimit);

}  // namespace tandrel::native_model
