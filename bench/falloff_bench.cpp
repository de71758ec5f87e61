// SPDX-License-Identifier: MIT
// Benchmarks of the falloff on a 6000 x 4000 (24-megapixel) image, one core:
//   Reference        the literal loop, the oracle
//   Path/<name>      each code path of the table that this CPU runs
//   MemoryFloor      one in-place read-modify-write pass over the same buffer
//                    (add 1 to every byte), the fastest any per-byte filter can be
//   DecodeJpeg       cv::imread of a 24-megapixel JPEG, what the viewer did before
//   BandPath/<name>  each path filtering the image in bands of 16 rows
//                    (FalloffBands), as the viewer filters each band a decoder
//                    hands over
//   Fold/<name>/0, Fold/<name>/1
//                    the exact area average to 1620 x 1080, fed in bands of 16,
//                    its pass across each shown row on each path of the fold's
//                    table; a 1920 x 1080 image to 1904 x 1071
//   ResizeArea/<n>   OpenCV's cv::resize INTER_AREA to the same size on n
//                    threads (0: the caller's alone), what the viewer used before
//   StreamJpeg       the viewer's load of the JPEG from its file: decoded in row
//                    bands, each filtered and folded to 1620 x 1080
//
// Every iteration starts from a fresh copy of the same random image (copied
// outside the timing), so no pass sees the output of another.
#include "radial_falloff.hpp"

#include "area_fold.hpp"
#include "falloff_kernels.hpp"
#include "fold_kernels.hpp"

// FALLOFF_BENCH_NO_DECODE: a build without OpenCV's image codecs (the arm64
// cross build) leaves out DecodeJpeg.
#if !defined(FALLOFF_BENCH_NO_DECODE)
#include "load_image.hpp"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#endif

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

const int benchCols = 6000;
const int benchRows = 4000;

const cv::Mat& sourceImage()
{
    static const cv::Mat image = [] {
        cv::Mat m(benchRows, benchCols, CV_8UC3);
        cv::randu(m, 0, 256);
        return m;
    }();
    return image;
}

template <typename Pass> void runPass(benchmark::State& state, Pass pass)
{
    cv::Mat image = sourceImage().clone();
    for (auto _ : state) {
        state.PauseTiming();
        sourceImage().copyTo(image);
        state.ResumeTiming();
        pass(image);
        benchmark::DoNotOptimize(image.data);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * image.total() * 3);
}

void Reference(benchmark::State& state)
{
    runPass(state, [](cv::Mat& m) { applyRadialFalloffReference(m); });
}
BENCHMARK(Reference)->Unit(benchmark::kMillisecond);

void Path(benchmark::State& state, FalloffPath path)
{
    if (!falloffPathAvailable(path)) {
        state.SkipWithError("this CPU does not run this path");
        return;
    }
    runPass(state, [path](cv::Mat& m) { applyRadialFalloff(m, path); });
}

// The floor is written with the widest vectors this CPU has, so that it is
// bound by memory and not by instructions.
#if defined(__x86_64__)
__attribute__((target("avx512bw"))) void addOneAvx512(std::uint8_t* p, std::size_t n)
{
    const __m512i one = _mm512_set1_epi8(1);
    std::size_t i = 0;
    for (; i + 64 <= n; i += 64)
        _mm512_storeu_si512(p + i, _mm512_add_epi8(_mm512_loadu_si512(p + i), one));
    for (; i < n; ++i)
        ++p[i];
}
__attribute__((target("avx2"))) void addOneAvx2(std::uint8_t* p, std::size_t n)
{
    const __m256i one = _mm256_set1_epi8(1);
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + i),
                            _mm256_add_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)), one));
    for (; i < n; ++i)
        ++p[i];
}
#endif

void addOne(std::uint8_t* p, std::size_t n)
{
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx512bw"))
        return addOneAvx512(p, n);
    if (__builtin_cpu_supports("avx2"))
        return addOneAvx2(p, n);
#endif
    for (std::size_t i = 0; i < n; ++i)
        ++p[i];
}

void MemoryFloor(benchmark::State& state)
{
    runPass(state, [](cv::Mat& m) {
        for (int y = 0; y < m.rows; ++y)
            addOne(m.ptr<std::uint8_t>(y), std::size_t(m.cols) * 3);
    });
}
BENCHMARK(MemoryFloor)->Unit(benchmark::kMillisecond);

const cv::Size foldedSize(1620, 1080);

void BandPath(benchmark::State& state, FalloffPath path)
{
    if (!falloffPathAvailable(path)) {
        state.SkipWithError("this CPU does not run this path");
        return;
    }
    runPass(state, [path](cv::Mat& m) {
        const FalloffBands filter(m.size(), path);
        for (int y = 0; y < m.rows; y += 16) {
            cv::Mat band = m.rowRange(y, std::min(y + 16, m.rows));
            filter.apply(band, y);
        }
    });
}

