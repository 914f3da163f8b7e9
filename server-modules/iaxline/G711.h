#pragma once

// G.711 mu-law and A-law sample coding, by table both ways.

#include <cstdint>

namespace g711 {

float ulawToFloat(uint8_t code);
float alawToFloat(uint8_t code);
uint8_t floatToUlaw(float sample);
uint8_t floatToAlaw(float sample);

} // namespace g711
