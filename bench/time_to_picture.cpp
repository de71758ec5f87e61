// SPDX-License-Identifier: MIT
// time_to_picture FALLOFF [ROUNDS] [WIDTHxHEIGHT]: how long a user waits
// from the command to the finished picture, falloff against Debian's image
// viewers, and the peak memory each one takes.
//
// Draws the photographs (textured, not flat: 6000x4000, 4000x3000, 1920x1080
// and 1600x1200 JPEG; 6000x4000 PNG at 8 and 16 bits and interlaced, BMP,
// RLE8 BMP and WebP), starts a private Xvfb with no window manager (1920x1080 unless
// told), and runs every viewer on every photo, ROUNDS times (9 unless told),
// the order of the viewers rotated from one round to the next. Every viewer is measured the same way:
//   - the clock starts just before fork();
//   - while it runs, 36 full-width rows of the screen are read every
//     millisecond (XShmGetImage of the root window: what a user sees,
//     whatever windows the viewer makes);
//   - once the screen has not changed for a settling time (1.5 s) the last
//     screen is the final picture, and the time to picture is the time of
//     the first sample equal to it after which nothing changed;
//   - "blank" is the time from the first change of the screen (a window
//     mapped, whatever it shows) to the final picture;
//   - the viewer and its process group are then ended by id, and its peak
//     resident set comes from wait4()'s rusage.
// Prints the medians as Markdown tables, with ratios to falloff.
//
// More arguments choose the viewers to run, by name; any other word is the
// path of another program run like falloff (another build of it, to compare),
// except --photo=WIDTHxHEIGHT, which keeps only the photos of that size (as
// many as given; the fixed costs are best seen at 1920x1080, in many rounds):
// the others are not drawn. time_to_picture --photos DIR [--photo=...] only
// draws the photos into DIR, for profiling.
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <png.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A photograph-like picture: a sky-to-ground gradient, hills, a fine
// two-frequency texture and sensor noise, so that the JPEG holds detail
// everywhere (about 1.2 bytes a pixel at quality 92, as a camera writes).
cv::Mat drawPhoto(int width, int height)
{
    cv::Mat photo(height, width, CV_8UC3);
    cv::RNG rng(width * 7919 + height);
    for (int y = 0; y < height; ++y) {
        auto* row = photo.ptr<cv::Vec3b>(y);
        const double v = double(y) / height;
        for (int x = 0; x < width; ++x) {
            const double u = double(x) / width;
            const double hill = 0.55 + 0.08 * std::sin(u * 9.0) + 0.04 * std::sin(u * 31.0 + 1.0);
            const double texture = 18.0 * std::sin(x * 0.37 + std::sin(y * 0.05) * 3.0) * std::sin(y * 0.29 + u * 4.0);
            double b, g, r;
            if (v < hill) {
                b = 230 - 90 * v;
                g = 150 + 60 * v;
                r = 90 + 120 * v;
            } else {
                b = 40 + 30 * std::sin(u * 50.0);
                g = 90 + 40 * std::sin(v * 40.0 + u * 7.0);
                r = 60 + 20 * std::sin(u * 70.0 + v * 13.0);
            }
            const double noise = rng.gaussian(6.0);
            row[x] = cv::Vec3b(cv::saturate_cast<uchar>(b + texture + noise),
                               cv::saturate_cast<uchar>(g + texture * 0.8 + noise),
                               cv::saturate_cast<uchar>(r + texture * 0.6 + noise));
        }
    }
    return photo;
}

struct Photo {
    std::string label;
    std::string path;
};

// A PNG written by libpng with Adam7 interlacing, which cv::imwrite does not
// write: 8-bit BGR rows, fast compression.
bool writeInterlacedPng(const std::string& path, const cv::Mat& bgr)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png)) != 0) {
        png_destroy_write_struct(&png, &info);
        std::fclose(file);
        return false;
    }
    png_init_io(png, file);
    png_set_compression_level(png, 3);
    png_set_IHDR(png, info, png_uint_32(bgr.cols), png_uint_32(bgr.rows), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_ADAM7,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_set_bgr(png);
    std::vector<png_bytep> rows;
    rows.reserve(std::size_t(bgr.rows));
    for (int y = 0; y < bgr.rows; ++y)
        rows.push_back(const_cast<png_bytep>(bgr.ptr(y)));
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return std::fclose(file) == 0;
}

