#include "client/link/LinkFormats.h"

#include <algorithm>
#include <cmath>

namespace qxlink {

CallFormat formatForIndex(int index)
{
    switch (index) {
    case 0:
        return {48000, 2};
    case 1:
        return {44100, 2};
    case 2:
        return {32000, 2};
    case 4:
        return {22050, 1};
    case 5:
        return {11025, 1};
    default:
        return {32000, 1};
    }
}

uint16_t rateCodeFor(uint32_t callRate, uint8_t chanCount)
{
    switch (callRate) {
    case 11025:
        return 2;
    case 22050:
        return 8;
    case 32000:
        return chanCount == 2 ? 512 : 256;
    case 44100:
        return 1024;
    case 48000:
        return 2048;
    default:
        return 0;
    }
}

uint32_t acceptedRate(uint16_t code, uint8_t chanCount)
{
    switch (code) {
    case 2:
        return chanCount == 1 ? 11025 : 0;
    case 8:
        return chanCount == 1 ? 22050 : 0;
    case 256:
        return chanCount == 1 ? 32000 : 0;
    case 512:
        return chanCount == 2 ? 32000 : 0;
    case 1024:
        return chanCount == 2 ? 44100 : 0;
    case 2048:
        return chanCount == 2 ? 48000 : 0;
    default:
        return 0;
    }
}

std::string tunnelCallAddress(const std::string& user, const std::string& password, uint16_t relayPort)
{
    const std::string where = "localhost:" + std::to_string(relayPort);
    if (!user.empty() && !password.empty())
        return user + ":" + password + "@" + where;
    return where;
}

std::string directCallAddress(const std::string& user, const std::string& password, const std::string& server)
{
    if (server.empty())
        return {};
    std::string address = user;
    if (!user.empty() && !password.empty())
        address += ":" + password;
    if (!address.empty())
        address += "@";
    return (address + server).substr(0, 255);
}

bool callCredentialUsable(const std::string& text)
{
    return text.find_first_of(":@") == std::string::npos;
}

float vuScale(float x)
{
    if (!(x > 0))
        return 0;
    return std::min(1.0f, std::sqrt(std::sqrt(x)));
}

int nextChannelIndex(int index, int count)
{
    return count <= 0 ? 0 : (index + 1) % count;
}

int previousChannelIndex(int index, int count)
{
    return count <= 0 ? 0 : (index + count - 1) % count;
}

} // namespace qxlink
