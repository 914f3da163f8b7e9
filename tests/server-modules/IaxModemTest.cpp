// The line manager against a real IAX2 caller from another code base: iaxmodem, a softmodem that dials
// over IAX2. The test writes its configuration, starts it, dials through its pty, abandons the connection
// and goes on hook.
// Needs root (iaxmodem reads /etc/iaxmodem); without iaxmodem the test is skipped, except when CI=true.

#include "server-modules/host/HostServices.h"
#include "server-modules/host/TestHost.h"
#include "server-modules/iaxline/LineManager.h"
#include "server-modules/iaxline/iaxline.h"
#include "tests/support/IaxLinePeers.h"
#include "tests/support/PollFor.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

using qxtest::pollFor;

// A UDP port nobody uses now.
uint16_t freeUdpPort()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

std::string logTail(const std::string& path)
{
    std::ifstream in(path);
    std::string all, line;
    while (std::getline(in, line))
        if (line.find("skew") == std::string::npos && line.find("jitter") == std::string::npos)
            all += line + "\n";
    return all.size() > 3000 ? all.substr(all.size() - 3000) : all;
}

std::string findIaxmodem()
{
    for (const char* p : {"/usr/bin/iaxmodem", "/usr/sbin/iaxmodem", "/usr/local/bin/iaxmodem"})
        if (::access(p, X_OK) == 0)
            return p;
    return {};
}