// A run-length coded bitmap (RLE8, stored from the bottom), which cv::imwrite
// does not write: each pixel as the nearest of 256 colours (3 bits of red and
// green, 2 of blue), each row as runs of one index (three or more) and
// stretches of others, then an end of row; an end of bitmap after the last.
bool writeRleBmp(const std::string& path, const cv::Mat& bgr)
{
    std::vector<unsigned char> codes, row(std::size_t(bgr.cols));
    for (int y = bgr.rows - 1; y >= 0; --y) {
        const auto* in = bgr.ptr<cv::Vec3b>(y);
        for (int x = 0; x < bgr.cols; ++x)
            row[std::size_t(x)]
                = static_cast<unsigned char>((in[x][2] & 0xe0) | (in[x][1] & 0xe0) >> 3 | in[x][0] >> 6);
        for (std::size_t x = 0; x < row.size();) {
            const auto runAt = [&](std::size_t at) {
                std::size_t n = 1;
                while (at + n < row.size() && n < 255 && row[at + n] == row[at])
                    ++n;
                return n;
            };
            const std::size_t run = runAt(x);
            if (run >= 3 || row.size() - x < 3) {
                const std::size_t n = std::min<std::size_t>(run, row.size() - x);
                codes.insert(codes.end(), {static_cast<unsigned char>(n), row[x]});
                x += n;
                continue;
            }
            std::size_t n = 3; // a stretch, until a run of three or the row's end
            while (x + n < row.size() && n < 255 && runAt(x + n) < 3)
                ++n;
            codes.insert(codes.end(), {0, static_cast<unsigned char>(n)});
            codes.insert(codes.end(), row.begin() + std::ptrdiff_t(x), row.begin() + std::ptrdiff_t(x + n));
            if (n % 2 != 0)
                codes.push_back(0);
            x += n;
        }
        codes.insert(codes.end(), {0, 0});
    }
    codes.insert(codes.end(), {0, 1});
    std::vector<unsigned char> head;
    const auto put = [&head](std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            head.push_back(static_cast<unsigned char>(v >> (8 * i)));
    };
    const std::uint32_t offset = 14 + 40 + 256 * 4;
    head.insert(head.end(), {'B', 'M'});
    put(std::uint32_t(offset + codes.size()), 4);
    put(0, 4);
    put(offset, 4);
    put(40, 4);
    put(std::uint32_t(bgr.cols), 4);
    put(std::uint32_t(bgr.rows), 4);
    put(1, 2);
    put(8, 2);
    put(1, 4); // BI_RLE8
    put(std::uint32_t(codes.size()), 4);
    for (int i = 0; i < 4; ++i)
        put(0, 4);
    for (unsigned i = 0; i < 256; ++i)
        head.insert(head.end(),
                    {static_cast<unsigned char>((i & 3) * 255 / 3),
                     static_cast<unsigned char>(((i >> 2) & 7) * 255 / 7),
                     static_cast<unsigned char>((i >> 5) * 255 / 7), 0});
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        return false;
    const bool written = std::fwrite(head.data(), 1, head.size(), file) == head.size()
        && std::fwrite(codes.data(), 1, codes.size(), file) == codes.size();
    return std::fclose(file) == 0 && written;
}

// The --photo= words among argv[first, argc) as the file names' endings
// they keep: "-WIDTHxHEIGHT.".
std::vector<std::string> photoSizes(int argc, char** argv, int first)
{
    std::vector<std::string> sizes;
    for (int i = first; i < argc; ++i)
        if (const std::string word = argv[i]; word.rfind("--photo=", 0) == 0)
            sizes.push_back("-" + word.substr(8) + ".");
    return sizes;
}

