// SPDX-License-Identifier: MIT
#include "area_fold.hpp"

#include "fold_kernels.hpp"
#include "picture_memory.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

// The rows are summed down the columns first, one vectorised add a source
// byte (and a multiply for the rows that cross into the next shown row), and
// across only once a shown row, on the path the table below picks: the pass
// across (running totals, then a rounded mean a byte) is what the vector
// paths speed up most. Their times are bench/falloff_bench's Fold/<path>
// (the README's table).

namespace {

constexpr int largestSide = 1 << 24; // 255 * 2^24 column sums fit 32 bits

std::string sizeText(cv::Size s)
{
    return std::to_string(s.width) + " x " + std::to_string(s.height);
}

// floor(n / twice), the rounded mean floor((2 s + d) / (2 d)).
//
// When n < 2^53 and twice <= 2^32 (an image of at most 2^31 pixels), one
// correctly rounded division of doubles gives it: n and twice are exact as
// doubles, and a quotient that is not an integer k lies at least 1 / twice
// below k, a relative distance above 2^-40, which rounding to 53 bits (an
// error below 2^-53) cannot bridge; one that is k comes out k exactly.
// Larger images take a quotient through the reciprocal, put right in
// integers.
std::uint8_t quotient(std::int64_t n, std::int64_t twice, double reciprocal, bool small)
{
    if (small)
        return std::uint8_t(std::int64_t(double(n) / double(twice)));
    auto q = std::int64_t(double(n) * reciprocal);
    if (q * twice > n)
        --q;
    else if ((q + 1) * twice <= n)
        ++q;
    return std::uint8_t(q);
}

} // namespace

AreaFold::AreaFold(cv::Size source, cv::Size shown, FoldPath path)
    : source_(source), shown_(shown), path_(foldPathAvailable(path) ? path : FoldPath::Portable)
{
    if (shown.width < 1 || shown.height < 1 || shown.width > source.width || shown.height > source.height
        || source.width > largestSide || source.height > largestSide)
        throw std::invalid_argument("AreaFold: cannot fold " + sizeText(source) + " pixels into " + sizeText(shown));
    // In units of 1 / W' source pixels, source column x spans [x W', (x + 1) W')
    // and shown column X spans [X W, (X + 1) W).
    const auto w = std::int64_t(source.width), wShown = std::int64_t(shown.width);
    columns_.resize(std::size_t(shown.width));
    int widest = 0; // most whole columns between an area's first and last
    for (std::int64_t x = 0; x < wShown; ++x) {
        const std::int64_t begin = x * w, end = (x + 1) * w;
        fold::Span& span = columns_[std::size_t(x)];
        span.first = int(begin / wShown);
        span.last = int((end - 1) / wShown);
        if (span.first == span.last) {
            span.firstWeight = std::uint32_t(w);
            span.lastWeight = 0;
        } else {
            span.firstWeight = std::uint32_t((span.first + 1) * wShown - begin);
            span.lastWeight = std::uint32_t(end - span.last * wShown);
            widest = std::max(widest, span.last - span.first - 1);
        }
    }
    for (Sums* sums : {&current_, &next_}) {
        sums->plain.resize(std::size_t(source.width) * 3);
        sums->weighted.resize(std::size_t(source.width) * 3);
    }
    prefix_.resize(std::size_t(source.width + 1) * 3);
    picture_.allocator = pictureAllocator();
    picture_.create(shown, CV_8UC3);
    const bool exactInLanes = std::uint64_t(source.width) * std::uint64_t(source.height) <= (std::uint64_t(1) << 31)
        && std::uint64_t(widest) * 255 * std::uint64_t(source.height) < (std::uint64_t(1) << 32);
    if (!exactInLanes)
        path_ = FoldPath::Portable;
    widestMiddle_ = widest;
    if (path_ == FoldPath::Portable)
        return;
    const std::size_t bytes = std::size_t(shown.width) * 3;
    for (auto* table : {&first_, &last_, &middle_})
        table->resize(bytes);
    firstWeight_.resize(bytes);
    lastWeight_.resize(bytes);
    for (std::size_t j = 0; j < bytes; ++j) {
        const fold::Span& span = columns_[j / 3];
        const auto channel = std::int32_t(j % 3);
        first_[j] = 3 * span.first + channel;
        last_[j] = 3 * span.last + channel;
        middle_[j] = std::max(span.last - span.first - 1, 0);
        firstWeight_[j] = double(span.firstWeight);
        lastWeight_[j] = double(span.lastWeight);
    }
    column_.resize(std::size_t(source.width) * 3 + 128);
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

const fold::PathRow* pathRow(FoldPath path)
{
    for (const fold::PathRow& row : fold::foldPaths)
        if (row.path == path)
            return &row;
    return nullptr;
}

} // namespace