std::vector<int16_t> readPcm(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

// Blocks of a recording that hold a tone, and those of them whose sound is not the one sine: the best fit
// of the tone (any amplitude and phase) leaves more than a tenth of the block's level, as where a frame
// went missing or came twice and the phase jumps.
struct ToneBlocks {
    int total = 0;
    int broken = 0;
    int firstBroken = -1;
};

ToneBlocks toneBlocks(const std::vector<int16_t>& x, double rate, double hz, size_t block)
{
    struct Fit {
        double level, residual;
    };
    auto fit = [&](size_t from) {
        double ss = 0, cc = 0, sc = 0, xs = 0, xc = 0, xx = 0;
        for (size_t i = 0; i < block; ++i) {
            const double w = 2 * M_PI * hz * double(from + i) / rate;
            const double s = std::sin(w), c = std::cos(w), v = x[from + i];
            ss += s * s, cc += c * c, sc += s * c, xs += v * s, xc += v * c, xx += v * v;
        }
        const double det = ss * cc - sc * sc;
        const double a = (xs * cc - xc * sc) / det, b = (xc * ss - xs * sc) / det;
        const double explained = a * xs + b * xc;
        return Fit{std::sqrt(xx / double(block)), std::sqrt(std::max(0.0, xx - explained) / double(block))};
    };
    std::vector<Fit> fits;
    for (size_t from = 0; from + block <= x.size(); from += block)
        fits.push_back(fit(from));
    // The tone's span: from the first to the last block that carries it; its two ends may be partial.
    double loudest = 0;
    for (const Fit& f : fits)
        loudest = std::max(loudest, f.level);
    int first = -1, last = -1;
    for (int i = 0; i < int(fits.size()); ++i)
        if (fits[size_t(i)].level > loudest / 4) {
            if (first < 0)
                first = i;
            last = i;
        }
    ToneBlocks r;
    for (int i = first + 1; first >= 0 && i < last; ++i) {
        ++r.total;
        const Fit& f = fits[size_t(i)];
        if (f.level < loudest / 2 || f.residual > f.level / 10) {
            if (r.firstBroken < 0)
                r.firstBroken = i - first;
            ++r.broken;
        }
    }
    return r;
}

class IaxModemFixture : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        m_binary = findIaxmodem();
        const bool ci = std::getenv("CI") && std::string(std::getenv("CI")) == "true";
        if (m_binary.empty()) {
            if (ci)
                FAIL() << "iaxmodem is not installed";
            GTEST_SKIP() << "iaxmodem is not installed";
        }
        if (::geteuid() != 0) {
            if (ci)
                FAIL() << "iaxmodem's configuration lives in /etc/iaxmodem: the test needs root";
            GTEST_SKIP() << "needs root for /etc/iaxmodem";
        }
        m_host = std::make_unique<TestHost>(44100, 512, 0.01);
        registerIaxLineKind();
        m_serverPort = 0;
        qxtest::serveLinesOnLoopbackUdp(m_serverPort);
        SetMetaData(0, "iax_max_lines", "1");
        SetMetaData(0, "iax_port_number", "0");
        SetMetaData(0, "iax_auth_user", m_peer.c_str());
        SetMetaData(0, "iax_auth_pw", "modem-secret");
        ASSERT_EQ(iaxp_initialize(), 0);
        ASSERT_NE(m_serverPort, 0);
        m_dir = std::filesystem::temp_directory_path() / ("qxline-" + std::to_string(::getpid()));
        std::filesystem::create_directories(m_dir);
        m_name = "qxline-" + std::to_string(::getpid());
        m_config = std::filesystem::path("/etc/iaxmodem") / m_name;
        std::filesystem::create_directories("/etc/iaxmodem");
    }
    void TearDown() override
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            int status = 0;
            for (int i = 0; i < 500 && ::waitpid(m_pid, &status, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (::waitpid(m_pid, &status, WNOHANG) == 0) {
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, &status, 0);
            }
        }
        if (m_pty >= 0)
            ::close(m_pty);
        if (!m_config.empty())
            std::filesystem::remove(m_config);
        for (const std::string& r : m_recordings)
            std::filesystem::remove(r);
        if (!m_dir.empty())
            std::filesystem::remove_all(m_dir);
        if (!m_host)
            return;
        qxtest::stopLineManager(30);
        iaxp_setTransportFactory(nullptr);
        m_host.reset();
    }

    // Writes a command line to the modem and waits for the reply text after it.
    bool command(const std::string& line, const std::string& reply)
    {
        const size_t from = m_ptyText.size();
        if (::write(m_pty, line.data(), line.size()) != ssize_t(line.size()))
            return false;
        return pollFor(
            [&] {
                char b[256];
                for (;;) {
                    const ssize_t n = ::read(m_pty, b, sizeof b);
                    if (n <= 0)
                        break;
                    m_ptyText.append(b, size_t(n));
                }
                return m_ptyText.find(reply, from) != std::string::npos;
            },
            30);
    }

    std::string m_binary;
    std::string m_ptyText;
    std::unique_ptr<TestHost> m_host;
    std::atomic<uint16_t> m_serverPort{0};
    std::filesystem::path m_dir;
    std::filesystem::path m_config;
    std::string m_name;
    const std::string m_peer = "qxline" + std::to_string(::getpid()); // the modem's user name on the lines
    std::vector<std::string> m_recordings;
    pid_t m_pid = -1;
    int m_pty = -1;
};

