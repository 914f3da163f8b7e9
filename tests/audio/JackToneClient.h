#pragma once

// A JACK client of the tests: it offers a tone on its output ports and records what reaches its input ports,
// so a test can connect it to the ports of the code under test and hear both directions.

#include <jack/jack.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace audiotest {

class JackToneClient {
public:
    static constexpr int kMaxPorts = 4;

    JackToneClient(const std::string& name, int outputs, int inputs) : m_outputs(outputs), m_inputs(inputs)
    {
        jack_status_t status{};
        m_client = jack_client_open(name.c_str(), JackNoStartServer, &status);
        if (!m_client)
            return;
        m_rate = jack_get_sample_rate(m_client);
        for (int i = 0; i < outputs; ++i)
            m_out[i] = jack_port_register(m_client, ("out" + std::to_string(i + 1)).c_str(),
                                          JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        for (int i = 0; i < inputs; ++i)
            m_in[i] = jack_port_register(m_client, ("in" + std::to_string(i + 1)).c_str(),
                                         JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        m_recorded.assign(size_t(inputs), std::vector<float>(size_t(m_rate) * 30, 0.0f));
        // A server in trouble may refuse a port or the activation: such a client is of no use to a test
        // (and a cycle would write into the port it does not have), so it goes at once.
        bool usable = true;
        for (int i = 0; i < outputs; ++i)
            usable = usable && m_out[i];
        for (int i = 0; i < inputs; ++i)
            usable = usable && m_in[i];
        if (usable)
            usable = jack_set_process_callback(m_client, &JackToneClient::process, this) == 0 &&
                     jack_activate(m_client) == 0;
        if (!usable) {
            jack_client_close(m_client);
            m_client = nullptr;
        }
    }
    ~JackToneClient()
    {
        if (m_client) {
            jack_deactivate(m_client);
            jack_client_close(m_client);
        }
    }
    bool ok() const { return m_client != nullptr; }
    jack_client_t* client() const { return m_client; }
    unsigned rate() const { return m_rate; }
    std::string outName(int i) const { return jack_port_name(m_out[i]); }
    std::string inName(int i) const { return jack_port_name(m_in[i]); }

    // A sine of `hz` and `amplitude` on output port i (0 silences it).
    void setTone(int i, double hz, float amplitude)
    {
        m_hz[i].store(hz);
        m_amp[i].store(amplitude);
    }
    bool connect(const std::string& from, const std::string& to)
    {
        return jack_connect(m_client, from.c_str(), to.c_str()) == 0;
    }
    // Starts recording afresh.
    void restartRecording() { m_recordedFrames.store(0); m_restart.store(true); }
    size_t recordedFrames() const { return m_recordedFrames.load(); }
    // The recorded frames of input i from frame `from` on (copied after recording stopped growing past it).
    std::vector<float> recorded(int i, size_t from = 0) const
    {
        const size_t n = m_recordedFrames.load();
        if (from >= n)
            return {};
        return std::vector<float>(m_recorded[size_t(i)].begin() + long(from), m_recorded[size_t(i)].begin() + long(n));
    }
    // RMS of what input i recorded after `from`.
    double rms(int i, size_t from = 0) const
    {
        const std::vector<float> v = recorded(i, from);
        double sum = 0;
        for (float x : v)
            sum += double(x) * x;
        return v.empty() ? 0 : std::sqrt(sum / double(v.size()));
    }

private:
    static int process(jack_nframes_t n, void* arg)
    {
        auto* self = static_cast<JackToneClient*>(arg);
        for (int i = 0; i < self->m_outputs; ++i) {
            auto* buf = static_cast<float*>(jack_port_get_buffer(self->m_out[i], n));
            const double hz = self->m_hz[i].load();
            const float amp = self->m_amp[i].load();
            for (jack_nframes_t f = 0; f < n; ++f)
                buf[f] = amp * float(std::sin(2 * M_PI * hz * double(self->m_phase + f) / self->m_rate));
        }
        self->m_phase += n;
        if (self->m_restart.exchange(false))
            self->m_recordedFrames.store(0);
        const size_t at = self->m_recordedFrames.load();
        const size_t take = std::min<size_t>(n, self->m_recorded.empty() ? 0 : self->m_recorded[0].size() - at);
        for (int i = 0; i < self->m_inputs; ++i) {
            auto* buf = static_cast<const float*>(jack_port_get_buffer(self->m_in[i], n));
            std::memcpy(self->m_recorded[size_t(i)].data() + at, buf, take * sizeof(float));
        }
        self->m_recordedFrames.store(at + take);
        return 0;
    }

    jack_client_t* m_client = nullptr;
    int m_outputs = 0;
    int m_inputs = 0;
    unsigned m_rate = 48000;
    jack_port_t* m_out[kMaxPorts] = {};
    jack_port_t* m_in[kMaxPorts] = {};
    std::atomic<double> m_hz[kMaxPorts] = {};
    std::atomic<float> m_amp[kMaxPorts] = {};
    uint64_t m_phase = 0;
    std::vector<std::vector<float>> m_recorded;
    std::atomic<size_t> m_recordedFrames{0};
    std::atomic<bool> m_restart{false};
};

} // namespace audiotest
