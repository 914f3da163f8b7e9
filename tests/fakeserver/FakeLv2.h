#pragma once

// The fake qxserver's fx commands answered by the server's own chain host on the installed LV2 plug-ins.
// Linked only into the fake program (its --lv2 switch), not into the fake's library.

#include "tests/fakeserver/FakeState.h"

namespace qxfake {

// From now on `state` sends every fx command to the chain host, which keeps a chain for every item and bus
// it is asked about, renders them on a test tone at each clock tick and sends the watched meters.
void useLv2ChainHost(FakeState& state);

} // namespace qxfake