TEST_P(IaxModemFixture, AModemCallIsAuthorisedAnsweredPlayedAndHungUp)
{
    const std::string codec = GetParam();
    const auto device = m_dir / "ttyIAX";
    {
        std::ofstream c(m_config);
        c << "device " << device.string() << "\n"
          << "owner root:root\nmode 600\n"
          << "port " << freeUdpPort() << "\n"
          << "refresh 0\n"
          << "server 127.0.0.1:" << m_serverPort << "\n"
          << "peername " << m_peer << "\nsecret modem-secret\n"
          << "cidname Modem Caller\ncidnumber 5550100\n"
          << "codec " << codec << "\n"
          << "record\n" // what the modem hears goes to /tmp/<peername>-iax.raw
          << "nodaemon\n";
    }
    // The modem names its recordings after its peer name, which is this process's own: two runs of the
    // test at once record apart.
    const std::string recording = "/tmp/" + m_peer + "-iax.raw";
    m_recordings = {recording, recording + ".recording", "/tmp/" + m_peer + "-dsp.raw",
                    "/tmp/" + m_peer + "-dsp.raw.recording"};
    for (const std::string& r : m_recordings)
        std::filesystem::remove(r);
    const std::string logPath = (m_dir / "iaxmodem.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::string arg0 = m_binary;
    std::string arg1 = m_name;
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    ASSERT_EQ(posix_spawn(&m_pid, m_binary.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_TRUE(pollFor([&] { return std::filesystem::exists(device); }, 30)) << "iaxmodem made no device";
    m_pty = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(m_pty, 0);
    termios t{};
    if (::tcgetattr(m_pty, &t) == 0) {
        cfmakeraw(&t);
        ::tcsetattr(m_pty, TCSANOW, &t);
    }
    // Fax class 1: the modem keeps reading commands while the call is up.
    ASSERT_TRUE(command("AT+FCLASS=1\r", "OK")) << m_ptyText << "\n" << logTail(logPath);
    const std::string dial = "ATDT5551234\r";
    ASSERT_EQ(::write(m_pty, dial.data(), dial.size()), ssize_t(dial.size()));

    iaxline* player = nullptr;
    ASSERT_TRUE(pollFor(
        [&] {
            std::lock_guard<std::mutex> g(iaxMutex);
            player = iaxlines[0].feed ? iaxlines[0].player : nullptr;
            return player != nullptr;
        },
        60))
        << "no answered call; iaxmodem log in " << logPath;
    char id[128];
    ASSERT_EQ(iaxp_get_callerid(0, id, sizeof id), 1);
    EXPECT_STREQ(id, "Modem Caller (5550100)");
    {
        std::lock_guard<std::mutex> g(iaxMutex);
        EXPECT_EQ(iaxlines[0].format, codec == "ulaw" ? 0x4 : 0x8);
        EXPECT_STREQ(iaxlines[0].called_number, "5551234");
    }
    // The modem's audio plays once the player runs.
    player->start();
    m_host->startMixer();
    EXPECT_TRUE(pollFor([&] { return player->FirstSourceReadTime.load() >= 0; }, 30));

    // A steady tone to the caller: the line sends it in the short frames of its 8000 Hz feed, several at a
    // time, and the modem's jitter buffer drops any frame whose timestamp does not move on.
    const double toneSeconds = 2.0;
    ASSERT_TRUE(player->GenerateSideTone(44100, toneSeconds, 1000, 0.3f));
    EXPECT_TRUE(pollFor([&] { return player->playSideTone.load() == 0; }, 60)) << "the tone did not play out";

    // A character on the pty while the modem waits for carrier abandons the connection: the modem is back
    // in command mode with the call still up. Going on hook ends the call, and the line is free.
    const int num = player->pNum;
    ASSERT_TRUE(command("\r", "OK")) << m_ptyText << "\n" << logTail(logPath);
    ASSERT_TRUE(command("ATH0\r", "OK")) << m_ptyText << "\n" << logTail(logPath);
    EXPECT_TRUE(pollFor(
        [&] {
            hostHousekeeping();
            std::lock_guard<std::mutex> g(iaxMutex);
            return lineIsFree(iaxlines[0]);
        },
        60))
        << logTail(logPath);
    EXPECT_EQ(pList[num], nullptr);
    m_host->stopMixer();

    // What the modem recorded of the tone is whole: every 20 ms block inside it is the 1 kHz sine.
    ASSERT_TRUE(pollFor([&] { return std::filesystem::exists(recording); }, 30))
        << "iaxmodem recorded nothing; " << logTail(logPath);
    const std::vector<int16_t> heard = readPcm(recording);
    const ToneBlocks blocks = toneBlocks(heard, 8000, 1000, 160);
    EXPECT_GT(blocks.total, int(toneSeconds * 50 * 0.8)) << "the tone did not reach the modem";
    EXPECT_EQ(blocks.broken, 0) << blocks.broken << " of the tone's " << blocks.total
                                << " blocks were broken; first at block " << blocks.firstBroken;
}

INSTANTIATE_TEST_SUITE_P(Codecs, IaxModemFixture, ::testing::Values("ulaw", "alaw"));

} // namespace
