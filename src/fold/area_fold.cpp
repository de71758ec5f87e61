#include "area_fold.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

// Measured (6000 x 4000 to 1620 x 1080, one core of this machine, Google
// Benchmark, bench/falloff_bench): see README. The rows are summed down the
// columns first, one multiply-add a source byte that the compiler vectorises,
// and across only once a shown row, so the per-byte work is the vertical pass.

namespace {

constexpr int largestSide = 1 << 24; // 255 * 2^24 column sums fit 32 bits

std::string sizeText(cv::Size s)
{
    return std::to_string(s.width) + " x " + std::to_string(s.height);
}

// floor((2 s + d) / (2 d)), for 2 s + d < 2^63: a double quotient, off by at
// most one either way, put right in integers.
std::uint8_t roundedMean(std::uint64_t s, std::uint64_t d)
{
    const std::uint64_t n = 2 * s + d;
    const std::uint64_t twice = 2 * d;
    auto q = std::uint64_t(double(n) / double(twice));
    while (q > 0 && q * twice > n)
        --q;
    while ((q + 1) * twice <= n)
        ++q;
    return std::uint8_t(q);
}

} // namespace

AreaFold::AreaFold(cv::Size source, cv::Size shown) : source_(source), shown_(shown)
{
    if (shown.width < 1 || shown.height < 1 || shown.width > source.width || shown.height > source.height
        || source.width > largestSide || source.height > largestSide)
        throw std::invalid_argument("AreaFold: cannot fold " + sizeText(source) + " pixels into " + sizeText(shown));
    // In units of 1 / W' source pixels, source column x spans [x W', (x + 1) W')
    // and shown column X spans [X W, (X + 1) W).
    const auto w = std::int64_t(source.width), wShown = std::int64_t(shown.width);
    columns_.resize(std::size_t(shown.width));
    for (std::int64_t x = 0; x < wShown; ++x) {
        const std::int64_t begin = x * w, end = (x + 1) * w;
        Span& span = columns_[std::size_t(x)];
        span.first = int(begin / wShown);
        span.last = int((end - 1) / wShown);
        if (span.first == span.last) {
            span.firstWeight = std::uint32_t(w);
            span.lastWeight = 0;
        } else {
            span.firstWeight = std::uint32_t((span.first + 1) * wShown - begin);
            span.lastWeight = std::uint32_t(end - span.last * wShown);
        }
    }
    sums_.resize(std::size_t(source.width) * 3);
    picture_.create(shown, CV_8UC3);
}

void AreaFold::add(const cv::Mat& band)
{
    if (band.empty())
        return;
    if (band.type() != CV_8UC3 || band.cols != source_.width || band.rows > source_.height - nextRow_)
        throw std::invalid_argument("AreaFold: " + sizeText(band.size()) + " pixels from row "
                                    + std::to_string(nextRow_) + " are not rows of the source, " + sizeText(source_));
    for (int y = 0; y < band.rows; ++y)
        addRow(band.ptr<std::uint8_t>(y));
}

namespace {

// sums = weight * row (when `fresh`) or sums += weight * row, byte by byte: a
// loop the compiler vectorises.
void accumulate(std::uint32_t* sums, const std::uint8_t* row, std::size_t n, std::uint32_t weight, bool fresh)
{
    if (fresh)
        for (std::size_t i = 0; i < n; ++i)
            sums[i] = weight * row[i];
    else
        for (std::size_t i = 0; i < n; ++i)
            sums[i] += weight * row[i];
}

} // namespace

// Source row y spans [y H', (y + 1) H') in units of 1 / H' pixels, the
// current shown row [Y H, (Y + 1) H). As H' <= H, a source row reaches into
// at most the next shown row.
void AreaFold::addRow(const std::uint8_t* row)
{
    const auto h = std::int64_t(source_.height), hShown = std::int64_t(shown_.height);
    const std::int64_t begin = nextRow_ * hShown, end = begin + hShown;
    const std::int64_t boundary = (shownRow_ + 1) * h;
    ++nextRow_;
    if (end <= boundary) {
        accumulate(sums_.data(), row, sums_.size(), std::uint32_t(hShown), fresh_);
        fresh_ = false;
        if (end == boundary)
            finishShownRow();
        return;
    }
    accumulate(sums_.data(), row, sums_.size(), std::uint32_t(boundary - begin), fresh_);
    finishShownRow();
    accumulate(sums_.data(), row, sums_.size(), std::uint32_t(end - boundary), true);
    fresh_ = false;
}

void AreaFold::finishShownRow()
{
    const std::uint64_t d = std::uint64_t(source_.width) * std::uint64_t(source_.height);
    const auto middleWeight = std::uint64_t(shown_.width);
    const std::uint32_t* sums = sums_.data();
    std::uint8_t* out = picture_.ptr<std::uint8_t>(shownRow_);
    for (const Span& span : columns_) {
        for (int c = 0; c < 3; ++c) {
            std::uint64_t s = std::uint64_t(span.firstWeight) * sums[std::size_t(span.first) * 3 + c];
            if (span.last != span.first) {
                std::uint64_t middle = 0;
                for (int x = span.first + 1; x < span.last; ++x)
                    middle += sums[std::size_t(x) * 3 + c];
                s += middleWeight * middle + std::uint64_t(span.lastWeight) * sums[std::size_t(span.last) * 3 + c];
            }
            *out++ = roundedMean(s, d);
        }
    }
    fresh_ = true; // the next row's sums replace these
    ++shownRow_;
}

cv::Mat areaFold(const cv::Mat& image, cv::Size shown)
{
    AreaFold fold(image.size(), shown);
    fold.add(image);
    return fold.picture();
}
