#include "tests/support/JackDummyServer.h"

#include <jack/jack.h>

#include <atomic>
#include <cstdarg>
#include <dlfcn.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <cstring>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qxtest {

namespace {

std::atomic<int> g_serverCount{0};

// The jackd on PATH, found before forking (the child may only make async-signal-safe calls).
std::string findJackd()
{
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (size_t from = 0; from <= dirs.size();) {
        size_t to = dirs.find(':', from);
        if (to == std::string::npos)
            to = dirs.size();
        const std::string candidate = dirs.substr(from, to - from) + "/jackd";
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        from = to + 1;
    }
    return {};
}

// Starts jackd with its output (its banner and every client's arrival) dropped. The server dies with the
// thread that started it: a test process that crashes leaves no server behind holding one of the machine's
// few server slots, nor the test's stderr pipe open (which would keep the runner waiting on it).
pid_t spawnJackd(const std::string& jackd, const std::vector<const char*>& argv)
{
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        _exit(127);
    const int devNull = open("/dev/null", O_WRONLY);
    if (devNull >= 0)
        dup2(devNull, STDOUT_FILENO);
    execv(jackd.c_str(), const_cast<char* const*>(argv.data()));
    _exit(127);
}

bool clientCanConnect(const std::string& name)
{
    jack_status_t status{};
    jack_client_t* client =
        jack_client_open("qxtest-probe", jack_options_t(JackNoStartServer | JackServerName), &status, name.c_str());
    if (!client)
        return false;
    jack_client_close(client);
    return true;
}

// Keeps libjack's "cannot connect to server" lines out of the test output while the server comes up.
void quietError(const char*) {}

// Waits (at most 5 s) for a terminated server to leave; false when it is still there.
bool leaves(pid_t pid)
{
    for (int i = 0; i < 250; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// A server that was killed leaves its entry in the machine's registry of JACK servers, which has room for
// eight: enough of them and no server starts anywhere on the machine ("Too many servers already active").
// A server started under the same name takes the dead one's entry over, and gives it up when it ends
// normally.
void freeServerEntry(const std::string& jackd, const std::string& name)
{
    const std::vector<const char*> argv = {"jackd", "--no-realtime", "-n", name.c_str(), "-d", "dummy", nullptr};
    const pid_t pid = spawnJackd(jackd, argv);
    if (pid < 0)
        return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until && !clientCanConnect(name)) {
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGTERM);
    if (!leaves(pid)) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

// Ends a server: terminated, or killed. False when it was killed (its registry entry is then still taken).
bool endServer(pid_t pid, bool terminate)
{
    if (terminate) {
        kill(pid, SIGTERM);
        // jackd normally leaves within milliseconds; a hung one must not hang the test run.
        if (leaves(pid))
            return true;
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return false;
}

} // namespace

JackDummyServer::JackDummyServer(unsigned sampleRate, unsigned periodFrames, unsigned maxPorts)
    : m_rate(sampleRate), m_period(periodFrames), m_maxPorts(maxPorts)
{
    start();
}

void JackDummyServer::start()
{
    m_pid = -1;
    m_name = "qxtest-" + std::to_string(getpid()) + "-" + std::to_string(g_serverCount++);
    const std::string rate = std::to_string(m_rate);
    const std::string period = std::to_string(m_period);
    const std::string ports = std::to_string(m_maxPorts);
    std::vector<const char*> argv = {"jackd", "--no-realtime", "-n", m_name.c_str()};
    if (m_maxPorts)
        argv.insert(argv.end(), {"-p", ports.c_str()});
    argv.insert(argv.end(), {"-d", "dummy", "-r", rate.c_str(), "-p", period.c_str(), nullptr});

    // Without this, jackd asks the session bus for the (absent) sound card and waits on it.
    setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
    jack_set_error_function(quietError);
    // libjack allows a few servers at a time on a machine ("Too many servers already active"): with the
    // tests running side by side a server that cannot start yet is tried again until one has gone.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const std::string jackd = findJackd();
    if (jackd.empty()) {
        m_error = "jackd is not installed; install jackd2";
        return;
    }
    for (;;) {
        const pid_t pid = spawnJackd(jackd, argv);
        if (pid < 0) {
            m_error = std::string("jackd cannot be started (") + std::strerror(errno) + ")";
            return;
        }

        bool exited = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                m_error = "jackd exited at start (status " + std::to_string(status) + ")";
                exited = true;
                break;
            }
            if (clientCanConnect(m_name)) {
                m_pid = pid;
                m_error.clear();
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!exited) {
            // On a loaded machine a client now and then gives up on the server half-way, and such a server
            // refuses every later client ("Cannot notify add client"): another one is started.
            endServer(pid, false);
            freeServerEntry(jackd, m_name); // only the start-up probe was its client
            m_error = "jackd did not accept clients within 5 s";
        }
        if (std::chrono::steady_clock::now() >= giveUp)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
}

JackDummyServer::~JackDummyServer()
{
    stop();
    freeKilledEntries();
}

void JackDummyServer::freeKilledEntries()
{
    const std::string jackd = m_killed.empty() ? std::string() : findJackd();
    for (const std::string& name : m_killed)
        freeServerEntry(jackd, name);
    m_killed.clear();
}

void JackDummyServer::stop(Stop how)
{
    if (m_pid <= 0)
        return;
    const pid_t pid = m_pid;
    m_pid = -1;
    if (!endServer(pid, how == Stop::Terminate))
        m_killed.push_back(m_name);
}

bool JackDummyServer::restart()
{
    stop();
    freeKilledEntries();
    start();
    if (running() && m_default)
        makeDefault();
    return running();
}

bool JackDummyServer::withClients(const std::function<bool()>& setUp, const std::function<void()>& tearDown,
                                  int attempts)
{
    std::string why;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        if (running() && setUp())
            return true;
        why = running() ? "the server did not take the test's clients" : m_error;
        if (tearDown)
            tearDown();
        if (attempt < attempts)
            restart();
    }
    m_error = "no JACK server took the test's clients in " + std::to_string(attempts) + " attempts (last: " + why +
              ")";
    return false;
}

std::vector<std::string> JackDummyServer::ports(const std::string& pattern) const
{
    std::vector<std::string> out;
    if (m_pid <= 0)
        return out;
    jack_status_t status{};
    jack_client_t* client = jack_client_open(
        "qxtest-lister", jack_options_t(JackNoStartServer | JackServerName), &status, m_name.c_str());
    if (!client)
        return out;
    const char** names = jack_get_ports(client, pattern.c_str(), JACK_DEFAULT_AUDIO_TYPE, 0);
    for (const char** p = names; p && *p; ++p)
        out.emplace_back(*p);
    jack_free(names);
    jack_client_close(client);
    return out;
}

void JackDummyServer::makeDefault()
{
    m_default = true;
    setenv("JACK_DEFAULT_SERVER", m_name.c_str(), 1);
}

} // namespace qxtest

// Every JACK client of the process, RtAudio's and RtMidi's included, gets a name no other process on the
// machine uses (see the header): the name asked for, then "-t<pid>-<n>", within JACK's limit.
extern "C" jack_client_t* jack_client_open(const char* name, jack_options_t options, jack_status_t* status, ...)
{
    using Open = jack_client_t* (*)(const char*, jack_options_t, jack_status_t*, ...);
    static const Open next = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "jack_client_open"));
    static std::atomic<unsigned> count{0};
    if (!next) {
        if (status)
            *status = jack_status_t(JackFailure);
        return nullptr;
    }
    // The optional arguments, in libjack's order, each present only when its option is set.
    const char* extra[4] = {};
    int n = 0;
    va_list ap;
    va_start(ap, status);
    for (const jack_options_t flag : {JackServerName, JackLoadName, JackLoadInit, JackSessionID})
        if (options & flag)
            extra[n++] = va_arg(ap, const char*);
    va_end(ap);

    const std::string tag = "-t" + std::to_string(getpid()) + "-" + std::to_string(count++);
    const size_t room = size_t(jack_client_name_size()) - 1 - tag.size() - 3; // "-01" for the server's own
    const std::string unique = std::string(name ? name : "qxtest").substr(0, room) + tag;
    return next(unique.c_str(), options, status, extra[0], extra[1], extra[2], extra[3]);
}
