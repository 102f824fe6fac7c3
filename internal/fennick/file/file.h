#pragma once
// Appending a line to an existing file unless an equal line is already there
// ("fennick file appendIfExists PATH LINE").
//
// Thread safety: a plain function. Two processes appending to one file at
// the same time are not coordinated.

#include <string>

#include "pkg/xerrors/error.h"

namespace fennick::file {

// Opens the file for reading and writing (a missing file is not created) and
// compares every line of it, trimmed of white space (a "\r" before the "\n"
// included), with `line` trimmed likewise. On the first equal line returns
// false and changes nothing. Otherwise writes "\n" and the trimmed line at
// the end of the file, with no newline after it, and returns true; so a file
// that ends with a newline gets an empty line before the new one. Opening,
// reading and writing errors are returned.
xerrors::Result<bool> AppendIFExists(const std::string& path, const std::string& line);

}  // namespace fennick::file
