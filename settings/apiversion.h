#pragma once

#include <cstdint>

// Generations of the exchange's CDR interface, stored as these numbers.
enum ApiVersion : std::uint32_t {
    V3 = 3,
    V4 = 4,
    V4new = 41,
};
