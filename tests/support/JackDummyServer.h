#pragma once

// A JACK server on the dummy driver, under a name of its own, for tests of code that speaks to JACK
// (RtAudio and RtMidi through their JACK API). No sound card is needed and no realtime rights.
//
//     qxtest::JackDummyServer jack;              // starts "jackd -n qxtest-<pid>-<n> -d dummy"
//     if (!jack.running()) QX_SKIP_OR_FAIL(jack.error());
//     jack.makeDefault();                        // clients that open "the" server now find this one
//     ASSERT_TRUE(jack.withClients(setUp, tearDown)) << jack.error(); // the test's clients, on this server
//
// Every JACK client that a process linking this opens gets a name of its own on the machine (the name it
// asked for, then "-t<pid>-<n>"). libjack makes a client's notification socket from the client's name alone,
// not the server's, so two processes that open clients of the same name on two servers at once (tests
// running side by side, each on its own server) take each other's socket: the servers then refuse the
// clients ("Cannot connect to client", "ClientNotify fails") or talk to the wrong one.

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace qxtest {

class JackDummyServer {
public:
    // Starts the server and waits (at most 5 s) until a client can connect to it; a server that exits at
    // once (the machine's few JACK servers all in use) or takes no client in that time is started again,
    // for up to a minute. maxPorts (0: the server's own limit) bounds the ports the server keeps; 5 leaves
    // room for its own four only, which makes a server that takes clients and refuses every port of theirs.
    explicit JackDummyServer(unsigned sampleRate = 48000, unsigned periodFrames = 256, unsigned maxPorts = 0);
    ~JackDummyServer(); // stops the server and waits for it
    JackDummyServer(const JackDummyServer&) = delete;
    JackDummyServer& operator=(const JackDummyServer&) = delete;

    bool running() const { return m_pid > 0; }
    const std::string& error() const { return m_error; } // why it did not start
    const std::string& name() const { return m_name; }   // the server name (jack_client_open's JackServerName)
    unsigned sampleRate() const { return m_rate; }

    // Sets JACK_DEFAULT_SERVER to this server's name, so clients that name no server use it (and keeps it
    // so across restart()).
    void makeDefault();

    // Stops the server now. Terminate lets it take leave of its clients; Kill gives them no word, as when
    // the server crashes. Waits until it has gone.
    //
    // A killed server keeps its entry in the machine's registry of JACK servers, which has room for eight:
    // enough of them and no server starts anywhere on the machine ("Too many servers already active"). A
    // server of the same name takes such an entry over and gives it up when it ends, so restart() and the
    // destructor start and end one under each killed name. The test's clients of a killed server must be
    // closed by then: libjack does not survive closing a client of a gone server after a new server of the
    // same name has been there.
    enum class Stop { Terminate, Kill };
    void stop(Stop how = Stop::Terminate);
    // Stops this server and starts a new one under a new name, the default one again if this was.
    bool restart();

    // The audio ports whose names match the regular expression, as a client of this server sees them now;
    // none when the server refuses the client.
    std::vector<std::string> ports(const std::string& pattern) const;

    // Makes a test's clients on this server. A server that took the start-up probe can still refuse the
    // clients after it (a loaded machine's server now and then stops taking clients, and code under test
    // then falls back to another audio API): `setUp` makes the clients and says whether they are all on
    // this server (check with ports()); when they are not, `tearDown` removes what setUp made, the server is
    // replaced by a new one and setUp tries again, up to `attempts` times. False when no server took the
    // clients; error() then says why.
    bool withClients(const std::function<bool()>& setUp, const std::function<void()>& tearDown = {},
                     int attempts = 5);

private:
    void start();
    void freeKilledEntries();

    std::string m_name;
    std::string m_error;
    unsigned m_rate = 0;
    unsigned m_period = 0;
    unsigned m_maxPorts = 0;
    bool m_default = false;
    std::vector<std::string> m_killed; // names of killed servers whose registry entries are still taken
    pid_t m_pid = -1;
};

} // namespace qxtest
