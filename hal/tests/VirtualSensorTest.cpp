// The virtual sensor: stored bitmaps and their checks, windows, the test
// patterns, acquisitions ended by the fine timer, refusals, abort, and its
// place under SENSOR_0 of the board contexts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HalIMXContext.hpp"
#include "HalTestTree.hpp"
#include "HalVirtualSensor.hpp"
#include "SimDrivers.hpp"

namespace virtual_sensor_test {

using namespace HalNs;

namespace {

using PixelOf = std::function<uint8_t(uint32_t x, uint32_t y)>;

// The vector must already reach at + count, because nothing here grows it. The lowest byte goes
// first: the value 1078 (0x436) written with count 4 becomes 0x36, 0x04, 0, 0.
void putLe(std::vector<uint8_t>& bytes, size_t at, uint32_t value, int count) {
    for (int i = 0; i < count; ++i) {
        bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

// A Windows bitmap, bottom row first, rows padded to 4 bytes; 8-bit files
// carry a grey palette. A negative height is written as it is.
std::vector<uint8_t> bitmap(uint32_t width, int32_t height, const PixelOf& pixel, uint16_t bits = 8) {
    // Only the row count uses the magnitude. A height of -480 still gets 480 rows of pixel data,
    // and the sign survives in the header field alone.
    const uint32_t rows = static_cast<uint32_t>(height < 0 ? -height : height);
    // Rounds the row up to a multiple of 4 bytes: 3 pixels of 8 bits give (3 + 3) / 4 * 4 = 4,
    // while 752 pixels of 24 bits give 2256, which needs no padding.
    const uint32_t stride = (width * bits / 8 + 3) / 4 * 4;
    // The file header takes 14 bytes and the info header 40. A palette of 256 entries of 4 bytes
    // follows in 8-bit files, so their pixels begin at 1078.
    const uint32_t offset = 54 + (bits == 8 ? 1024 : 0);
    // The vector starts zeroed, so header fields not written below, such as the compression at
    // byte 30, read as 0, and so do the row padding and the fourth byte of each palette entry.
    std::vector<uint8_t> bytes(offset + size_t{stride} * rows);
    bytes[0] = 'B';
    bytes[1] = 'M';
    putLe(bytes, 2, static_cast<uint32_t>(bytes.size()), 4);
    putLe(bytes, 10, offset, 4);
    putLe(bytes, 14, 40, 4);
    putLe(bytes, 18, width, 4);
    putLe(bytes, 22, static_cast<uint32_t>(height), 4);
    putLe(bytes, 26, 1, 2);
    putLe(bytes, 28, bits, 2);
    if (bits == 8) {
        for (uint32_t i = 0; i < 256; ++i) {
            bytes[54 + 4 * i] = bytes[55 + 4 * i] = bytes[56 + 4 * i] = static_cast<uint8_t>(i);
        }
    }
    for (uint32_t row = 0; row < rows; ++row) {
        // Turns the file's row order into image order: with 480 rows, file row 0 takes its pixels
        // from y = 479.
        const uint32_t y = rows - 1 - row;
        for (uint32_t x = 0; x < width; ++x) {
            for (uint32_t b = 0; b < bits / 8u; ++b) {
                // Each byte of a pixel gets the same value, so a 24-bit file comes out grey as
                // well.
                bytes[offset + size_t{row} * stride + x * (bits / 8u) + b] = pixel(x, y);
            }
        }
    }
    return bytes;
}

PixelOf flat(uint8_t value) {
    return [value](uint32_t, uint32_t) { return value; };
}

// A window shifted by one column changes a value by 1 and one shifted by one row by 3 (modulo
// 251), so a wrong offset shows up in a single pixel. For example, (100, 50) gives 250.
uint8_t gradient(uint32_t x, uint32_t y) { return static_cast<uint8_t>((x + 3 * y) % 251); }

// A folder of the test's own, removed at the end.
class ImageFolder : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep parallel runs apart. The closing slash is needed
        // because file names are appended directly.
        folder = ::testing::TempDir() + "vsimages_" + std::to_string(::getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name() + "/";
        // Deleting first clears what an earlier run with the same process id may have left, since
        // a stray bitmap would change the image counts.
        ASSERT_TRUE(HalTest::Run("rm -rf '" + folder + "' && mkdir -p '" + folder + "'"));
    }
    void TearDown() override { HalTest::Run("rm -rf '" + folder + "'"); }

    // The assertion needs a void function and leaves only this helper when it fails; the calling
    // test carries on.
    void write(const std::string& name, const std::vector<uint8_t>& bytes) {
        std::ofstream file(folder + name, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        ASSERT_TRUE(file.good()) << name;
    }
    // Loads the folder as it is at this moment, so tests write their files before calling it.
    ImagesProvider provider() {
        ImagesProvider loaded;
        loaded.folder = folder;
        loaded.LoadImages();
        return loaded;
    }

    std::string folder;
};

using VirtualImages = ImageFolder;

TEST_F(VirtualImages, EmptyFolderPlaysTheFivePatternsInOrder) {
    ImagesProvider patterns = provider();
    ASSERT_TRUE(patterns.images.empty());
    const uint32_t width = 4;
    const uint32_t height = 600;
    std::vector<uint8_t> frame(width * height);
    // Samples the last column only; together with uniform() this settles the whole row.
    auto row = [&](uint32_t y) { return frame[y * width + width - 1]; };
    auto uniform = [&] {
        for (uint32_t y = 0; y < height; ++y) {
            // Compares the row with itself shifted by one byte. Equality over width - 1 bytes
            // means each pixel equals its right neighbour, so the row has one value.
            if (std::memcmp(&frame[y * width], &frame[y * width + 1], width - 1) != 0) {
                return false;
            }
        }
        return true;
    };

    // Each call without a fitting image draws the current pattern and moves on to the next, so the
    // order of the calls in this test matters.
    patterns.RetrieveImage(frame.data(), 0, 0, width, height);
    EXPECT_EQ(std::count(frame.begin(), frame.end(), 0), static_cast<long>(frame.size())) << "black";
    patterns.RetrieveImage(frame.data(), 0, 0, width, height);
    EXPECT_EQ(std::count(frame.begin(), frame.end(), 255), static_cast<long>(frame.size())) << "white";
    patterns.RetrieveImage(frame.data(), 0, 0, width, height);
    EXPECT_TRUE(uniform());
    // The 600 rows split into ten bands of 60, black first and then alternating. Row 599 falls in
    // band 9, an odd one, and is white.
    EXPECT_EQ(row(0), 0);
    EXPECT_EQ(row(59), 0) << "bands of 60 rows";
    EXPECT_EQ(row(60), 255);
    EXPECT_EQ(row(119), 255);
    EXPECT_EQ(row(120), 0);
    EXPECT_EQ(row(599), 255);
    patterns.RetrieveImage(frame.data(), 0, 0, width, height);
    EXPECT_TRUE(uniform());
    // The fourth pattern is a sawtooth that restarts after 256 rows: row 300 gives 300 - 256 = 44.
    EXPECT_EQ(row(255), 255);
    EXPECT_EQ(row(256), 0);
    EXPECT_EQ(row(300), 44);
    patterns.RetrieveImage(frame.data(), 0, 0, width, height);
    EXPECT_TRUE(uniform());
    // The fifth pattern rises to 255 and falls again with a period of 510 rows: row 256 gives 510
    // - 256 = 254, and row 511 is back at 1.
    const std::pair<uint32_t, uint8_t> ramp[] = {{0, 0}, {1, 1}, {254, 254}, {255, 255}, {256, 254},
                                                 {509, 1}, {510, 0}, {511, 1}};
    for (const auto& [y, value] : ramp) {
        EXPECT_EQ(row(y), value) << "triangle row " << y;
    }
    patterns.RetrieveImage(frame.data(), 0, 0, width, height);
    EXPECT_EQ(std::count(frame.begin(), frame.end(), 0), static_cast<long>(frame.size())) << "black again";

    // Fewer than ten rows: the banded pattern is all black.
    ImagesProvider few;
    // Selects the banded pattern directly; counting starts at 0 with black.
    few.pattern = 2;
    // The filler 7 is neither black nor white, so a pixel left unwritten would lower the count of
    // zeros.
    std::vector<uint8_t> short_(9 * 3, 7);
    few.RetrieveImage(short_.data(), 0, 0, 3, 9);
    EXPECT_EQ(std::count(short_.begin(), short_.end(), 0), 27);
}

TEST_F(VirtualImages, TwoFramesAlternateAndOddFilesAreIgnored) {
    // Each file gets its own grey value, so a retrieved frame tells which file it came from.
    write("a.bmp", bitmap(752, 480, flat(10)));
    write("b.bmp", bitmap(752, 480, flat(20)));
    // Files that are not 8-bit bitmaps, or whose header does not agree with the file.
    write("colour.bmp", bitmap(752, 480, flat(30), 24));
    std::vector<uint8_t> truncated = bitmap(752, 480, flat(40));
    truncated.resize(truncated.size() - 100);
    // The size field is made to match the shortened file, so the refusal has to come from the
    // missing pixel data and not from a wrong file size.
    putLe(truncated, 2, static_cast<uint32_t>(truncated.size()), 4);
    write("truncated.bmp", truncated);
    write("topdown.bmp", bitmap(752, -480, flat(50)));
    std::vector<uint8_t> planes = bitmap(8, 8, flat(60));
    // Byte 26 holds the plane count, which bitmap() sets to 1; the rest of this file stays
    // consistent.
    putLe(planes, 26, 2, 2);
    write("planes.bmp", planes);
    std::vector<uint8_t> compressed = bitmap(752, 480, flat(70));
    putLe(compressed, 30, 1, 4);   // run-length coded
    write("compressed.bmp", compressed);
    std::vector<uint8_t> pastTheEnd = bitmap(752, 480, flat(80));
    // Moves the pixel start to 10 bytes before the end of the file, far too few for the 360960
    // pixels the header promises.
    putLe(pastTheEnd, 10, static_cast<uint32_t>(pastTheEnd.size() - 10), 4);
    write("offset.bmp", pastTheEnd);
    std::vector<uint8_t> huge = bitmap(4, 4, flat(90));
    // The product of the two sizes is 2 to the power of 60, which wraps to 0 in 32 bits. A check
    // done in 32 bits would therefore take this tiny file for complete.
    putLe(huge, 18, 0x40000000, 4);
    putLe(huge, 22, 0x40000000, 4);
    write("huge.bmp", huge);
    write("short.bmp", {'B', 'M', 1});
    write("notes.txt", std::vector<uint8_t>(2000, 'x'));
    write("empty.bmp", {});
    // A directory whose name ends like a bitmap's must be passed over too.
    ASSERT_EQ(::mkdir((folder + "folder.bmp").c_str(), 0755), 0);

    ImagesProvider images = provider();
    ASSERT_EQ(images.images.size(), 2u);
    std::vector<uint8_t> frame(752 * 480);
    std::vector<uint8_t> seen;
    // Four calls go round the two images twice, which shows both the alternation and the return to
    // the first.
    for (int i = 0; i < 4; ++i) {
        images.RetrieveImage(frame.data(), 0, 0, 752, 480);
        ASSERT_EQ(std::count(frame.begin(), frame.end(), frame[0]), static_cast<long>(frame.size()));
        seen.push_back(frame[0]);
    }
    EXPECT_NE(seen[0], seen[1]);
    EXPECT_EQ(seen[0], seen[2]);
    EXPECT_EQ(seen[1], seen[3]);
    // Either file may come first; the test fixes only the alternation.
    EXPECT_TRUE((seen[0] == 10 && seen[1] == 20) || (seen[0] == 20 && seen[1] == 10));
    EXPECT_EQ(images.pattern, 0) << "no pattern was needed";
}

TEST_F(VirtualImages, WindowsOfLargerImagesAndImagesThatDoNotFit) {
    write("large.bmp", bitmap(1280, 960, gradient));
    write("narrow.bmp", bitmap(800, 500, gradient));
    write("exact.bmp", bitmap(300, 200, flat(99)));   // an exact size wins whatever the offsets
    ImagesProvider images = provider();
    ASSERT_EQ(images.images.size(), 3u);
    for (const ImagesProvider::Image& image : images.images) {
        // Looks the image up by its width, so the test does not depend on the loading order.
        if (image.width == 1280) {
            EXPECT_EQ(image.pixels[1279 + 959 * 1280], gradient(1279, 959)) << "top row first";
            EXPECT_EQ(image.pixels[0], gradient(0, 0));
        }
    }

    // The 800 x 500 image cannot give the window (850 columns needed): only
    // the large one does, every time.
    std::vector<uint8_t> frame(752 * 480);
    for (int i = 0; i < 3; ++i) {
        // The window covers columns 100 to 851 and rows 50 to 529, which lie inside 1280 x 960 but
        // outside 800 x 500 in both directions.
        images.RetrieveImage(frame.data(), 100, 50, 752, 480);
        for (uint32_t y : {0u, 1u, 479u}) {
            for (uint32_t x : {0u, 1u, 751u}) {
                ASSERT_EQ(frame[y * 752 + x], gradient(100 + x, 50 + y)) << x << "," << y;
            }
        }
    }
    std::vector<uint8_t> exact(300 * 200);
    // The large image could serve this window as well, since 500 + 300 and 400 + 200 lie within
    // it. Finding only 99 proves that the exact size is preferred.
    images.RetrieveImage(exact.data(), 500, 400, 300, 200);
    EXPECT_EQ(std::count(exact.begin(), exact.end(), 99), 300 * 200);

    // Nothing fits: a pattern, which advances.
    std::vector<uint8_t> wide(1281 * 2);
    // One column wider than the widest image loaded.
    images.RetrieveImage(wide.data(), 0, 0, 1281, 2);
    EXPECT_EQ(images.pattern, 1);
}

// Acquisitions end on the fine-timer thread; the test waits for them.
struct Ends {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<AcquisitionEventEnum> events;
    std::vector<IAcquisitionImage*> images;
    // Read on the timer thread without the lock, so it has to be set before an acquisition starts.
    std::function<void()> onEnd;

    static void callback(AcquisitionEventEnum event, IAcquisitionImage* image, void* userData) {
        auto* ends = static_cast<Ends*>(userData);
        // The hook runs before the event is recorded and outside the lock. By the time waitFor()
        // sees the event, a restart made in the hook has already happened.
        if (ends->onEnd) {
            ends->onEnd();
        }
        std::lock_guard<std::mutex> guard(ends->lock);
        ends->events.push_back(event);
        ends->images.push_back(image);
        ends->changed.notify_all();
    }
    // Returns false after 10 seconds, so a lost callback fails the test instead of hanging it.
    // Events recorded before the call count as well.
    bool waitFor(size_t count) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(10), [&] { return events.size() >= count; });
    }
};

// Standard output into a file the test can watch while the program writes.
class OutputWatch {
public:
    OutputWatch() : path_(::testing::TempDir() + "vsout_" + std::to_string(::getpid())) {
        // Text still buffered belongs to the old output and must leave before descriptor 1 is
        // replaced.
        std::fflush(stdout);
        saved_ = ::dup(1);
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, 1);
        ::close(fd);
    }
    ~OutputWatch() {
        // Flushes while descriptor 1 still points to the file, so that captured text does not
        // spill into the restored output.
        std::fflush(stdout);
        ::dup2(saved_, 1);
        ::close(saved_);
        ::unlink(path_.c_str());
    }
    // The awaited text may come from another thread that gives no signal, so the file is read
    // again every 10 ms for up to 10 seconds.
    bool waitFor(const std::string& text) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end) {
            if (Text().find(text) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    std::string Text() const { return HalTest::ReadText(path_); }

private:
    std::string path_;
    int saved_ = -1;
};

class VirtualSensorTest : public ImageFolder {
protected:
    // Bitmaps must be in the folder before this call. The checks are EXPECT because an ASSERT
    // cannot be used in a function that returns a value.
    std::unique_ptr<VirtualSensor> built(Sensor::HardwareInfo* info = new Sensor::HardwareInfo) {
        auto sensor = std::make_unique<VirtualSensor>(info, folder.c_str());
        EXPECT_TRUE(sensor->Build());
        EXPECT_TRUE(sensor->SetAcquisitionCallback(&Ends::callback, &ends));
        return sensor;
    }
    Ends ends;
};

TEST_F(VirtualSensorTest, AcquisitionsEndFromTheTimerWithTheNextFrame) {
    write("a.bmp", bitmap(752, 480, flat(10)));
    std::unique_ptr<VirtualSensor> sensor = built();
    EXPECT_EQ(sensor->GetConfiguration().Width, 752u);
    EXPECT_EQ(sensor->GetConfiguration().ExposureTime, 2147483647u);
    std::unique_ptr<MemoryAllocator> allocator(sensor->CreateImageMemoryAllocator());
    EXPECT_EQ(allocator->Allocate(0), nullptr);
    MemoryBuffer* buffer = allocator->Allocate(sensor->GetNeededAcqImageBufferSize(752, 480));
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->fd, -1);

    // The callback starts the next acquisition itself, once.
    int restarts = 0;
    // Runs on the timer thread. The first end finds restarts at 0 and starts again, the second
    // finds 1 and does not, so exactly two ends follow. The restart succeeds only because the
    // sensor is no longer busy when it calls back.
    ends.onEnd = [&] {
        if (restarts++ == 0) {
            EXPECT_TRUE(sensor->StartAcquisition(buffer));
        }
    };
    ImageDimensions dimensions;
    ASSERT_TRUE(sensor->StartAcquisition(buffer, dimensions));
    EXPECT_EQ(dimensions.Width, 752u);
    EXPECT_EQ(dimensions.TotalSize, 752u * 480u);
    EXPECT_TRUE(sensor->IsAcquisitionInProgress());
    ASSERT_TRUE(ends.waitFor(2));
    EXPECT_EQ(ends.events[0], Acquired);
    EXPECT_EQ(ends.images[1], dynamic_cast<IAcquisitionImage*>(buffer));
    EXPECT_FALSE(sensor->IsAcquisitionInProgress());
    auto* image = dynamic_cast<AcquisitionImage*>(buffer);
    EXPECT_TRUE(image->IsCacheRefreshPending());
    // The last pixel shows that the frame was filled to its end.
    EXPECT_EQ(image->data[752 * 480 - 1], 10);
    allocator->Free(buffer);
}

TEST_F(VirtualSensorTest, RefusedSizesBuffersAndSecondStarts) {
    std::unique_ptr<VirtualSensor> sensor = built();
    Sensor::Configuration window = sensor->GetConfiguration();
    window.OffsetX = 1;   // 1 + 752 columns do not fit the frame
    // Capturing begins before the first refusal, since the messages are checked together further
    // down.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(sensor->Configure(&window));
    EXPECT_FALSE(sensor->applyConfiguration(&window, true));
    window.OffsetX = 100;
    window.OffsetY = 50;
    window.Width = 600;
    window.Height = 400;
    EXPECT_TRUE(sensor->Configure(&window));

    VSImageMemoryAllocator allocator;
    // One byte short of the 240000 that the window needs.
    std::unique_ptr<MemoryBuffer> small(allocator.Allocate(600 * 400 - 1));
    EXPECT_FALSE(sensor->StartAcquisition(small.get()));
    uint8_t memory[16];
    // An image that did not come from the virtual sensor's own allocator.
    AcquisitionImage foreign(memory, sizeof memory, -1);
    EXPECT_FALSE(sensor->StartAcquisition(&foreign));
    EXPECT_FALSE(sensor->StartAcquisition(nullptr));
    std::unique_ptr<MemoryBuffer> buffer(allocator.Allocate(600 * 400));
    ASSERT_TRUE(sensor->StartAcquisition(buffer.get()));
    // Has to follow the first start directly: once the timer has ended that acquisition, the
    // buffer would be accepted again.
    EXPECT_FALSE(sensor->StartAcquisition(buffer.get()));
    VirtualSensor unbuilt(new Sensor::HardwareInfo, nullptr);
    EXPECT_FALSE(unbuilt.StartAcquisition(buffer.get()));
    EXPECT_TRUE(sensor->Build()) << "a second build";
    const std::string log = testing::internal::GetCapturedStdout();
    for (const char* text : {"[VirtualSensor:27] <applyConfiguration> Configuration wrong!",
                             "[VirtualSensor:27] <prepareImageForAcquisition> Image dimension is not compliant!",
                             "[VirtualSensor:27] <StartAcquisition> prepareImageForAcquisition() error!",
                             "[VirtualSensor:27] <StartAcquisition> Memory buffer format mismatch!",
                             "[VirtualSensor:27] <StartAcquisition> Acquisition in progress!",
                             "[VirtualSensor:27] <StartAcquisition> Device not built!",
                             "[VirtualSensor:27] <Build> Device just built."}) {
        EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;
    }
    ASSERT_TRUE(ends.waitFor(1));
    EXPECT_EQ(ends.images[0], dynamic_cast<IAcquisitionImage*>(buffer.get()));
    ImageDimensions dimensions;
    // The image reports the configured window, not the full 752 x 480 frame.
    ASSERT_TRUE(dynamic_cast<AcquisitionImage*>(buffer.get())->GetImageDimensions(dimensions));
    EXPECT_EQ(dimensions.Width, 600u);
    EXPECT_EQ(dimensions.Height, 400u);
}

TEST_F(VirtualSensorTest, WiderHeadGivesTheWindowOfALargeImage) {
    write("large.bmp", bitmap(1280, 960, gradient));
    auto* info = new Sensor::HardwareInfo;
    // The limits are widened before the sensor is built. With them the default 752 x 480 window
    // can move to (100, 50), although the default head refuses even an offset of 1.
    info->AllowedWidth = {1, 1280, 1};
    info->AllowedHeight = {1, 960, 1};
    info->AllowedX = {0, 1279, 1};
    info->AllowedY = {0, 959, 1};
    std::unique_ptr<VirtualSensor> sensor = built(info);
    Sensor::Configuration window = sensor->GetConfiguration();
    window.OffsetX = 100;
    window.OffsetY = 50;
    ASSERT_TRUE(sensor->Configure(&window));
    VSImageMemoryAllocator allocator;
    std::unique_ptr<MemoryBuffer> buffer(allocator.Allocate(752 * 480));
    ASSERT_TRUE(sensor->StartAcquisition(buffer.get()));
    ASSERT_TRUE(ends.waitFor(1));
    EXPECT_EQ(buffer->data[0], gradient(100, 50));
    // The window's last pixel is image pixel (851, 529): 851 + 3 * 529 = 2438, which leaves 179
    // modulo 251.
    EXPECT_EQ(buffer->data[479 * 752 + 751], gradient(851, 529));
}

TEST_F(VirtualSensorTest, AbortBeforeTheTimerReleasesAtOnceAndTheExpiryOnlyLogs) {
    std::unique_ptr<VirtualSensor> sensor = built();
    VSImageMemoryAllocator allocator;
    MemoryBuffer* buffer = allocator.Allocate(752 * 480);
    // The test has to read the output while the timer is still to fire; the capture of the test
    // library hands its text over only when it is stopped.
    OutputWatch output;
    ASSERT_TRUE(sensor->StartAcquisition(buffer));
    sensor->AbortAcquisition();
    EXPECT_FALSE(sensor->IsAcquisitionInProgress());
    EXPECT_TRUE(dynamic_cast<AcquisitionImage*>(buffer)->IsCacheRefreshPending());
    allocator.Free(buffer);   // the client has it back and may drop it
    // Waiting for the expiry's message proves that the timer has run. Without it, the empty event
    // list below could merely mean that the check came too early.
    ASSERT_TRUE(output.waitFor("[BaseSensor:27] <endAcquisitionEvent> Failure [currentAcqImageBuffer_ == NULL]"))
        << output.Text();
    std::lock_guard<std::mutex> guard(ends.lock);
    EXPECT_TRUE(ends.events.empty()) << "no callback for an aborted acquisition";
}

TEST_F(VirtualSensorTest, FolderTexts) {
    {
        VirtualSensor noFolder(new Sensor::HardwareInfo, nullptr);
        ASSERT_TRUE(noFolder.Build());
        EXPECT_TRUE(noFolder.Provider()->folder.empty());
        EXPECT_TRUE(noFolder.Provider()->images.empty());
    }
    write("a.bmp", bitmap(16, 16, flat(1)));
    // The folder is passed without its closing slash, which the sensor has to add.
    VirtualSensor verbatim(new Sensor::HardwareInfo, folder.substr(0, folder.size() - 1).c_str());
    ASSERT_TRUE(verbatim.Build());
    EXPECT_EQ(verbatim.Provider()->folder, folder) << "a slash is appended";
    EXPECT_EQ(verbatim.Provider()->images.size(), 1u);

    // The empty text is "./Images/" of the working directory.
    char* saved = ::getcwd(nullptr, 0);
    ASSERT_TRUE(HalTest::Run("mkdir -p '" + folder + "Images' && cp '" + folder + "a.bmp' '" + folder + "Images/'"));
    ASSERT_EQ(::chdir(folder.c_str()), 0);
    VirtualSensor images(new Sensor::HardwareInfo, "");
    // The result is kept and checked only after the working directory is restored. An assertion
    // here would leave the process inside a folder that TearDown() removes. The build must also
    // come before the change back, because the path is relative.
    const bool ok = images.Build();
    EXPECT_EQ(::chdir(saved), 0);
    std::free(saved);
    ASSERT_TRUE(ok);
    EXPECT_EQ(images.Provider()->folder, "./Images/");
    EXPECT_EQ(images.Provider()->images.size(), 1u);
}

// The board contexts give SENSOR_0 to the virtual sensor when the camera
// head's sensor cannot serve; the reason stays as a warning. (The R610Q's
// thermal sensors are not in this tree: they fail on their own.)
class VirtualSensorOnTheBoard : public HalTest::SimulatedTree {};

TEST_F(VirtualSensorOnTheBoard, BothBoardsRegisterItUnderSensor0) {
    // A camera without its capture node.
    ZulSim::UnregisterDriver("/dev/video0");
    PlatformData_IMX data;
    data.NoCrashHandler = true;
    for (bool r510q : {true, false}) {
        // Declared inside the loop, so the first board's context is destroyed before the second is
        // built.
        std::unique_ptr<IMX::IMXContext> context;
        if (r510q) {
            context = std::make_unique<IMX::R510QContext>(DeviceGel{17, 3}, data);
        } else {
            context = std::make_unique<IMX::R610QContext>(DeviceGel{18, 1}, data);
        }
        testing::internal::CaptureStdout();
        ASSERT_TRUE(context->Build());
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_NE(log.find("Video device '/dev/video0' does not exist"), std::string::npos) << log;
        ISensor* sensor = context->GetSensor(SENSOR_0);
        ASSERT_NE(sensor, nullptr) << r510q;
        EXPECT_NE(dynamic_cast<VirtualSensor*>(sensor), nullptr);
        EXPECT_EQ(sensor->GetHardwareInfo()->AllowedWidth.max, 752);
        EXPECT_EQ(context->GetSensors().size(), 1u);
        std::vector<IContext::Error> errors;
        context->GetErrors(errors);
        // Other functions may report errors, as the R610Q's thermal sensors do; only SENSOR_0 must
        // be free of them.
        for (const IContext::Error& error : errors) {
            EXPECT_NE(error.Function, SENSOR_0) << error.Text;
        }
        // Stops the test here if the list is empty, because the next lines index its first entry.
        ASSERT_EQ(context->GetWarnings().size(), 1u);
        EXPECT_EQ(context->GetWarnings()[0].Function, SENSOR_0);
        EXPECT_EQ(context->GetWarnings()[0].Text,
                  "Extracting hardware info failed! The virtual sensor took its place.");
    }
}

}  // namespace

}  // namespace virtual_sensor_test
