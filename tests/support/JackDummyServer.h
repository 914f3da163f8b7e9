#pragma once

// A JACK server on the dummy driver, under a name of its own, for tests of code that speaks to JACK
// (RtAudio and RtMidi through their JACK API). No sound card is needed and no realtime rights.
//
//     qxtest::JackDummyServer jack;              // starts "jackd -n qxtest-<pid>-<n> -d dummy"
//     if (!jack.running()) QX_SKIP_OR_FAIL(jack.error());
//     jack.makeDefault();                        // clients that open "the" server now find this one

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

    // Sets JACK_DEFAULT_SERVER to this server's name, so clients that name no server use it.
    void makeDefault() const;

    // The audio ports whose names match the regular expression, as a client of this server sees them now;
    // none when the server refuses the client. A server that took the start-up probe can still refuse the
    // clients after it, and code under test then falls back to another audio API: tests check with this
    // that their clients are on this server, and start a new one when they are not.
    std::vector<std::string> ports(const std::string& pattern) const;

private:
    std::string m_name;
    std::string m_error;
    unsigned m_rate = 0;
    pid_t m_pid = -1;
};

} // namespace qxtest
