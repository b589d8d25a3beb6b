// Filling the fixed-width text fields of platform records.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

namespace vlk::sim {

// Copies src into a terminated field; true when src did not fit whole and was cut.
template <size_t N>
bool copy_text(char (&dst)[N], const std::string &src)
{
    size_t n = std::min(src.size(), N - 1);
    memcpy(dst, src.data(), n);
    dst[n] = '\0';
    return n < src.size();
}

// Fixed-width fields that need not be terminated (a full-width serial number); true when cut.
template <size_t N>
bool copy_field(char (&dst)[N], const std::string &src)
{
    memset(dst, 0, N);
    memcpy(dst, src.data(), std::min(src.size(), N));
    return src.size() > N;
}

}  // namespace vlk::sim