// Source row y spans [y H', (y + 1) H') in units of 1 / H' pixels, the
// current shown row [Y H, (Y + 1) H). As H' <= H, a source row reaches into
// at most the next shown row. A row wholly inside the shown row weighs H'
// and is added as its bytes (plain); a row that crosses into the next gives
// w v to this one and H' v - w v to the next: v to the next one's plain
// sums and -w v to its weighted ones. The sums are taken modulo 2^32, where
// H' plain + weighted, at most 255 H < 2^32, comes out exact.
void AreaFold::addRow(const std::uint8_t* row)
{
    const auto h = std::int64_t(source_.height), hShown = std::int64_t(shown_.height);
    const std::int64_t begin = nextRow_ * hShown, end = begin + hShown;
    const std::int64_t boundary = (shownRow_ + 1) * h;
    const std::size_t n = current_.plain.size();
    std::uint32_t* plain = current_.plain.data();
    std::uint32_t* weighted = current_.weighted.data();
    ++nextRow_;
    if (end <= boundary) {
        if (fresh_) {
            for (std::size_t i = 0; i < n; ++i) {
                plain[i] = row[i];
                weighted[i] = 0;
            }
        } else {
            pathRow(path_)->down({row, n, plain, nullptr, nullptr, nullptr, 0});
        }
        fresh_ = false;
        if (end == boundary) {
            finishShownRow();
            fresh_ = true;
        }
        return;
    }
    if (fresh_) { // a shown row with no whole source row in it
        for (std::size_t i = 0; i < n; ++i) {
            plain[i] = 0;
            weighted[i] = 0;
        }
    }
    const auto here = std::uint32_t(boundary - begin);
    pathRow(path_)->down({row, n, plain, weighted, next_.plain.data(), next_.weighted.data(), here});
    finishShownRow();
    std::swap(current_, next_);
    fresh_ = false;
}

void AreaFold::finishShownRow()
{
    const fold::FoldRow row {current_.plain.data(),
                             current_.weighted.data(),
                             std::uint32_t(shown_.height),
                             current_.plain.size(),
                             std::uint64_t(source_.width) * std::uint64_t(source_.height),
                             picture_.ptr<std::uint8_t>(shownRow_),
                             columns_.data(),
                             shown_.width,
                             prefix_.data(),
                             first_.data(),
                             last_.data(),
                             middle_.data(),
                             firstWeight_.data(),
                             lastWeight_.data(),
                             shown_.width * 3,
                             widestMiddle_,
                             double(shown_.width),
                             column_.data()};
    pathRow(path_)->kernel(row);
    ++shownRow_;
}

bool foldPathAvailable(FoldPath path)
{
    const fold::PathRow* row = pathRow(path);
    return row != nullptr && row->available();
}

FoldPath foldDefaultPath()
{
    static const FoldPath path = [] {
        for (const fold::PathRow& row : fold::foldPaths)
            if (row.available())
                return row.path;
        return FoldPath::Portable;
    }();
    return path;
}

