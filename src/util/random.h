// Random bytes from the operating system's cryptographic source (through OpenSSL) and the texts
// made of them: version-4 UUIDs and lower-case hexadecimal tokens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace kes {

// Fills `out`; aborts the process when the generator cannot deliver, since no caller could go on
// safely with predictable bytes.
void secure_random(std::span<std::uint8_t> out);

// RFC 4122 version 4: 36 lower-case characters, 8-4-4-4-12 hexadecimal digits.
std::string uuid_v4();

// `bytes` random bytes as 2 x bytes lower-case hexadecimal digits.
std::string random_hex(std::size_t bytes);

}  // namespace kes
