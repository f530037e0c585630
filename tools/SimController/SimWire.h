// Small byte helpers of the simulated controller: little-endian fields, the
// CRC-32 of the layer-4 blocks, hex dumps. Written apart from the library on
// purpose, so a fault in the library's codecs cannot hide on both sides.
// Thread rules: pure functions, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace simctl {

using Bytes = std::vector<uint8_t>;

inline void PutU8(Bytes& b, uint8_t v) { b.push_back(v); }
inline void PutU16(Bytes& b, uint16_t v)
{
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
inline void PutU32(Bytes& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(uint8_t(v >> (8 * i)));
}
inline uint16_t GetU16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t GetU32(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline void SetU16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void SetU32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}
inline size_t RoundUp4(size_t n) { return (n + 3) & ~size_t(3); }

// The standard CRC-32 (reflected 0xEDB88320, initial and final inversion).
uint32_t Crc32(const uint8_t* data, size_t len);
inline uint32_t Crc32(const Bytes& b) { return Crc32(b.data(), b.size()); }
// The same by eight tables, eight bytes a step: the road where the CPU has no
// carry-less multiplication.
uint32_t Crc32BySlices(const uint8_t* data, size_t len);

std::string Hex(const uint8_t* data, size_t len);
inline std::string Hex(const Bytes& b) { return Hex(b.data(), b.size()); }

// UTF-8 (ASCII in practice) to UTF-16 code units, and back.
std::u16string Widen(const std::string& s);
std::string Narrow(const std::u16string& s);

} // namespace simctl
