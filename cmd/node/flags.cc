/*
 * Turns the arguments into a ParseResult in one pass from left to right, and also produces the
 * usage text and the argument list of the background copy. A flag's name selects a pointer to a
 * bool or a string field, and shared code below then fills that field. The first error or help
 * request ends the pass, and the result keeps the flags read before it.
 */
#include "cmd/node/flags.h"

#include <fmt/format.h>

namespace node {

namespace {

xerrors::Result<bool> ParseBool(const std::string& s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return xerrors::Error::Plain("parse error");
}

// The "=" in the prefix test lets "-daemon=1" match but not "-daemonize".
bool IsDaemonArg(const std::string& a) {
  for (const char* form : {"-daemon", "--daemon"}) {
    std::string f = form;
    if (a == f || a.rfind(f + "=", 0) == 0) return true;
  }
  return false;
}

}  // namespace

ParseResult ParseFlags(const std::vector<std::string>& args) {
  ParseResult out;
  for (size_t i = 0; i < args.size();) {
    const std::string& s = args[i];
    // A lone "-" is too short to be a flag, so it ends the parsing like a positional word.
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      if (s.size() == 2) break;  // "--" ends the flags
      minuses = 2;
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      out.err = xerrors::Error::Plain("bad flag syntax: " + s);
      return out;
    }
    // From here i points at the following argument, which a text flag without "=" takes as its
    // value.
    ++i;
    bool has_value = false;
    std::string value;
    // Only the first "=" splits, so "-c=a=b" gives the name "c" and the value "a=b". The value
    // must be cut out before name is shortened.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    bool* boolean = nullptr;
    std::string* text = nullptr;
    if (name == "version") boolean = &out.flags.version;
    else if (name == "daemon") boolean = &out.flags.daemon;
    else if (name == "c") text = &out.flags.c;
    else if (name == "pidfile") text = &out.flags.pidfile;
    else if (name == "h" || name == "help") {
      out.help = true;
      return out;
    } else {
      out.err = xerrors::Error::Plain("flag provided but not defined: -" + name);
      return out;
    }
    if (boolean) {
      if (!has_value) {
        *boolean = true;
        continue;
      }
      auto b = ParseBool(value);
      if (!b.ok()) {
        out.err = xerrors::Error::Plain(
            fmt::format("invalid boolean value \"{}\" for -{}: parse error", value, name));
        return out;
      }
      *boolean = *b;
      continue;
    }
    // This tests has_value and not an empty value, so "-c=" sets an empty text and leaves the next
    // argument alone.
    if (!has_value) {
      if (i >= args.size()) {
        out.err = xerrors::Error::Plain("flag needs an argument: -" + name);
        return out;
      }
      value = args[i++];
    }
    *text = value;
  }
  return out;
}

std::string Usage(const std::string& program) {
  return fmt::format(
      "Usage of {}:\n"
      "  -c string\n"
      "    \tconfig path (default \"./config.toml\")\n"
      "  -daemon\n"
      "    \tturn to daemon process\n"
      "  -pidfile string\n"
      "    \tsystemd pid file\n"
      "  -version\n"
      "    \tversion\n",
      program);
}

std::vector<std::string> DaemonChildArgs(const std::vector<std::string>& argv) {
  std::vector<std::string> out;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i > 0 && IsDaemonArg(argv[i])) continue;
    out.push_back(argv[i]);
  }
  return out;
}

}  // namespace node
