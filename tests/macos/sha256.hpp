// SHA-256 (FIPS 180-4), the hash of a macOS code signature's pages.
#pragma once

#include <array>
#include <cstdint>

#include "bytes.hpp"

namespace macho {

using Sha256 = std::array<std::uint8_t, 32>;

Sha256 sha256(Bytes data);

}  // namespace macho
