#pragma once
// Minification of HTML, CSS and JavaScript response bodies (read-response
// step, 200 replies), as a whole-body rewrite after decompression and before
// HTTPS links and compression. Bodies above the rewrite bound
// (ts_edge_transaction.h) pass through unbuffered and unchanged.
//
// The minifiers are hand-written scanners, linear in the body:
//   htmlMinify  pre, textarea and script blocks are kept (scripts minified
//               with jsMinify); elsewhere every run of whitespace becomes one
//               blank, and a run made only of line breaks and tabs between
//               two non-blank characters becomes one blank too (so
//               "Hello\nworld" stays two words); such a run at either end of
//               the text goes.
//   cssMinify   whitespace around { } : ; , removed; ",<blanks, dots, #,
//               digits>{" becomes "{"; ";<blanks>;" becomes ";"; comments
//               removed (not one that holds a carriage return); then the
//               first pass again.
//   jsMinify    the JSMin algorithm (early form), starting with ";"; on a
//               failure ("!Unterminated ...") the script passes unchanged.
//
// Thread safety: pure functions; minify() reads the host under the
// configuration lock.

#include <string>
#include <string_view>

#include "plugins/tavrel/compression.h"
#include "plugins/tavrel/config/host_config.h"
#include "plugins/tavrel/edge_transaction.h"

namespace tavrel {

std::string htmlMinify(std::string_view html);
std::string cssMinify(std::string_view css);
std::string jsMinify(std::string_view js);

// The JSMin run; throws nothing: returns false with `error` set on failure.
bool jsMinifyChecked(std::string_view js, std::string& out, std::string& error);

// Adds the minifiers that the kinds text (the rule's suffix when it carries
// auto_minify, else the host's auto_minify) asks for and the content type
// names. Nothing when the rule disables performance features or the body is
// still encoded.
void minify(EdgeTransaction& txn, const HostConfig& host, const PageRuleSettings* rule, OriginEncoding encoding);
void minify(EdgeTransaction& txn, const PageRuleSettings* rule, OriginEncoding encoding);

}  // namespace tavrel
