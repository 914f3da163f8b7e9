/*
 * Derives call formats, rate codes and address strings for the link. The menu and the check of an
 * accepted code rest on the same stream table, so both know the same rates. Input that does not
 * fit gives a fallback instead of an error: the start format, 0 or an empty string.
 */
#include "client/link/LinkFormats.h"

#include "iax2/CallConventions.h"

#include <algorithm>
#include <cmath>

namespace qxlink {

namespace {

namespace conv = iax2::conventions;

// The format menu, top to bottom.
constexpr auto kFormatMenu =
    conv::kClientStreams.select({2048, 1024, 512, 256, IAX_RATE_22KHZ, IAX_RATE_11KHZ});
// Stops the build if a reordered menu moves the start index off 32000 mono.
static_assert(kFormatMenu.rows[kStartFormatIndex].rate == 32000 &&
              kFormatMenu.rows[kStartFormatIndex].channels == 1);

} // namespace

CallFormat formatForIndex(int index)
{
    const conv::StreamRow* r = kFormatMenu.at(index);
    if (!r)
        r = kFormatMenu.at(kStartFormatIndex);
    return {uint32_t(r->rate), uint8_t(r->channels)};
}

uint16_t rateCodeFor(uint32_t callRate, uint8_t chanCount)
{
    // A larger rate would turn negative as an int.
    return callRate > uint32_t(INT32_MAX) ? 0 : conv::clientRateCode(int(callRate), chanCount);
}

uint32_t acceptedRate(uint16_t code, uint8_t chanCount)
{
    const conv::StreamRow* r = conv::kClientStreams.byCode(code);
    return r && r->channels == chanCount ? uint32_t(r->rate) : 0;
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
    // "ann" without a password gives "ann@server".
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
    // Written as a negation so that NaN gives 0 too; 0.0625 gives 0.5.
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
    // Adding count avoids a negative remainder: 0 of 4 goes to 3.
    return count <= 0 ? 0 : (index + count - 1) % count;
}

} // namespace qxlink
