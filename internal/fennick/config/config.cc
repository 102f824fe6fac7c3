/*
 * Renders a template to a file in one pass: read, parse with the environment functions, execute
 * into a string, write. A step runs only if the one before it succeeded, so the output path first
 * comes into play when the whole text is ready.
 */
#include "internal/fennick/config/config.h"

#include <fmt/format.h>

#include <source_location>
#include <string_view>

#include "internal/fennick/tmpl/tmpl.h"
#include "pkg/tmplFuncs/tmplFuncs.h"
#include "pkg/xfs/xfs.h"

namespace fennick::config {

namespace {

// The error's message followed by where it was raised: the function, then
// its source file and line on an indented line.
xerrors::Error WithStack(const xerrors::Error& err, std::source_location at = std::source_location::current()) {
  // The default argument is evaluated at the call, so the place reported is the failing step in
  // the caller. Leading "../" steps are dropped: "../../internal/x.cc" becomes "internal/x.cc".
  std::string_view file = at.file_name();
  while (file.starts_with("../")) file.remove_prefix(3);
  return xerrors::Error::Plain(fmt::format("{}\n{}\n\t{}:{}", err.Text(), at.function_name(), file, at.line()));
}

tmpl::FuncMap Funcs() {
  tmpl::FuncMap m;
  m["env"] = [](const std::vector<tmpl::Value>& args) -> xerrors::Result<tmpl::Value> {
    // StringArgs checks the count before the indexing below; with one argument it fails with "want
    // 2 got 1".
    auto s = tmpl::StringArgs("env", args, 2);
    if (!s.ok()) return s.error();
    return tmpl::Str(tmplFuncs::GetEnv((*s)[0], (*s)[1]));
  };
  m["envArray"] = [](const std::vector<tmpl::Value>& args) -> xerrors::Result<tmpl::Value> {
    auto s = tmpl::StringArgs("envArray", args, 1);
    if (!s.ok()) return s.error();
    return tmpl::Strings(tmplFuncs::EnvArray((*s)[0]));
  };
  return m;
}

}  // namespace

xerrors::Error Gen(const std::string& template_path, const std::string& output_path) {
  auto text = xfs::ReadFile(template_path);
  if (!text.ok()) return WithStack(text.error());
  auto t = tmpl::Template::Parse(kTemplateName, *text, Funcs());
  if (!t.ok()) return WithStack(t.error());
  auto rendered = t->Execute();
  if (!rendered.ok()) return WithStack(rendered.error());
  xfs::StringReader reader(*rendered);
  if (auto err = xfs::WriteWithFs(xfs::OsFs(), reader, output_path, {xfs::WriteWithCreateParent()})) {
    return WithStack(err);
  }
  return {};
}

}  // namespace fennick::config
