#pragma once
// Environment variables from a ".env" file: lines of NAME=VALUE, read at
// start-up. A variable already in the environment wins over the file.

#include <string>

namespace node {

// Sets every variable of `path` that the environment does not hold yet. A
// missing or unreadable file is ignored; so are blank lines, "#" comments and
// lines without "=". An optional "export " prefix and one pair of matching
// quotes around the value are removed; within the file a later line wins.
void LoadDotEnv(const std::string& path);

}  // namespace node
