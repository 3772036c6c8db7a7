// SPDX-License-Identifier: Apache-2.0
// A whole file read into memory, bounded, for the files the tools read
// (settings, scenarios, captures, cache images).
#pragma once

#include <cstddef>
#include <string>

namespace sys {

// The whole of PATH, at most `limit` bytes. Only a regular file or a FIFO
// (read up to the bound) is read; a directory, a device or a socket is
// refused before it is opened. False with `error`: "cannot read <what>PATH:
// reason" or "<what>PATH is larger than <limit> bytes".
bool read_file(const std::string& path, const std::string& what, std::size_t limit,
               std::string& content, std::string& error);

}  // namespace sys
