// SPDX-License-Identifier: MIT
#include "picture_memory.hpp"

#include <sys/mman.h>

#include <cstddef>

namespace {

// Serves large matrix buffers from private anonymous mappings and passes other requests to
// OpenCV's standard allocator. Each mapped block's UMatData names this allocator as its owner, so
// OpenCV brings it back to deallocate here, while forwarded blocks return to the standard one. The
// object holds no state of its own; address and length travel in the UMatData.
class PictureAllocator : public cv::MatAllocator {
public:
    cv::UMatData* allocate(int dims, const int* sizes, int type, void* data, size_t* step, cv::AccessFlag flags,
                           cv::UMatUsageFlags usage) const override
    {
        const cv::MatAllocator* other = cv::Mat::getStdAllocator();
        if (data != nullptr)
            return other->allocate(dims, sizes, type, data, step, flags, usage);
        // Continuous rows, as OpenCV lays out a matrix it allocates itself.
        std::size_t bytes = CV_ELEM_SIZE(type);
        // Innermost dimension first: 4000 x 6000 with 3-byte elements gives step[1] = 3, step[0] =
        // 18000 and finally bytes = 72000000.
        for (int i = dims - 1; i >= 0; --i) {
            if (step != nullptr)
                step[i] = bytes;
            bytes *= std::size_t(sizes[i]);
        }
        // MAP_FAILED also marks a buffer that is too small, empty ones included, so both cases
        // share the fallback below.
        void* pixels = bytes < pictureMemoryMappedFrom
            ? MAP_FAILED
            : mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
        if (pixels == MAP_FAILED)
            return other->allocate(dims, sizes, type, data, step, flags, usage);
        cv::UMatData* u = nullptr;
        try {
            u = new cv::UMatData(this);
        } catch (...) {
            munmap(pixels, bytes);
            throw;
        }
        u->data = u->origdata = static_cast<uchar*>(pixels);
        u->size = bytes;
        return u;
    }

    bool allocate(cv::UMatData* u, cv::AccessFlag, cv::UMatUsageFlags) const override { return u != nullptr; }

    void deallocate(cv::UMatData* u) const override
    {
        if (u == nullptr)
            return;
        // Unmap before the delete, since u holds the address and length.
        munmap(u->origdata, u->size);
        delete u;
    }
};

} // namespace

cv::MatAllocator* pictureAllocator()
{
    // Never destroyed: matrices may outlive the program's own objects.
    static PictureAllocator* const allocator = new PictureAllocator;
    return allocator;
}
