// SPDX-License-Identifier: MIT
// The pictures' allocator: matrices laid out as OpenCV lays out its own,
// every byte theirs, large ones mapped with their pages already resident,
// small ones and the caller's own memory left to OpenCV.
#include "picture_memory.hpp"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

struct Shape {
    const char* name;
    int rows, cols, type;
    bool mappedHere; // pictureMemoryMappedFrom bytes or more
};

void PrintTo(const Shape& shape, std::ostream* os)
{
    *os << shape.name;
}

const Shape shapes[] = {
    {"a_1080p_picture", 1080, 1920, CV_8UC3, true},
    {"one_row_of_a_wide_picture", 1, 400000, CV_8UC3, true},
    {"an_odd_sized_picture", 1001, 777, CV_8UC3, true}, // 2 333 331 bytes: no whole number of pages
    {"just_below_the_mapped_size", 1, 349525, CV_8UC3, false},
    {"a_small_picture", 69, 98, CV_8UC3, false},
    {"one_pixel", 1, 1, CV_8UC3, false},
};

// How many of the pages under [data, data + bytes) are resident; `pages`
// is set to how many there are.
std::size_t residentPages(std::uint8_t* data, std::size_t bytes, std::size_t& pages)
{
    const auto page = std::size_t(sysconf(_SC_PAGESIZE));
    const std::size_t before = reinterpret_cast<std::uintptr_t>(data) % page;
    pages = (before + bytes + page - 1) / page;
    std::vector<unsigned char> resident(pages);
    if (mincore(data - before, before + bytes, resident.data()) != 0)
        return 0;
    std::size_t count = 0;
    for (unsigned char r : resident)
        count += r & 1;
    return count;
}

class PictureMemory : public ::testing::TestWithParam<Shape> { };

TEST_P(PictureMemory, GivesAContinuousMatrixOfItsOwn)
{
    const Shape& shape = GetParam();
    cv::Mat picture;
    picture.allocator = pictureAllocator();
    picture.create(shape.rows, shape.cols, shape.type);
    ASSERT_EQ(picture.rows, shape.rows);
    ASSERT_EQ(picture.cols, shape.cols);
    ASSERT_EQ(picture.type(), shape.type);
    EXPECT_TRUE(picture.isContinuous());
    EXPECT_EQ(picture.step[0], std::size_t(shape.cols) * CV_ELEM_SIZE(shape.type));
    EXPECT_EQ(picture.step[1], std::size_t(CV_ELEM_SIZE(shape.type)));
    ASSERT_NE(picture.u, nullptr);
    EXPECT_EQ(picture.u->currAllocator == pictureAllocator(), shape.mappedHere);

    // Every byte is the matrix's: written with a pattern and read back,
    // through a copy made elsewhere.
    const std::size_t bytes = picture.total() * picture.elemSize();
    for (std::size_t i = 0; i < bytes; ++i)
        picture.data[i] = std::uint8_t(i * 131 + i / 251);
    const cv::Mat copy = picture.clone();
    for (std::size_t i = 0; i < bytes; ++i)
        ASSERT_EQ(copy.data[i], std::uint8_t(i * 131 + i / 251)) << "byte " << i;
    EXPECT_EQ(cv::norm(picture, copy, cv::NORM_INF), 0.0);
}

// The shapes it maps itself have their pages resident as they are made.
TEST(PictureMemoryMapped, HasItsPagesBeforeItIsWritten)
{
    for (const Shape& shape : shapes) {
        if (!shape.mappedHere)
            continue;
        SCOPED_TRACE(shape.name);
        cv::Mat picture;
        picture.allocator = pictureAllocator();
        picture.create(shape.rows, shape.cols, shape.type);
        std::size_t pages = 0;
        EXPECT_EQ(residentPages(picture.data, picture.total() * picture.elemSize(), pages), pages);
        EXPECT_GT(pages, 0U);
    }
}

TEST_P(PictureMemory, GoesWhenItsLastHolderDoes)
{
    const Shape& shape = GetParam();
    cv::Mat picture;
    picture.allocator = pictureAllocator();
    picture.create(shape.rows, shape.cols, shape.type);
    cv::Mat holder = picture;
    picture.release();
    ASSERT_NE(holder.data, nullptr);
    holder.setTo(cv::Scalar(1, 2, 3));
    EXPECT_EQ(holder.at<cv::Vec3b>(holder.rows - 1, holder.cols - 1), cv::Vec3b(1, 2, 3));
    holder.release();
    EXPECT_EQ(holder.data, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Shapes, PictureMemory, ::testing::ValuesIn(shapes),
                         [](const ::testing::TestParamInfo<Shape>& info) { return std::string(info.param.name); });

// Memory the caller gives stays the caller's: the allocator hands it to
// OpenCV's, which neither maps nor frees it.
TEST(PictureMemoryGiven, StaysTheCallers)
{
    std::vector<std::uint8_t> own(std::size_t(2000) * 1000 * 3, 7);
    const int sizes[] = {1000, 2000};
    std::size_t step[2] = {std::size_t(2000) * 3, 3};
    cv::UMatData* u
        = pictureAllocator()->allocate(2, sizes, CV_8UC3, own.data(), step, cv::ACCESS_RW, cv::USAGE_DEFAULT);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->data, own.data());
    EXPECT_NE(u->currAllocator, pictureAllocator());
    EXPECT_TRUE(u->flags & cv::UMatData::USER_ALLOCATED);
    u->currAllocator->deallocate(u);
    EXPECT_EQ(own.back(), 7);
}

} // namespace