// The photos whose paths hold one of `sizes` (every photo when there is
// none), drawn and written into `dir`.
std::vector<Photo> writePhotos(const std::string& dir, const std::vector<std::string>& sizes)
{
    // How each photo is stored: its extension, and the kind within it.
    enum class Kind { Jpeg, Png, Png16, PngInterlaced, Bmp, BmpRle8, Webp };
    struct Spec {
        const char* label;
        int width, height;
        Kind kind;
    };
    const Spec specs[] = {{"6000×4000 JPEG", 6000, 4000, Kind::Jpeg},
                          {"4000×3000 JPEG", 4000, 3000, Kind::Jpeg},
                          {"1920×1080 JPEG", 1920, 1080, Kind::Jpeg},
                          {"1600×1200 JPEG", 1600, 1200, Kind::Jpeg},
                          {"6000×4000 PNG", 6000, 4000, Kind::Png},
                          {"6000×4000 PNG, 16-bit", 6000, 4000, Kind::Png16},
                          {"6000×4000 PNG, interlaced", 6000, 4000, Kind::PngInterlaced},
                          {"6000×4000 BMP", 6000, 4000, Kind::Bmp},
                          {"6000×4000 BMP, RLE8", 6000, 4000, Kind::BmpRle8},
                          {"6000×4000 WebP", 6000, 4000, Kind::Webp}};
    std::vector<Photo> photos;
    for (const Spec& s : specs) {
        const char* ext = s.kind == Kind::Jpeg               ? "jpg"
            : s.kind == Kind::Bmp || s.kind == Kind::BmpRle8 ? "bmp"
            : s.kind == Kind::Webp                           ? "webp"
                                                             : "png";
        const char* variant = s.kind == Kind::Png16 ? "-16"
            : s.kind == Kind::PngInterlaced         ? "-interlaced"
            : s.kind == Kind::BmpRle8               ? "-rle8"
                                                    : "";
        const std::string path
            = dir + "/photo-" + std::to_string(s.width) + "x" + std::to_string(s.height) + variant + "." + ext;
        if (!sizes.empty() && std::none_of(sizes.begin(), sizes.end(), [&](const std::string& size) {
                return path.find(size) != std::string::npos;
            }))
            continue;
        const cv::Mat photo = drawPhoto(s.width, s.height);
        bool written = false;
        switch (s.kind) {
        case Kind::Jpeg:
            written = cv::imwrite(path, photo, {cv::IMWRITE_JPEG_QUALITY, 92});
            break;
        case Kind::Png:
            written = cv::imwrite(path, photo, {cv::IMWRITE_PNG_COMPRESSION, 3});
            break;
        case Kind::Png16: {
            cv::Mat deep;
            photo.convertTo(deep, CV_16U, 257);
            written = cv::imwrite(path, deep, {cv::IMWRITE_PNG_COMPRESSION, 3});
            break;
        }
        case Kind::PngInterlaced:
            written = writeInterlacedPng(path, photo);
            break;
        case Kind::Bmp:
            written = cv::imwrite(path, photo);
            break;
        case Kind::BmpRle8:
            written = writeRleBmp(path, photo);
            break;
        case Kind::Webp:
            written = cv::imwrite(path, photo, {cv::IMWRITE_WEBP_QUALITY, 90});
            break;
        }
        if (!written) {
            std::fprintf(stderr, "time_to_picture: cannot write %s\n", path.c_str());
            std::exit(1);
        }
        photos.push_back({s.label, path});
    }
    return photos;
}

struct Viewer {
    std::string name;
    std::vector<std::string> command; // the photo's path is appended
};

// The private X server, on a display number it picks itself.
struct Server {
    pid_t pid = -1;
    std::string display;

    Server(const std::string& geometry)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            close(fds[0]);
            setpgid(0, 0);
            const std::string fd = std::to_string(fds[1]);
            const std::string screen = geometry + "x24";
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp",
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        char buffer[32] = {};
        ssize_t n = 0;
        while (n < ssize_t(sizeof buffer) - 1) {
            const ssize_t got = read(fds[0], buffer + n, sizeof buffer - 1 - n);
            if (got <= 0 || std::memchr(buffer, '\n', n + got) != nullptr) {
                n += std::max<ssize_t>(got, 0);
                break;
            }
            n += got;
        }
        close(fds[0]);
        const int number = std::atoi(buffer);
        if (n > 0)
            display = ":" + std::to_string(number);
    }
    ~Server()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
};

// Reads rows of the root window through shared memory: one request per row,
// no copy through the socket.
class ScreenRows {
public:
    explicit ScreenRows(Display* display) : display_(display)
    {
        const int screen = DefaultScreen(display);
        width_ = DisplayWidth(display, screen);
        height_ = DisplayHeight(display, screen);
        image_ = XShmCreateImage(display, DefaultVisual(display, screen), DefaultDepth(display, screen), ZPixmap,
                                 nullptr, &shm_, width_, 1);
        shm_.shmid = shmget(IPC_PRIVATE, std::size_t(image_->bytes_per_line), IPC_CREAT | 0600);
        shm_.shmaddr = image_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
        shm_.readOnly = False;
        XShmAttach(display, &shm_);
        XSync(display, False);
        shmctl(shm_.shmid, IPC_RMID, nullptr); // gone once both sides detach
        for (int i = 0; i < rowCount; ++i)
            rows_.push_back((2 * i + 1) * height_ / (2 * rowCount));
    }
    ~ScreenRows()
    {
        XShmDetach(display_, &shm_);
        XSync(display_, False);
        XDestroyImage(image_);
        shmdt(shm_.shmaddr);
    }
    ScreenRows(const ScreenRows&) = delete;
    ScreenRows& operator=(const ScreenRows&) = delete;

