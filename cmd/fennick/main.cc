// fennick: the one-shot command line that update scripts call.
//
//   fennick env bool NAME               status 0 when NAME holds a true boolean text
//   fennick env exists NAME             status 0 when NAME is set, even empty
//   fennick url parse host|port URL     prints the URL's host or port
//   fennick file appendIfExists PATH LINE
//                                       status 0 when LINE was appended, 1 when present
//   fennick toml get FILE KEY [DEFAULT] prints the value at KEY, or DEFAULT
//   fennick toml set FILE KEY VALUE     sets KEY to the JSON VALUE; status 1 on failure
//   fennick config gen TEMPLATE OUTPUT  renders TEMPLATE into OUTPUT
//
// Truth values are the exit status; values are printed without a trailing
// newline so a script can capture them with $(...). A failure that is not a
// truth value is a fatal line on standard error ("2006/01/02 15:04:05 " and
// the error) with status 1. Missing words read as empty texts, surplus words
// are ignored, and a group or verb not listed does nothing (status 0).

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/fennick/config/config.h"
#include "internal/fennick/env/env.h"
#include "internal/fennick/file/file.h"
#include "internal/fennick/url/url.h"
#include "pkg/stdlog/stdlog.h"
#include "pkg/tomlTools/tomlTools.h"
#include "pkg/xerrors/error.h"
#include "pkg/xfs/xfs.h"

namespace {

// The words after the program name; a missing word is the empty text.
class Args {
 public:
  Args(int argc, char** argv) : words_(argv + (argc > 0 ? 1 : 0), argv + argc) {}
  std::string operator[](size_t i) const { return i < words_.size() ? words_[i] : std::string(); }

 private:
  std::vector<std::string> words_;
};

[[noreturn]] void toShellBool(bool value) { std::exit(value ? 0 : 1); }

[[noreturn]] void Fatal(const xerrors::Error& err) {
  stdlog::Write(err.Text() + "\n");
  std::exit(1);
}

void Print(std::string_view text) { xfs::WriteAll(1, text); }

// Prints the value or ends the process with the error.
void PrintOrFatal(const xerrors::Result<std::string>& r) {
  if (!r.ok()) Fatal(r.error());
  Print(*r);
}

void EnvBool(const Args& a) { toShellBool(fennick::env::Bool(a[2])); }
void EnvExists(const Args& a) { toShellBool(fennick::env::Exists(a[2])); }

void UrlParse(const Args& a) {
  if (a[2] == "host") PrintOrFatal(fennick::url::ParseHost(a[3]));
  if (a[2] == "port") PrintOrFatal(fennick::url::ParsePort(a[3]));
}

void FileAppendIfExists(const Args& a) {
  auto appended = fennick::file::AppendIFExists(a[2], a[3]);
  if (!appended.ok()) Fatal(appended.error());
  toShellBool(*appended);
}

void TomlGet(const Args& a) {
  const std::string value = tomlTools::Get(a[2], a[3]);
  Print(value.empty() ? a[4] : value);
}

void TomlSet(const Args& a) { toShellBool(!tomlTools::Set(a[2], a[3], a[4])); }

void ConfigGen(const Args& a) {
  if (auto err = fennick::config::Gen(a[2], a[3])) Fatal(err);
}

struct Command {
  std::string_view group;
  std::string_view verb;
  // Given every word: [0] the group, [1] the verb, [2] on the verb's arguments.
  void (*run)(const Args&);
};

constexpr Command kCommands[] = {
    {"env", "bool", EnvBool},
    {"env", "exists", EnvExists},
    {"url", "parse", UrlParse},
    {"file", "appendIfExists", FileAppendIfExists},
    {"toml", "get", TomlGet},
    {"toml", "set", TomlSet},
    {"config", "gen", ConfigGen},
};

}  // namespace

int main(int argc, char** argv) {
  const Args words(argc, argv);
  for (const Command& c : kCommands) {
    if (words[0] == c.group && words[1] == c.verb) {
      c.run(words);
      break;
    }
  }
  return 0;
}
