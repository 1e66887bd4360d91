// Decoder processes: a frame whose decoder dies or hangs fails alone, the pool refills, and the
// samples that come back through shared memory are the in-process decoder's.
#include "DecoderFuzzInput.h"
#include "toolkit/dicom/DicomFile.h"
#include "toolkit/dicom/FrameDecoder.h"
#include "toolkit/dicom/PixelData.h"
#include "toolkit/dicom/isolation/DecoderProcesses.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstring>
#include <future>
#include <thread>

using namespace tavorin::toolkit;
using namespace std::chrono_literals;

extern char **environ;

namespace {

const QString pydicomFiles = QStringLiteral("/usr/lib/python3/dist-packages/pydicom/data/test_files/");

std::shared_ptr<const PixelData> pixelsOf(const QString &name) {
    QFile file(pydicomFiles + name);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("missing test file " + name.toStdString());
    return PixelData::from(std::make_shared<const DicomFile>(DicomFile::parse(file.readAll())));
}

bool sameSamples(const PixelBuffer &a, const PixelBuffer &b) {
    return a.type() == b.type() && a.rows() == b.rows() && a.columns() == b.columns() &&
           a.samplesPerPixel() == b.samplesPerPixel() &&
           std::memcmp(a.view().data, b.view().data, size_t(a.byteCount())) == 0;
}

class DecoderProcessesTest : public ::testing::Test {
protected:
    DecoderProcesses &pool = DecoderProcesses::shared();

    void SetUp() override {
        pool.setIsolated(true);
        // Requests without a code stream hold their process, as a decoder stuck inside a frame.
        pool.setProgram({}, {QStringLiteral("--pause-on-empty-frame")});
        pool.setSize(2);
    }
    void TearDown() override {
        pool.setProgram({});
        pool.setFrameDeadline({});
    }

