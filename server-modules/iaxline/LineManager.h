#pragma once

// The line manager: the server's IAX2 endpoint with a fixed number of telephone lines. It answers calls on
// free lines, authorises callers, registers with a PBX, loads a line player for each accepted call, sends
// the lines' return feeds once per mixer cycle, and runs touch-tone macros on calls to the control number.
// Everything runs on one process thread that holds the line-table lock for each pass.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace iax2 {
class Transport;
}
struct iax_engine;

// 0 started; 1 a line still has a call (nothing changed); 2 failure.
int iaxp_initialize();
// 1 stopped; 0 a line still has a call or a player being loaded (nothing changed).
int iaxp_shutdown();
// 1 when the last registration acknowledgement is younger than the refresh period.
int iaxp_get_reg_state();
// 0 for a line outside the table; else 1 with "name (number)" in the buffer (cut to size - 1).
int iaxp_get_callerid(int line, char* buffer, size_t size);
bool iaxp_is_QXS_codec(int line);
// Whether the manager runs.
bool iaxp_running();
// The VoIP status text of "stat": "Disabled", "Enabled", "Registered" or "Unregistered".
const char* iaxp_state_text();

// How the engine reaches the network: by default a UDP socket on the configured port on every address.
// Tests give an in-memory transport, or UDP on 127.0.0.1, and set the engine's timers and clock.
using IaxTransportFactory = std::function<std::unique_ptr<iax2::Transport>(int port)>;
void iaxp_setTransportFactory(IaxTransportFactory factory);
void iaxp_setEngineSetup(std::function<void(iax_engine*)> setup);

// Registers "iaxinit" (starts the lines anew) and "stat" (answers "iaxPhone=<state>") with the host.
void registerIaxCommands();

// The registration timer, in milliseconds from now: -1 when off (for tests).
int iaxp_registration_due_ms();
