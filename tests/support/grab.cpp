// SPDX-License-Identifier: MIT
#include "grab.hpp"

#include "process.hpp"
#include "x_server.hpp"

#include <X11/Xutil.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <thread>

namespace desktop {

// Reads pixels back from an X server for exact comparison. grab copies a window's own contents as
// BGR, and waitForPicture repeats it until they equal a picture. visiblePart reads the root window
// instead, clipped to the screen and in one channel, and findPicture searches one matrix for
// another without the server. An image the server does not give becomes an empty matrix.
cv::Mat grab(Display* display, Window window)
{
    const cv::Size size = windowSize(display, window);
    XImage* image = XGetImage(display, window, 0, 0, size.width, size.height, AllPlanes, ZPixmap);
    cv::Mat shown(size, CV_8UC3);
    if (image == nullptr)
        return cv::Mat();
    for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x) {
            const unsigned long p = XGetPixel(image, x, y);
            // Expects eight bits a colour with blue lowest: pixel 0x112233 becomes the bytes 0x33,
            // 0x22, 0x11.
            shown.at<cv::Vec3b>(y, x)
                = cv::Vec3b(std::uint8_t(p & image->blue_mask), std::uint8_t((p & image->green_mask) >> 8),
                            std::uint8_t((p & image->red_mask) >> 16));
        }
    XDestroyImage(image);
    return shown;
}

cv::Mat waitForPicture(Display* display, Window window, const cv::Mat& expected)
{
    cv::Mat shown;
    const auto deadline = Clock::now() + patience;
    do {
        shown = grab(display, window);
        // Sizes are compared first because cv::norm throws when they differ; a largest difference
        // of 0 means all channels match.
        if (shown.size() == expected.size() && cv::norm(shown, expected, cv::NORM_INF) == 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (Clock::now() < deadline);
    return shown;
}

cv::Mat visiblePart(Display* display, Window window)
{
    int x, y;
    Window child;
    const cv::Size size = windowSize(display, window);
    XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
    const int screenW = DisplayWidth(display, DefaultScreen(display));
    const int screenH = DisplayHeight(display, DefaultScreen(display));
    // XGetImage fails on an area reaching outside the root window. A window at x = -10, 100 wide,
    // is read from 0 to 90.
    const int left = std::max(x, 0), top = std::max(y, 0);
    const int right = std::min(x + size.width, screenW), bottom = std::min(y + size.height, screenH);
    if (right <= left || bottom <= top)
        return cv::Mat();
    XImage* image = XGetImage(display, DefaultRootWindow(display), left, top, unsigned(right - left),
                              unsigned(bottom - top), AllPlanes, ZPixmap);
    if (image == nullptr)
        return cv::Mat();
    cv::Mat shown(bottom - top, right - left, CV_8UC1);
    // Keeps only the pixel's low byte, which is the whole of the colour only for grey.
    for (int r = 0; r < shown.rows; ++r)
        for (int c = 0; c < shown.cols; ++c)
            shown.at<std::uint8_t>(r, c) = std::uint8_t(XGetPixel(image, c, r) & 0xff);
    XDestroyImage(image);
    return shown;
}

std::optional<cv::Point> findPicture(const cv::Mat& shown, const cv::Mat& picture)
{
    // Only bytes are compared, so both matrices must have the same type. Rows are compared one by
    // one, as each matrix may have its own step between them.
    const size_t rowBytes = picture.cols * picture.elemSize();
    for (int y = 0; y + picture.rows <= shown.rows; ++y)
        for (int x = 0; x + picture.cols <= shown.cols; ++x) {
            int row = 0;
            while (row < picture.rows && std::memcmp(shown.ptr(y + row, x), picture.ptr(row), rowBytes) == 0)
                ++row;
            if (row == picture.rows)
                return cv::Point(x, y);
        }
    return std::nullopt;
}

} // namespace desktop