namespace fold {

void portableRow(const FoldRow& row)
{
    // The column sums, sum of wy v, as running totals along the row (three
    // channels interleaved): any run of columns is then one difference.
    std::uint64_t* prefix = row.prefix;
    prefix[0] = prefix[1] = prefix[2] = 0;
    for (std::size_t i = 0; i < row.sourceBytes; ++i)
        prefix[i + 3] = prefix[i] + std::uint32_t(row.hShown * row.plain[i] + row.weighted[i]);

    const std::uint64_t twice = 2 * row.area;
    const double reciprocal = 1.0 / double(twice);
    const bool small = twice <= (std::uint64_t(1) << 32);
    const auto middleWeight = std::uint64_t(row.shownWidth);
    const auto column = [prefix](std::size_t at) { return prefix[at + 3] - prefix[at]; };
    std::uint8_t* out = row.out;
    for (int x = 0; x < row.shownWidth; ++x) {
        const Span& span = row.spans[x];
        const std::size_t first = std::size_t(span.first) * 3, last = std::size_t(span.last) * 3;
        for (std::size_t c = 0; c < 3; ++c) {
            std::uint64_t s = std::uint64_t(span.firstWeight) * column(first + c);
            if (last != first)
                s += middleWeight * (prefix[last + c] - prefix[first + 3 + c])
                    + std::uint64_t(span.lastWeight) * column(last + c);
            *out++ = quotient(std::int64_t(2 * s + twice / 2), std::int64_t(twice), reciprocal, small);
        }
    }
}

void portableDown(const DownRow& down)
{
    downFrom(down, 0);
}

void downFrom(const DownRow& down, std::size_t from)
{
    if (down.nextPlain == nullptr) {
        for (std::size_t i = from; i < down.n; ++i)
            down.plain[i] += down.row[i];
        return;
    }
    for (std::size_t i = from; i < down.n; ++i) {
        const std::uint32_t part = down.here * down.row[i];
        down.weighted[i] += part;
        down.nextPlain[i] = down.row[i];
        down.nextWeighted[i] = 0u - part;
    }
}

void columnSums(const FoldRow& row, std::size_t from)
{
    for (std::size_t i = from; i < row.sourceBytes; ++i)
        row.column[i] = row.hShown * row.plain[i] + row.weighted[i];
}

std::uint8_t shownByte(const FoldRow& row, int j)
{
    const std::uint32_t* c = row.column;
    std::uint32_t middle = 0;
    for (int k = 1; k <= row.middle[j]; ++k)
        middle += c[row.first[j] + 3 * k];
    const double s = row.firstWeight[j] * double(c[row.first[j]]) + row.middleWeight * double(middle)
        + row.lastWeight[j] * double(c[row.last[j]]);
    return std::uint8_t(std::int64_t((s + s + double(row.area)) / double(2 * row.area)));
}

namespace {

bool alwaysAvailable()
{
    return true;
}

const PathRow pathRows[] = {
#if defined(FALLOFF_FOLD_X86_PATHS)
    {FoldPath::Avx512, "avx512", avx512Available, avx512Row, avx512Down},
    {FoldPath::Avx2, "avx2", avx2Available, avx2Row, avx2Down},
#endif
#if defined(FALLOFF_FOLD_NEON_PATH)
    // The pass down is plain C++, which the compiler vectorises with NEON
    // (its baseline on AArch64).
    {FoldPath::Neon, "neon", alwaysAvailable, neonRow, portableDown},
#endif
    {FoldPath::Portable, "portable", alwaysAvailable, portableRow, portableDown},
};

} // namespace

const PathRows foldPaths {pathRows, sizeof pathRows / sizeof pathRows[0]};

} // namespace fold

std::uint8_t roundedMean(std::uint64_t s, std::uint64_t d)
{
    const std::uint64_t twice = 2 * d;
    return quotient(std::int64_t(2 * s + d), std::int64_t(twice), 1.0 / double(twice),
                    twice <= (std::uint64_t(1) << 32));
}

cv::Mat areaFold(const cv::Mat& image, cv::Size shown)
{
    AreaFold fold(image.size(), shown);
    fold.add(image);
    return fold.picture();
}
