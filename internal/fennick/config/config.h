#pragma once
// Rendering a configuration file from a template ("fennick config gen
// TEMPLATE OUTPUT"). The template language is internal/fennick/tmpl with the
// functions "env" (name, default) and "envArray" (name) of pkg/tmplFuncs; it
// runs without data.
//
// Thread safety: a plain function.

#include <string>

#include "pkg/xerrors/error.h"

namespace fennick::config {

// The name templates are parsed under; it appears in template errors.
inline constexpr const char* kTemplateName = "configTmpl";

// Reads the template, parses and executes it, and writes the result through
// the agent's file writer (xfs::WriteWithFs): missing parent folders are
// created with mode 0755 and the file is replaced whole with mode 0644. The
// output is not touched when reading, parsing or executing fails. An error
// carries the place where it was raised after its message.
xerrors::Error Gen(const std::string& template_path, const std::string& output_path);

}  // namespace fennick::config
