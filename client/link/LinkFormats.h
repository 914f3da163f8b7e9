#pragma once

// The call arithmetic of the IAX link window: the format menu, the rate codes of NEW and ACCEPT, the call
// addresses, the meter scale and the channel menus' wrap. Plain functions, no state.

#include <cstdint>
#include <string>

namespace qxlink {

struct CallFormat {
    uint32_t callRate = 32000;
    uint8_t chanCount = 1;
};

// Index of the format menu: 0 48000 stereo, 1 44100 stereo, 2 32000 stereo, 3 32000 mono (the start),
// 4 22050 mono, 5 11025 mono; any other index 32000 mono.
CallFormat formatForIndex(int index);
constexpr int kStartFormatIndex = 3;

// The SAMPLINGRATE code NEW carries for a format; 0 for a rate the link cannot call with.
uint16_t rateCodeFor(uint32_t callRate, uint8_t chanCount);

// The rate an ACCEPT's code stands for on a call of chanCount channels; 0 when the code or the channel
// count does not fit. The call goes on when this equals the call rate.
uint32_t acceptedRate(uint16_t code, uint8_t chanCount);

// Via the server: "user:password@localhost:port" when both settings are non-empty, else "localhost:port".
std::string tunnelCallAddress(const std::string& user, const std::string& password, uint16_t relayPort);
// Direct: user[:password]@server; the password only with a user; "" when the server field is empty.
std::string directCallAddress(const std::string& user, const std::string& password, const std::string& server);
// A user or password the address cannot carry (":" or "@" would be read as separators).
bool callCredentialUsable(const std::string& text);

// Meter scale: the square root of the square root, at most 1.
float vuScale(float x);

// Channel menus: when left and right show the same item, the right moves on (wrapping to the first) after
// a change of the left, the left moves back (wrapping to the last) after a change of the right.
int nextChannelIndex(int index, int count);
int previousChannelIndex(int index, int count);

} // namespace qxlink
