// SPDX-License-Identifier: MIT
// The two last-bit steps of the filter's contract (radial_falloff.hpp), one
// function each, for the filter's exact pixel, its reference loop and the
// tests that pin both to values worked out outside this code. Internal: the
// program itself calls applyRadialFalloff only.
#pragma once

#include <cstdint>

// The weight of a pixel whose offsets from the centre are dx and dy:
// std::exp((dx * dx + dy * dy) * -3.0), each step rounded to binary64. One
// exponential of the summed square, no fused multiply-add.
double falloffWeight(double dx, double dy);

// The byte v scaled by the weight w: the product rounded to binary64, then to
// the nearest integer, halfway cases to even.
std::uint8_t scaledByte(std::uint8_t v, double w);