    // Kills every process of the pool while idle and waits until each is gone.
    void killAll() {
        for (const pid_t pid : pool.processes()) {
            ::kill(pid, SIGKILL);
            // A zombie until the pool reaps it. Its socket is closed once the leader shows as Z
            // and no other thread of it is still on its way out (they hold its files until then).
            for (int i = 0; i < 1000; ++i) {
                QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
                if (!stat.open(QIODevice::ReadOnly))
                    break;
                const bool zombie = stat.readAll().contains(") Z ");
                const int threads = int(QDir(QStringLiteral("/proc/%1/task").arg(pid)).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
                if (zombie && threads <= 1)
                    break;
                std::this_thread::sleep_for(5ms);
            }
        }
    }

    // A frame that never finishes by itself: its error once the process holding it goes.
    std::future<std::string> startStuckFrame() {
        return std::async(std::launch::async, [this] {
            PixelModule m{.rows = 8, .columns = 8, .samplesPerPixel = 1, .bitsAllocated = 8, .bitsStored = 8, .highBit = 7};
            try {
                (void)pool.decode(isolation::IsolatedCodec::Jpeg2000, {}, m);
                return std::string("decoded");
            } catch (const DecodeError &e) {
                return std::string(e.what());
            }
        });
    }

    // Starts a frame that never finishes by itself and gives the process working on it.
    std::future<std::string> stuckFrame(pid_t &busy) {
        auto result = startStuckFrame();
        busy = 0;
        for (int i = 0; i < 1000 && busy == 0; ++i) {
            const std::vector<pid_t> ids = pool.processes(true);
            if (!ids.empty())
                busy = ids.front();
            else
                std::this_thread::sleep_for(10ms);
        }
        return result;
    }
};

TEST_F(DecoderProcessesTest, isolated_frames_equal_the_in_process_decoders_samples) {
    for (const QString name : {"MR_small_jp2klossless.dcm", "GDCMJ2K_TextGBR.dcm", "693_J2KI.dcm"}) {
        SCOPED_TRACE(name.toStdString());
        const auto pixels = pixelsOf(name);
        pool.setIsolated(false);
        const DecodedFrame inProcess = decodeFrame(*pixels, 0);
        pool.setIsolated(true);
        const DecodedFrame isolated = decodeFrame(*pixels, 0);
        EXPECT_TRUE(sameSamples(inProcess.pixels, isolated.pixels));
        EXPECT_EQ(inProcess.photometric, isolated.photometric);
    }
    // Lossless JPEG 2000 of a native file gives that file's values.
    EXPECT_TRUE(sameSamples(decodeFrame(*pixelsOf("MR_small.dcm"), 0).pixels,
                            decodeFrame(*pixelsOf("MR_small_jp2klossless.dcm"), 0).pixels));
    EXPECT_EQ(pool.running(), pool.size());
}

TEST_F(DecoderProcessesTest, one_process_serves_frames_of_changing_sizes_and_failed_frames_between_them) {
    pool.setSize(1);
    pool.setIsolated(false);
    std::vector<std::pair<std::shared_ptr<const PixelData>, DecodedFrame>> expected;
    for (const QString name : {"MR_small_jp2klossless.dcm", "GDCMJ2K_TextGBR.dcm", "693_J2KI.dcm"}) {
        auto pixels = pixelsOf(name);
        DecodedFrame frame = decodeFrame(*pixels, 0);
        expected.emplace_back(std::move(pixels), std::move(frame));
    }
    pool.setIsolated(true);
    const PixelModule damaged{.rows = 64, .columns = 64, .samplesPerPixel = 1, .bitsAllocated = 8, .bitsStored = 8, .highBit = 7};
    const std::uint8_t garbage[] = {0xFF, 0x4F, 0xFF, 0x51, 0x00, 0x01, 0x02};
    // Larger, smaller and larger again, with a refused stream in between: the samples each time
    // are the ones of the frame asked for, not what is left of another in the decoder's region.
    for (int round = 0; round < 2; ++round) {
        for (const int k : {0, 2, 1, 0, 1, 2}) {
            EXPECT_TRUE(sameSamples(decodeFrame(*expected[size_t(k)].first, 0).pixels, expected[size_t(k)].second.pixels))
                << "frame " << k << " round " << round;
            EXPECT_THROW((void)pool.decode(isolation::IsolatedCodec::Jpeg2000, garbage, damaged), DecodeError);
        }
    }
    EXPECT_EQ(pool.running(), 1);
}

TEST_F(DecoderProcessesTest, a_decoder_killed_mid_frame_fails_that_frame_and_is_replaced) {
    (void)decodeFrame(*pixelsOf("MR_small_jp2klossless.dcm"), 0); // the pool is up
    ASSERT_EQ(pool.running(), 2);
    pid_t busy = 0;
    std::future<std::string> frame = stuckFrame(busy);
    ASSERT_GT(busy, 0);
    ::kill(busy, SIGKILL);
    const std::string error = frame.get();
    EXPECT_NE(error.find("decoder stopped on this frame"), std::string::npos) << error;
    EXPECT_NE(error.find("signal 9"), std::string::npos) << error;

    EXPECT_EQ(pool.running(), 2);
    const auto pixels = pixelsOf("MR_small_jp2klossless.dcm");
    for (int i = 0; i < 4; ++i) // every process of the pool serves again
        EXPECT_NO_THROW((void)decodeFrame(*pixels, 0));
    EXPECT_EQ(pool.running(), pool.size());
}

// A decoder that hangs without working is stopped on the clock, as one that spins is stopped by
// its processor time (below).
TEST_F(DecoderProcessesTest, a_hung_decoder_is_stopped_at_the_frame_deadline) {
    pool.setFrameDeadline({.floor = 300ms, .perMebibyte = 0ms, .clockFactor = 1, .clockFloor = 0ms});
    pid_t busy = 0;
    std::future<std::string> frame = stuckFrame(busy);
    const std::string error = frame.get();
    EXPECT_NE(error.find("decoder stopped on this frame (no answer in 300 ms)"), std::string::npos) << error;
    EXPECT_NE(::kill(busy, 0), 0); // killed and reaped
    pool.setFrameDeadline({});
    EXPECT_NO_THROW((void)decodeFrame(*pixelsOf("MR_small_jp2klossless.dcm"), 0));
    EXPECT_EQ(pool.running(), pool.size());
}

// Fuzzer finds on which CharLS spins for seconds: the frame fails at its deadline with the process
// holding it killed, and the pool's one process serves the next frame. The deadline is shortened
// for them so that they take many times longer than it; sound frames keep the viewer's.
TEST_F(DecoderProcessesTest, a_jpeg_ls_stream_that_spins_fails_at_its_deadline_and_frees_the_decoder) {
    pool.setSize(1);
    const auto sound = pixelsOf("MR_small_jpeg_ls_lossless.dcm");
    const DecodedFrame expected = decodeFrame(*sound, 0);
    for (const char *name : {"jpeg-ls-38b-slow.bin", "jpeg-ls-5s-64x64.bin"}) {
        SCOPED_TRACE(name);
        QFile file(QStringLiteral(TAVORIN_FUZZ_REGRESSIONS "/") + QLatin1String(name));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        const std::vector<pid_t> before = pool.processes();
        ASSERT_EQ(before.size(), 1u);
        pool.setFrameDeadline({.floor = 500ms, .perMebibyte = 0ms});
        const FuzzOutcome outcome = decodeFuzzInput(reinterpret_cast<const uint8_t *>(bytes.constData()), size_t(bytes.size()));
        pool.setFrameDeadline({});
        EXPECT_FALSE(outcome.decoded);
        EXPECT_NE(outcome.error.find("decoder stopped on this frame (no answer in 500 ms of processor time)"), std::string::npos)
            << outcome.error;
        EXPECT_NE(::kill(before.front(), 0), 0) << "the stuck decoder was not killed and reaped";
        EXPECT_TRUE(sameSamples(decodeFrame(*sound, 0).pixels, expected.pixels));
        EXPECT_EQ(pool.running(), 1);
    }
}

// Where /proc is hidden (a sandbox without it) the deadline still holds: the same finds, in a
// run of this test program whose /proc is an empty folder.
TEST(DecoderProcessesWithoutProcTest, a_jpeg_ls_stream_that_spins_still_fails_at_its_deadline) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' runtime cannot run without /proc";
#endif
    if (std::system("unshare -rm sh -c 'mount -t tmpfs none /proc' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no user and mount namespaces here";
    const QString self = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    const std::string command =
        "unshare -rm sh -c 'mount -t tmpfs none /proc && exec \"$0\" "
        "--gtest_filter=DecoderProcessesTest.a_jpeg_ls_stream_that_spins_fails_at_its_deadline_and_frees_the_decoder' " +
        self.toStdString() + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << "the finds outlast their deadline without /proc";
}

TEST(FrameDeadlineTest, grows_with_the_larger_of_the_frames_samples_and_its_code_stream_past_a_floor) {
    const FrameDeadline rule; // the viewer's
    EXPECT_EQ(rule.forFrame(0, 0), 2000ms);
    EXPECT_EQ(rule.forFrame(512 * 512 * 2, 1000), 2500ms);
    EXPECT_EQ(rule.forFrame(1000, 4 << 20), 6000ms);
    EXPECT_EQ(rule.forFrame(std::uint64_t(1) << 30, 0), 2000ms + 1024s);
    // Past what a poll can wait for: the longest wait, not a wrapped-around one.
    const FrameDeadline slow{.floor = 0ms, .perMebibyte = std::chrono::hours(24 * 365)};
    EXPECT_EQ(slow.forFrame(std::uint64_t(1) << 40, 0), std::chrono::milliseconds(0x7fffffff));
    // On the clock: ten times the processor time, at least a minute, never past a poll's range.
    EXPECT_EQ(rule.onTheClock(2500ms), 60s);
    EXPECT_EQ(rule.onTheClock(10s), 100s);
    EXPECT_EQ(rule.onTheClock(std::chrono::milliseconds(0x7fffffff)), std::chrono::milliseconds(0x7fffffff));
}

TEST_F(DecoderProcessesTest, decoders_gone_while_idle_are_replaced_without_failing_the_next_frame) {
    const auto pixels = pixelsOf("MR_small_jp2klossless.dcm");
    (void)decodeFrame(*pixels, 0);
    killAll();
    EXPECT_NO_THROW((void)decodeFrame(*pixels, 0));
    EXPECT_EQ(pool.running(), pool.size());
}

TEST_F(DecoderProcessesTest, the_pool_follows_the_decode_worker_count) {
    const auto pixels = pixelsOf("MR_small_jp2klossless.dcm");
    (void)decodeFrame(*pixels, 0);
    pool.setSize(3);
    EXPECT_EQ(pool.running(), 3);
    pool.setSize(1);
    EXPECT_EQ(pool.running(), 1);
    EXPECT_NO_THROW((void)decodeFrame(*pixels, 0));
    pool.setSize(2);
    EXPECT_EQ(pool.running(), 2);
}

TEST_F(DecoderProcessesTest, resizing_while_every_process_is_busy_keeps_the_pool_whole) {
    const auto pixels = pixelsOf("MR_small_jp2klossless.dcm");
    (void)decodeFrame(*pixels, 0);
    pid_t first = 0, second = 0;
    std::future<std::string> one = stuckFrame(first);
    std::future<std::string> two;
    for (int i = 0; i < 1000 && second == 0; ++i) { // the second stuck frame takes the other process
        if (!two.valid())
            two = startStuckFrame();
        for (const pid_t pid : pool.processes(true))
            if (pid != first)
                second = pid;
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_GT(second, 0);
    pool.setSize(1); // one of the busy processes retires after its frame
    pool.setSize(2); // and is taken back: no third process
    EXPECT_EQ(int(pool.processes().size()), 2);
    ::kill(first, SIGKILL);
    ::kill(second, SIGKILL);
    (void)one.get();
    (void)two.get();
    EXPECT_EQ(pool.running(), 2);
    EXPECT_NO_THROW((void)decodeFrame(*pixels, 0));
}

// A decoder that lies about its answer gets its frame refused, never an over-read or a fault here.
TEST_F(DecoderProcessesTest, answers_that_do_not_fit_the_frame_are_refused) {
    const auto colour = pixelsOf("GDCMJ2K_TextGBR.dcm"); // 3 samples, 8 bits
    const auto grey = pixelsOf("JPEG2000.dcm");          // 1 sample, 16 bits
    const std::pair<const char *, const char *> cases[] = {
        {"samples", "decoder process gave a malformed answer"},   // another sample count
        {"wide", "decoder process gave a malformed answer"},      // 8-bit x 4 for the frame's bytes
        {"precision", "decoder process gave a malformed answer"}, // 40 bits in a 16-bit sample
        {"rgb", "decoder process gave a malformed answer"},       // colour with one sample
        {"float", "decoder process gave a malformed answer"},     // not a codec's sample type
        {"nofd", "decoder process gave a malformed answer"},      // no samples attached
        {"short", "decoder process gave samples that cannot be mapped"},
        {"shrink", "decoder stopped on this frame"}, // cuts the viewer's region: sealed, it dies
    };
    for (const auto &[mode, expected] : cases) {
        SCOPED_TRACE(mode);
        pool.setProgram(QStringLiteral(TAVORIN_LYING_DECODER), {QString::fromLatin1(mode)});
        for (const auto &pixels : {colour, grey}) {
            try {
                (void)decodeFrame(*pixels, 0);
                ADD_FAILURE() << "a lie was taken";
            } catch (const DecodeError &e) {
                EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
            }
        }
    }
    // The same program telling the truth (zeros of the right shape) is believed.
    pool.setProgram(QStringLiteral(TAVORIN_LYING_DECODER), {QStringLiteral("honest")});
    EXPECT_NO_THROW((void)decodeFrame(*colour, 0));
    EXPECT_NO_THROW((void)decodeFrame(*grey, 0));
    pool.setProgram({});
    EXPECT_NO_THROW((void)decodeFrame(*colour, 0));
}

namespace {
long peakRssKiB() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    return -1;
}
} // namespace

// A decoder that attaches a region far larger than its frame must not make the viewer fault in
// all of it: the viewer maps what the reply needs, not what the decoder chose.
TEST_F(DecoderProcessesTest, an_oversized_output_region_costs_the_viewer_no_more_than_its_frame) {
    const auto grey = pixelsOf("JPEG2000.dcm");
    pool.setProgram(QStringLiteral(TAVORIN_LYING_DECODER), {QStringLiteral("oversized")});
    const long before = peakRssKiB();
    try {
        (void)decodeFrame(*grey, 0);
    } catch (const DecodeError &) {
    }
    const long after = peakRssKiB();
    EXPECT_LT(after - before, 256 * 1024) << "peak RSS grew by " << (after - before) << " KiB";
    pool.setProgram({});
}

// The viewer dying (its end of the socket closing) ends a decoder even while it is stuck in a frame.
TEST(DecoderProcessTest, a_decoder_stuck_in_a_frame_ends_when_the_viewer_goes) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, pair[1], 3);
    const std::string program = DecoderProcesses::shared().program().toStdString();
    std::string arg0 = program, pause = "--pause-on-empty-frame";
    char *argv[] = {arg0.data(), pause.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(pair[1]);
    isolation::DecodeRequest stuck; // no code stream: the decoder holds the frame
    stuck.codec = std::uint32_t(isolation::IsolatedCodec::Jpeg2000);
    ASSERT_TRUE(isolation::sendMessage(pair[0], &stuck, sizeof stuck, -1));
    std::this_thread::sleep_for(100ms);
    ::close(pair[0]);
    int status = -1;
    for (int i = 0; i < 500 && ::waitpid(pid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(10ms);
    if (status == -1) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        FAIL() << "the decoder outlived its viewer";
    }
    EXPECT_TRUE(WIFEXITED(status)) << status;
}

TEST_F(DecoderProcessesTest, a_decoder_program_that_cannot_start_fails_frames_naming_it) {
    const auto pixels = pixelsOf("MR_small_jp2klossless.dcm");
    (void)decodeFrame(*pixels, 0);
    killAll();
    pool.setProgram(QStringLiteral("/nonexistent/tavorin-decoder"));
    try {
        (void)decodeFrame(*pixels, 0);
        ADD_FAILURE() << "decoded without a decoder program";
    } catch (const DecodeError &e) {
        EXPECT_NE(std::string(e.what()).find("/nonexistent/tavorin-decoder cannot start"), std::string::npos) << e.what();
    }
    pool.setProgram({});
    EXPECT_NO_THROW((void)decodeFrame(*pixels, 0));
}

// A decoder program that ends before it says it is ready (one of an older protocol beside the
// viewer, which reads the request and gives up, or one that cannot run and leaves it unread) is
// named with its own exit in every frame's error, which does not say the frame stopped it; no
// process of it is left unreaped.
TEST_F(DecoderProcessesTest, a_decoder_that_ends_before_it_is_ready_is_named_with_its_exit) {
    pool.setSize(1);
    const std::pair<QString, QStringList> programs[] = {
        {QStringLiteral(TAVORIN_LYING_DECODER), {QStringLiteral("unready")}},
        {QStringLiteral("/bin/false"), {}},
    };
    for (const auto &[program, arguments] : programs) {
        SCOPED_TRACE(program.toStdString());
        pool.setProgram(program, arguments);
        for (const char *name : {"MR_small_jpeg_ls_lossless.dcm", "MR_small_jp2klossless.dcm", "MR_small_jpeg_ls_lossless.dcm"}) {
            SCOPED_TRACE(name);
            const auto pixels = pixelsOf(QString::fromLatin1(name));
            try {
                (void)decodeFrame(*pixels, 0);
                ADD_FAILURE() << "decoded without a decoder";
            } catch (const DecodeError &e) {
                const std::string error = e.what();
                EXPECT_NE(error.find("decoder process " + program.toStdString() + " ended before it was ready (exited with status 1)"),
                          std::string::npos) << error;
                EXPECT_EQ(error.find("stopped on this frame"), std::string::npos) << error;
            }
            for (const pid_t pid : pool.processes())
                EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "a process of the pool is gone but not reaped";
        }
    }
    pool.setProgram({});
    EXPECT_NO_THROW((void)decodeFrame(*pixelsOf("MR_small_jpeg_ls_lossless.dcm"), 0));
}

} // namespace
