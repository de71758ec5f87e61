// SPDX-License-Identifier: MIT
#pragma once

#include <opencv2/core.hpp>

#include <cstddef>

// The allocator for a matrix whose every byte is written as it is made (a
// picture, a plane of indices): a buffer of pictureMemoryMappedFrom bytes or more is
// mapped on its own with its pages populated at once (MAP_POPULATE), which
// the kernel does in one call for less than it takes to fault them in one
// page at a time as the rows are first written. A smaller buffer, one the
// caller gives, or one the kernel does not map comes from OpenCV's own
// allocator, which reports a lack of memory as it always does. Set it as a
// matrix's allocator before the matrix is created.
cv::MatAllocator* pictureAllocator();

// Buffers of this many bytes or more are mapped by pictureAllocator.
constexpr std::size_t pictureMemoryMappedFrom = std::size_t(1) << 20;
