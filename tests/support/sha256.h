// SPDX-License-Identifier: MIT
// SHA-256 as FIPS 180-4 gives it: the known answers are digests, and the
// cross-built tests have no library to compute them.
#pragma once

#include <cstddef>
#include <string>

// Lower-case hex SHA-256 of the bytes.
std::string sha256(const void* data, size_t size);
inline std::string sha256(const std::string& bytes) { return sha256(bytes.data(), bytes.size()); }
