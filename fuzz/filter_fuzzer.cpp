// SPDX-License-Identifier: MIT
// Fuzzes the filter on every geometry and stride the decoder can hand it.
//
// Input: byte 0 and 1 give the width and height (1 to 256 pixels each), byte 2
// the row padding (0 to 31 bytes), the rest the pixel and padding bytes,
// repeated as needed. The image lives in a buffer of exactly its extent, so
// that AddressSanitizer sees any access past its last byte. Every code path
// this CPU runs must give the reference loop's bytes and leave the padding alone.
#include "radial_falloff.hpp"

#include "falloff_kernels.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 3)
        return 0;
    const int cols = 1 + data[0];
    const int rows = 1 + data[1];
    const std::size_t step = std::size_t(cols) * 3 + data[2] % 32;
    const std::uint8_t* fill = data + 3;
    const std::size_t fillSize = size - 3;

    // The last row ends at its last pixel: no padding after it.
    const std::size_t extent = step * std::size_t(rows - 1) + std::size_t(cols) * 3;
    std::unique_ptr<std::uint8_t[]> original(new std::uint8_t[extent]);
    for (std::size_t i = 0; i < extent; ++i)
        original[i] = fillSize == 0 ? std::uint8_t(i) : fill[i % fillSize];

    cv::Mat expected = cv::Mat(rows, cols, CV_8UC3, original.get(), step).clone();
    applyRadialFalloffReference(expected);

    for (const falloff::PathRow& row : falloff::falloffPaths) {
        if (!row.available())
            continue;
        std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[extent]);
        std::memcpy(buffer.get(), original.get(), extent);
        cv::Mat image(rows, cols, CV_8UC3, buffer.get(), step);
        applyRadialFalloff(image, row.path);
        for (int y = 0; y < rows; ++y) {
            const std::uint8_t* row = buffer.get() + std::size_t(y) * step;
            if (std::memcmp(row, expected.ptr(y), std::size_t(cols) * 3) != 0)
                std::abort(); // a byte differs from the reference
            const std::size_t pixelBytes = std::size_t(cols) * 3;
            if (y + 1 < rows
                && std::memcmp(row + pixelBytes, original.get() + std::size_t(y) * step + pixelBytes, step - pixelBytes)
                    != 0)
                std::abort(); // a padding byte changed
        }
    }
    return 0;
}
