#include "tests/support/JackDummyServer.h"

#include <jack/jack.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace qxtest {

namespace {

std::atomic<int> g_serverCount{0};

// jackd prints its banner and every client's arrival; the tests have no use for them.
void silenceOutput(posix_spawn_file_actions_t& actions)
{
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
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

} // namespace

JackDummyServer::JackDummyServer(unsigned sampleRate, unsigned periodFrames) : m_rate(sampleRate)
{
    m_name = "qxtest-" + std::to_string(getpid()) + "-" + std::to_string(g_serverCount++);
    const std::string rate = std::to_string(sampleRate);
    const std::string period = std::to_string(periodFrames);
    std::vector<const char*> argv = {"jackd", "--no-realtime", "-n",    m_name.c_str(), "-d",
                                     "dummy", "-r",            rate.c_str(), "-p",  period.c_str(), nullptr};

    // Without this, jackd asks the session bus for the (absent) sound card and waits on it.
    setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
    jack_set_error_function(quietError);
    // libjack allows a few servers at a time on a machine ("Too many servers already active"): with the
    // tests running side by side a server that cannot start yet is tried again until one has gone.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        silenceOutput(actions);
        pid_t pid = -1;
        const int rc =
            posix_spawnp(&pid, "jackd", &actions, nullptr, const_cast<char* const*>(argv.data()), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            m_error = std::string("jackd cannot be started (") + std::strerror(rc) + "); install jackd2";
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
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            m_error = "jackd did not accept clients within 5 s";
        }
        if (std::chrono::steady_clock::now() >= giveUp)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
}

JackDummyServer::~JackDummyServer()
{
    if (m_pid <= 0)
        return;
    kill(m_pid, SIGTERM);
    // jackd normally leaves within milliseconds; a hung one must not hang the test run.
    for (int i = 0; i < 250; ++i) {
        if (waitpid(m_pid, nullptr, WNOHANG) == m_pid)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
}

void JackDummyServer::makeDefault() const
{
    setenv("JACK_DEFAULT_SERVER", m_name.c_str(), 1);
}

} // namespace qxtest
