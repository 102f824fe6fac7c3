#pragma once
// xcompress: unpacking of gzip-compressed tar archives (update packages).
//
// Every entry stays inside the destination: a name that climbs out ("../x",
// an absolute name is taken relative to the destination), a path that passes
// through a symbolic link leading outside (one the archive itself made
// earlier), and a file written through such a link are refused and end the
// unpacking. Files go only into folders that exist already (made by folder
// entries or present before); regular files, folders and symbolic links are
// unpacked, every other kind is skipped.
//
// Thread safety: plain functions.

#include <istream>
#include <string>

#include "pkg/xerrors/error.h"

namespace xcompress {

// Unpacks the gzip tar read from `in` into the folder `dest`, entry by entry
// in archive order. A stream that is not gzip fails before anything is
// written; on any failure what was unpacked so far stays.
xerrors::Error UnTarGz(std::istream& in, const std::string& dest);

// True when `path` exists and is a folder (a link to a folder counts).
bool ExistDir(const std::string& path);

}  // namespace xcompress
