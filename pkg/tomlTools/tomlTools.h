#pragma once
// Reading and writing one key of a TOML file, for update scripts (the
// "toml get" and "toml set" commands of fennick).
//
// Keys are dotted paths of table names ("heartOption.internal"); a key
// segment never contains a dot. Values given to Set are JSON texts.
//
// Written TOML has the layout of the agent's own rewrite of its
// configuration file: in each table the plain keys first, then sub-tables
// and lists of tables, keys sorted by byte value (the reader does not keep
// the file's order), each nested table indented by two spaces. Comments of
// the old file are not kept.
//
// Thread safety: plain functions. Two processes changing one file at the same
// time are not coordinated (the last writer wins, but the file is always
// whole).

#include <string>

#include "pkg/xerrors/error.h"

namespace tomlTools {

// The value at `key` in the TOML file as text; "" on any failure (missing
// file, syntax error, missing key) and for a value without a text form (a
// list). A string is returned unchanged, an integer in decimal, a float in
// plain decimal notation with no exponent and as many digits as needed
// (8080.0 gives "8080"), a boolean as "true" or "false", a date or time in its
// TOML form, a table as TOML text (without a final newline).
std::string Get(const std::string& file, const std::string& key);

// Sets `key` in the TOML file to the JSON text `value`: a string in JSON
// quotes, a number (an integer when written without fraction or exponent,
// otherwise a float), true, false, or a list of these. JSON objects and null
// cannot be written. The target table is found by walking the key's segments
// from the root while each names a table; the last segment is set in the
// table reached.
//
// The file must exist; it is replaced whole through xfs::WriteWithFs, keeping
// its permission bits and owner. On any failure the file is left untouched.
xerrors::Error Set(const std::string& file, const std::string& key, const std::string& value);

}  // namespace tomlTools