    void sample(std::vector<char>& out)
    {
        const std::size_t stride = std::size_t(image_->bytes_per_line);
        out.resize(stride * rows_.size());
        for (std::size_t i = 0; i < rows_.size(); ++i) {
            XShmGetImage(display_, DefaultRootWindow(display_), image_, 0, rows_[i], AllPlanes);
            std::memcpy(out.data() + i * stride, image_->data, stride);
        }
    }

private:
    static const int rowCount = 36;
    Display* display_;
    int width_ = 0, height_ = 0;
    XShmSegmentInfo shm_ {};
    XImage* image_ = nullptr;
    std::vector<int> rows_;
};

struct Run {
    bool ok = false;
    double picture = 0; // ms from fork to the final picture
    double blank = 0;   // ms from the first change of the screen to it
    long peakKiB = 0;
};

const double settleMs = 1500;
const double timeoutMs = 30000;

void endGroup(pid_t pid, rusage& usage)
{
    kill(-pid, SIGTERM);
    for (int i = 0; i < 200; ++i) {
        if (wait4(pid, nullptr, WNOHANG, &usage) == pid) {
            kill(-pid, SIGKILL); // helpers it may have left behind
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(-pid, SIGKILL);
    wait4(pid, nullptr, 0, &usage);
}

Run measure(ScreenRows& screen, const std::vector<char>& empty, const Viewer& viewer, const std::string& path)
{
    std::vector<std::string> args = viewer.command;
    args.push_back(path);
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    Run run;
    const Clock::time_point start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    setpgid(pid, pid);
    std::vector<char> previous = empty, current;
    double firstChange = -1, lastChange = -1;
    bool exited = false;
    rusage usage {};
    for (;;) {
        screen.sample(current);
        const double now = msSince(start);
        if (current != previous) {
            if (firstChange < 0)
                firstChange = now;
            lastChange = now;
            previous.swap(current);
        }
        if (wait4(pid, nullptr, WNOHANG, &usage) == pid) {
            exited = true; // a viewer that ends by itself has failed
            break;
        }
        if (lastChange >= 0 && now - lastChange >= settleMs && previous != empty)
            break;
        if (now >= timeoutMs)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!exited)
        endGroup(pid, usage);
    else
        kill(-pid, SIGKILL); // helpers it may have left behind
    run.ok = !exited && lastChange >= 0 && msSince(start) - lastChange >= settleMs;
    run.picture = lastChange;
    run.blank = lastChange - firstChange;
    run.peakKiB = usage.ru_maxrss;
    // The next run starts from the empty screen.
    for (int i = 0; i < 2000 && current != empty; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        screen.sample(current);
    }
    return run;
}

double median(std::vector<double> v)
{
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fputs("usage: time_to_picture FALLOFF [ROUNDS] [WIDTHxHEIGHT] [VIEWER...]\n", stderr);
        return 2;
    }
    if (argc >= 3 && std::string(argv[1]) == "--photos") {
        if (!writePhotos(argv[2], photoSizes(argc, argv, 3)).empty())
            return 0;
        std::fputs("time_to_picture: no photo of that size\n", stderr);
        return 2;
    }
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 9;
    const std::string geometry = argc > 3 ? argv[3] : "1920x1080";

    char dirTemplate[] = "/tmp/time_to_picture-XXXXXX";
    const char* dirName = mkdtemp(dirTemplate);
    if (dirName == nullptr)
        return 1;
    const std::string dir = dirName;
    std::fprintf(stderr, "drawing the photos in %s\n", dir.c_str());
    const std::vector<Photo> photos = writePhotos(dir, photoSizes(argc, argv, 4));
    if (photos.empty()) {
        std::fputs("time_to_picture: no photo of that size\n", stderr);
        return 2;
    }

    const std::vector<Viewer> known = {{"falloff", {argv[1]}},
                                       {"feh", {"feh"}},
                                       {"nsxiv", {"nsxiv"}},
                                       {"eog", {"eog"}},
                                       {"ImageMagick display", {"display"}}};
    const bool chosen = std::any_of(argv + std::min(argc, 4), argv + argc,
                                    [](const char* word) { return std::string(word).rfind("--photo=", 0) != 0; });
    std::vector<Viewer> viewers = chosen ? std::vector<Viewer> {known[0]} : known;
    for (int i = 4; i < argc; ++i) {
        const std::string name = argv[i];
        if (name.rfind("--photo=", 0) == 0)
            continue;
        const auto found
            = std::find_if(known.begin() + 1, known.end(), [&](const Viewer& v) { return v.command[0] == name; });
        viewers.push_back(found != known.end() ? *found : Viewer {name, {name}});
    }

    int status = 0;
    {
        Server server(geometry);
        if (server.display.empty()) {
            std::fputs("time_to_picture: Xvfb did not start\n", stderr);
            return 1;
        }
        // A private home and runtime folder, and no session bus, so that no
        // viewer finds or starts a service that would outlive it.
        setenv("DISPLAY", server.display.c_str(), 1);
        setenv("HOME", dir.c_str(), 1);
        setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
        setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir + "/no-bus").c_str(), 1);
        setenv("NO_AT_BRIDGE", "1", 1);
        setenv("GDK_BACKEND", "x11", 1);
        unsetenv("WAYLAND_DISPLAY");
        Display* display = XOpenDisplay(nullptr);
        if (display == nullptr || !XShmQueryExtension(display)) {
            std::fputs("time_to_picture: no display with MIT-SHM\n", stderr);
            return 1;
        }
        {
            ScreenRows screen(display);
            std::vector<char> empty;
            screen.sample(empty);

            // runs[viewer][photo]
            std::vector<std::vector<std::vector<Run>>> runs(viewers.size(),
                                                            std::vector<std::vector<Run>>(photos.size()));
            for (int round = 0; round < rounds; ++round) {
                for (std::size_t p = 0; p < photos.size(); ++p) {
                    for (std::size_t k = 0; k < viewers.size(); ++k) {
                        const std::size_t v = (k + std::size_t(round)) % viewers.size();
                        const Run run = measure(screen, empty, viewers[v], photos[p].path);
                        runs[v][p].push_back(run);
                        std::fprintf(stderr, "round %d, %s, %s: %.0f ms (blank %.0f ms), %ld KiB%s\n", round + 1,
                                     photos[p].label.c_str(), viewers[v].name.c_str(), run.picture, run.blank,
                                     run.peakKiB, run.ok ? "" : " FAILED");
                    }
                }
            }

            // Medians over the successful runs.
            auto med = [&](std::size_t v, std::size_t p, auto field) {
                std::vector<double> values;
                for (const Run& r : runs[v][p])
                    if (r.ok)
                        values.push_back(field(r));
                if (values.size() != runs[v][p].size())
                    status = 1;
                return median(values);
            };
            auto picture = [](const Run& r) { return r.picture; };
            auto blank = [](const Run& r) { return r.blank; };
            auto peak = [](const Run& r) { return r.peakKiB / 1024.0; };

            std::printf("Time to the final picture, median of %d rounds (ratio to falloff); peak RSS, median\n\n",
                        rounds);
            std::printf("| program |");
            for (const Photo& photo : photos)
                std::printf(" %s |", photo.label.c_str());
            std::printf(" peak RSS, %s |\n| --- |", photos[0].label.c_str());
            for (std::size_t p = 0; p <= photos.size(); ++p)
                std::printf(" --- |");
            std::printf("\n");
            for (std::size_t v = 0; v < viewers.size(); ++v) {
                std::printf("| %s |", viewers[v].name.c_str());
                for (std::size_t p = 0; p < photos.size(); ++p) {
                    const double ms = med(v, p, picture);
                    if (v == 0)
                        std::printf(" %.0f ms |", ms);
                    else
                        std::printf(" %.0f ms (%.2f) |", ms, ms / med(0, p, picture));
                }
                std::printf(" %.0f MiB |\n", med(v, 0, peak));
            }
            // A table of one figure's medians: a row a viewer, a column a photo.
            const auto table = [&](const char* title, auto field, const char* unit) {
                std::printf("\n%s, median\n\n| program |", title);
                for (const Photo& photo : photos)
                    std::printf(" %s |", photo.label.c_str());
                std::printf("\n| --- |");
                for (std::size_t p = 0; p < photos.size(); ++p)
                    std::printf(" --- |");
                std::printf("\n");
                for (std::size_t v = 0; v < viewers.size(); ++v) {
                    std::printf("| %s |", viewers[v].name.c_str());
                    for (std::size_t p = 0; p < photos.size(); ++p)
                        std::printf(" %.0f %s |", med(v, p, field), unit);
                    std::printf("\n");
                }
            };
            table("Blank: from the first change of the screen to the final picture", blank, "ms");
            table("Peak RSS", peak, "MiB");
        }
        XCloseDisplay(display);
    }
    std::error_code error;
    std::filesystem::remove_all(dir, error);
    return status;
}