// Fold/<name>/0: the 24 MP image to 1620 x 1080; Fold/<name>/1: a
// 1920 x 1080 crop of it to 1904 x 1071, a screen-sized photo less a frame,
// where nearly every source row crosses into the next shown row.
void Fold(benchmark::State& state, FoldPath path)
{
    if (!foldPathAvailable(path)) {
        state.SkipWithError("this CPU does not run this path");
        return;
    }
    const cv::Mat image = state.range(0) == 0 ? sourceImage() : sourceImage()(cv::Rect(0, 0, 1920, 1080));
    const cv::Size shown = state.range(0) == 0 ? foldedSize : cv::Size(1904, 1071);
    for (auto _ : state) {
        AreaFold fold(image.size(), shown, path);
        for (int y = 0; y < image.rows; y += 16)
            fold.add(image.rowRange(y, std::min(y + 16, image.rows)));
        uchar* picture = fold.picture().data; // DoNotOptimize wants an lvalue it may change
        benchmark::DoNotOptimize(picture);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * image.total() * 3);
}

#if !defined(FALLOFF_BENCH_NO_DECODE)
// A photograph-like JPEG of the same size: smooth gradients with detail, at
// the quality a camera writes, made here and decoded from the page cache.
const std::string& jpegPath()
{
    static const std::string path = [] {
        cv::Mat m(benchRows, benchCols, CV_8UC3);
        for (int y = 0; y < benchRows; ++y)
            for (int x = 0; x < benchCols; ++x)
                m.at<cv::Vec3b>(y, x) = cv::Vec3b(std::uint8_t(x * 255 / benchCols), std::uint8_t(y * 255 / benchRows),
                                                  std::uint8_t(((x / 7) ^ (y / 5)) & 0xff));
        cv::Mat noise(m.size(), CV_8UC3);
        cv::randn(noise, 0, 12);
        m += noise;
        std::string p = "/tmp/falloff-bench-" + std::to_string(getpid()) + ".jpg";
        cv::imwrite(p, m, {cv::IMWRITE_JPEG_QUALITY, 92});
        return p;
    }();
    return path;
}

void DecodeJpeg(benchmark::State& state)
{
    const std::string& path = jpegPath();
    for (auto _ : state) {
        cv::Mat m = cv::imread(path, cv::IMREAD_COLOR);
        benchmark::DoNotOptimize(m.data);
    }
}
BENCHMARK(DecodeJpeg)->Unit(benchmark::kMillisecond);

void ResizeArea(benchmark::State& state)
{
    const int threads = int(state.range(0));
    const int before = cv::getNumThreads();
    cv::setNumThreads(threads);
    cv::Mat shown;
    for (auto _ : state) {
        cv::resize(sourceImage(), shown, foldedSize, 0, 0, cv::INTER_AREA);
        benchmark::DoNotOptimize(shown.data);
    }
    cv::setNumThreads(before);
}
BENCHMARK(ResizeArea)->Arg(0)->Arg(int(std::thread::hardware_concurrency()))->Unit(benchmark::kMillisecond);

void StreamJpeg(benchmark::State& state)
{
    const std::string& path = jpegPath();
    for (auto _ : state) {
        ImageFile file(path.c_str());
        AreaFold fold(file.size(), foldedSize);
        const FalloffBands filter(file.size());
        const bool ok = file.decode(oneBandAtATime(file.size().width, [&filter, &fold](cv::Mat& band, int first) {
            filter.apply(band, first);
            fold.add(band);
        }));
        if (!ok)
            state.SkipWithError("the JPEG did not decode");
        uchar* picture = fold.picture().data; // DoNotOptimize wants an lvalue it may change
        benchmark::DoNotOptimize(picture);
    }
}
BENCHMARK(StreamJpeg)->Unit(benchmark::kMillisecond);
#endif

} // namespace

int main(int argc, char** argv)
{
    // falloff_bench --write-jpeg PATH: only writes the 24-megapixel JPEG, for
    // bench/peak_memory.sh.
#if !defined(FALLOFF_BENCH_NO_DECODE)
    if (argc == 3 && std::string(argv[1]) == "--write-jpeg") {
        const int ok = std::rename(jpegPath().c_str(), argv[2]) == 0;
        return ok ? 0 : 1;
    }
#endif
    // Path/<name> for every row of the table of paths (these run last).
    for (const falloff::PathRow& row : falloff::falloffPaths) {
        benchmark::RegisterBenchmark((std::string("Path/") + row.name).c_str(), Path, row.path)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("BandPath/") + row.name).c_str(), BandPath, row.path)
            ->Unit(benchmark::kMillisecond);
    }
    for (const fold::PathRow& row : fold::foldPaths)
        benchmark::RegisterBenchmark((std::string("Fold/") + row.name).c_str(), Fold, row.path)
            ->Arg(0)
            ->Arg(1)
            ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
#if !defined(FALLOFF_BENCH_NO_DECODE)
    std::remove(jpegPath().c_str());
#endif
    return 0;
}
