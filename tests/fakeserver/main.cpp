// qxfakeserver: the fake qxserver as a program, so that QxStudio can be tried without a playout server.
//
//   qxfakeserver [--port N] [--library PATH] [--prefix P] [--location N] [--no-clock] [--lv2] [--verbose]
//
// Listens on 127.0.0.1 (default port 9550; 0 = any free port), serves the demo state with its server settings
// pointing at the SQLite library PATH (table prefix "qx_" and location 1 unless given), and plays the queue
// in real time. With --lv2 the effect chains are the server's own chain host on the installed LV2 plug-ins.
// Prints the port it listens on as the
// first line of standard output, then runs until SIGINT or SIGTERM.

#include "iax2/LoopbackAnswerer.h"
#include "tests/fakeserver/FakeLv2.h"
#include "tests/fakeserver/FakeServer.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <pthread.h>
#include <string>

namespace {

void usage(std::FILE* to)
{
    std::fputs("usage: qxfakeserver [--port N] [--library PATH] [--prefix P] [--location N] [--no-clock] "
               "[--lv2] [--verbose]\n"
               "  --port N        TCP port on 127.0.0.1 (default 9550, 0 = any free port)\n"
               "  --library PATH  the SQLite library file the server settings point at\n"
               "  --prefix P      the library's table prefix (default qx_)\n"
               "  --location N    this studio's location ID in the library (default 1)\n"
               "  --no-clock      do not play the queue (positions stand still)\n"
               "  --lv2           effect chains on the installed LV2 plug-ins (the server's chain host)\n"
               "  --verbose       print every connection and received line on standard error\n",
               to);
}

bool parsePort(const char* text, uint16_t& port)
{
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < 0 || value > 65535)
        return false;
    port = static_cast<uint16_t>(value);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    uint16_t port = 9550;
    std::string library;
    std::string prefix = "qx_";
    std::string location = "1";
    bool clock = true;
    bool verbose = false;
    bool lv2 = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--port" && i + 1 < argc) {
            if (!parsePort(argv[++i], port)) {
                std::fprintf(stderr, "qxfakeserver: bad port \"%s\"\n", argv[i]);
                return 2;
            }
        } else if (arg == "--library" && i + 1 < argc) {
            library = argv[++i];
        } else if (arg == "--prefix" && i + 1 < argc) {
            prefix = argv[++i];
        } else if (arg == "--location" && i + 1 < argc) {
            location = argv[++i];
        } else if (arg == "--no-clock") {
            clock = false;
        } else if (arg == "--lv2") {
            lv2 = true;
        } else if (arg == "--verbose") {
            verbose = true;
        } else if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        } else {
            std::fprintf(stderr, "qxfakeserver: unknown argument \"%s\"\n", arg.c_str());
            usage(stderr);
            return 2;
        }
    }

    // The signals are taken by sigwait below; block them before any thread starts.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    qxfake::FakeState state = qxfake::FakeState::demo(library);
    state.setSetting("db_prefix", prefix);
    state.setSetting("db_loc", location);
    const std::string logFile = state.settings()["file_log"];
    if (lv2)
        qxfake::useLv2ChainHost(state);
    qxfake::FakeServer server(std::move(state));
    server.setRecording(false);
    // The IAX link's tunnel ends at an answerer that sends the link's audio straight back.
    iax2::LoopbackAnswerer::Options answererOptions;
    {
        const auto settings = server.withState([](qxfake::FakeState& st) { return st.settings(); });
        auto user = settings.find("iax_auth_user");
        auto pw = settings.find("iax_auth_pw");
        if (user != settings.end() && pw != settings.end() && !user->second.empty() && !pw->second.empty()) {
            answererOptions.user = user->second;
            answererOptions.password = pw->second;
        }
    }
    iax2::LoopbackAnswerer answerer(answererOptions);
    server.setIaxStreamPort(answerer.start());
    // The server writes its own log, which the client's server-log window follows.
    server.setLogFile(logFile);
    if (verbose)
        server.setLog([](const std::string& line) { std::cerr << "qxfakeserver: " << line << std::endl; });
    if (!server.listen(port)) {
        std::fprintf(stderr, "qxfakeserver: cannot listen on 127.0.0.1:%u: %s\n", port, std::strerror(errno));
        return 1;
    }
    if (clock)
        server.startClock(500);
    std::printf("%u\n", server.port());
    std::fflush(stdout);
    std::fprintf(stderr, "qxfakeserver: listening on 127.0.0.1:%u%s%s\n", server.port(),
                 library.empty() ? "" : ", library ", library.c_str());

    int sig = 0;
    sigwait(&signals, &sig);
    std::fprintf(stderr, "qxfakeserver: stopping\n");
    server.stop();
    return 0;
}
