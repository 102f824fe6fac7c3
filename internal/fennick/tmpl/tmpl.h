#pragma once
// The configuration template language of fennick: double-brace actions in
// text, the subset of Go's text/template syntax that configuration
// templates use.
//
//   text and {{pipeline}} actions; "{{- " and " -}}" trim the white space
//   of the text before or after; {{/* comments */}};
//   pipelines of commands joined by "|" (the value of one command is the
//   last argument of the next), parenthesised pipelines as arguments;
//   literals: "interpreted" and `raw` strings, numbers, true, false, nil;
//   variables: "$x := pipeline" declares, "$x = pipeline" assigns, "$" is
//   the data (templates run without data, so "$" and "." start as nil);
//   {{if}} {{else if}} {{else}} {{end}}; {{range}} over lists, with
//   "$v :=" or "$i, $v :=" and {{else}}; {{with}} with {{else}};
//   the functions eq, ne, lt, le, gt, ge, and, or, not, len, index, print,
//   printf and println, plus the functions the caller supplies.
//
// Output is not HTML-escaped. Anything else (field access, define, template,
// block, break, continue, else with, character constants, unknown functions)
// is refused when parsing, with an error naming the construct and its line:
// "template: NAME:LINE: ...". Errors while executing read
// "template: NAME:LINE: executing "NAME" at <...>: ...".
//
// Thread safety: a parsed Template is immutable; Execute may run on several
// threads at once when the supplied functions allow it.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/fennick/tmpl/value.h"
#include "pkg/xerrors/error.h"

namespace tmpl {

// A function callable from a template; it checks its own arguments.
using Func = std::function<xerrors::Result<Value>(const std::vector<Value>& args)>;
using FuncMap = std::map<std::string, Func, std::less<>>;

// The arguments of a function that takes exactly `want` texts, or the
// template language's error for a wrong count or type.
xerrors::Result<std::vector<std::string>> StringArgs(std::string_view func, const std::vector<Value>& args,
                                                     size_t want);

struct Node;

class Template {
 public:
  static xerrors::Result<Template> Parse(const std::string& name, std::string_view text, FuncMap funcs);

  // Runs the template with no data.
  xerrors::Result<std::string> Execute() const;

  const std::string& name() const { return name_; }

 private:
  Template(std::string name, std::shared_ptr<const Node> root, std::shared_ptr<const FuncMap> funcs)
      : name_(std::move(name)), root_(std::move(root)), funcs_(std::move(funcs)) {}

  std::string name_;
  std::shared_ptr<const Node> root_;
  std::shared_ptr<const FuncMap> funcs_;
};

}  // namespace tmpl
