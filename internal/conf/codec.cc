// TOML reading and writing of the configuration record.

#include <fmt/format.h>

#include <limits>
#include <map>
#include <toml++/toml.h>
#include <variant>

#include "internal/conf/conf.h"

namespace conf {

namespace {

using entity::AtsConfiguration;
using entity::CompileBBRConfiguration;
using entity::ConfigurationOption;
using entity::HeartUpConfig;
using entity::HttpConfiguration;
using entity::KeepaliveCommand;
using entity::LogConfiguration;
using entity::RabbitMQConfiguration;
using entity::ReportConfiguration;

std::string_view TypeName(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "date-time";
    case toml::node_type::array: return "array";
    case toml::node_type::table: return "table";
    default: return "nothing";
  }
}

// Reads typed fields out of one table. The first error is kept and later
// reads do nothing. Errors name the key and the types, never the value: the
// file holds secrets.
class Reader {
 public:
  Reader(std::string source) : source_(std::move(source)) {}

  xerrors::Error err() const { return err_; }

  void Fail(const std::string& key, std::string_view want, const toml::node& got) {
    if (err_) return;
    const auto& at = got.source().begin;
    err_ = xerrors::Error::Plain(fmt::format("toml: {}:{}:{}: key {}: cannot decode {} into {}", source_, at.line,
                                             at.column, key, TypeName(got), want));
  }
  void FailRange(const std::string& key, std::string_view want, const toml::node& got) {
    if (err_) return;
    const auto& at = got.source().begin;
    err_ = xerrors::Error::Plain(
        fmt::format("toml: {}:{}:{}: key {}: value out of range for {}", source_, at.line, at.column, key, want));
  }

  static std::string Join(const std::string& path, std::string_view key) {
    return path.empty() ? std::string(key) : path + "." + std::string(key);
  }

  void Str(const toml::table& t, const std::string& path, std::string_view key, std::string& out) {
    const toml::node* n = t.get(key);
    if (!n || err_) return;
    if (auto v = n->as_string()) {
      out = v->get();
    } else {
      Fail(Join(path, key), "string", *n);
    }
  }
  void Bool(const toml::table& t, const std::string& path, std::string_view key, bool& out) {
    const toml::node* n = t.get(key);
    if (!n || err_) return;
    if (auto v = n->as_boolean()) {
      out = v->get();
    } else {
      Fail(Join(path, key), "bool", *n);
    }
  }
  template <typename Int>
  void Integer(const toml::table& t, const std::string& path, std::string_view key, Int& out) {
    const toml::node* n = t.get(key);
    if (!n || err_) return;
    Int v;
    if (IntValue(*n, Join(path, key), v)) out = v;
  }
  template <typename Int>
  bool IntValue(const toml::node& n, const std::string& key, Int& out) {
    constexpr std::string_view want = std::is_same_v<Int, int32_t>    ? "int32"
                                      : std::is_same_v<Int, uint16_t> ? "uint16"
                                                                      : "int";
    auto v = n.as_integer();
    if (!v) {
      Fail(key, want, n);
      return false;
    }
    int64_t x = v->get();
    if (x < static_cast<int64_t>(std::numeric_limits<Int>::min()) ||
        x > static_cast<int64_t>(std::numeric_limits<Int>::max())) {
      FailRange(key, want, n);
      return false;
    }
    out = static_cast<Int>(x);
    return true;
  }
  const toml::array* Array(const toml::table& t, const std::string& path, std::string_view key) {
    const toml::node* n = t.get(key);
    if (!n || err_) return nullptr;
    if (auto a = n->as_array()) return a;
    Fail(Join(path, key), "slice", *n);
    return nullptr;
  }
  void StrList(const toml::table& t, const std::string& path, std::string_view key, std::vector<std::string>& out) {
    const toml::array* a = Array(t, path, key);
    if (!a) return;
    std::vector<std::string> v;
    for (const toml::node& e : *a) {
      auto s = e.as_string();
      if (!s) return Fail(Join(path, key), "string", e);
      v.push_back(s->get());
    }
    out = std::move(v);
  }
  void PortList(const toml::table& t, const std::string& path, std::string_view key,
                std::optional<std::vector<uint16_t>>& out) {
    const toml::array* a = Array(t, path, key);
    if (!a) return;
    std::vector<uint16_t> v;
    for (const toml::node& e : *a) {
      uint16_t p;
      if (!IntValue(e, Join(path, key), p)) return;
      v.push_back(p);
    }
    out = std::move(v);
  }
  const toml::table* Table(const toml::table& t, const std::string& path, std::string_view key) {
    const toml::node* n = t.get(key);
    if (!n || err_) return nullptr;
    if (auto tb = n->as_table()) return tb;
    Fail(Join(path, key), "struct", *n);
    return nullptr;
  }

 private:
  std::string source_;
  xerrors::Error err_;
};

void ReadLog(Reader& r, const toml::table& t, LogConfiguration& c) {
  const std::string p = "log";
  r.Str(t, p, "logPrefix", c.logPrefix);
  r.Str(t, p, "logLevel", c.logLevel);
  r.Integer(t, p, "fileMaxSize", c.fileMaxSize);
  r.Bool(t, p, "printConsole", c.printConsole);
}

void ReadReport(Reader& r, const toml::table& t, ReportConfiguration& c) {
  const std::string p = "reportOption";
  r.Str(t, p, "uploadUrl", c.uploadUrl);
  r.Str(t, p, "upSatatUrl", c.upSatatUrl);
  r.Integer(t, p, "upStatInterval", c.upStatInterval);
  r.Str(t, p, "unknownSiteFlows", c.unknownSiteFlows);
  r.Str(t, p, "per10minute", c.per10minute);
  r.Str(t, p, "pre1minute", c.pre1minute);
  r.Str(t, p, "uploadAddr", c.uploadAddr);
  r.Str(t, p, "realFlowPath", c.realFlowPath);
  r.Str(t, p, "WAFLoggingPath", c.WAFLoggingPath);
  r.Str(t, p, "levelDBPath", c.levelDBPath);
  r.Str(t, p, "uploadWsUrl", c.uploadWsUrl);
  r.Str(t, p, "uploadHttpUrl", c.uploadHttpUrl);
  r.Integer(t, p, "sendTimeoutForHttp", c.sendTimeoutForHttp);
}

void ReadRabbit(Reader& r, const toml::table& t, RabbitMQConfiguration& c) {
  const std::string p = "confOption.rabbitMqOption";
  r.Str(t, p, "rabbitUrl", c.rabbitUrl);
  r.Str(t, p, "rabbitExchangeName", c.rabbitExchangeName);
  r.Str(t, p, "exchangeType", c.exchangeType);
  r.Str(t, p, "routingKey", c.routingKey);
  r.Str(t, p, "queueName", c.queueName);
}

void ReadConfOption(Reader& r, const toml::table& t, ConfigurationOption& c) {
  const std::string p = "confOption";
  r.Str(t, p, "savePath", c.savePath);
  r.Str(t, p, "atsRoot", c.atsRoot);
  r.Str(t, p, "tsOriginConfigPath", c.tsOriginConfigPath);
  r.Str(t, p, "certPath", c.certPath);
  r.Str(t, p, "priPath", c.priPath);
  if (const toml::table* u = r.Table(t, p, "unReloadableConf")) {
    std::map<std::string, std::vector<std::string>> m;
    const std::string up = p + ".unReloadableConf";
    for (const auto& [k, v] : *u) {
      std::vector<std::string> list;
      r.StrList(*u, up, k.str(), list);
      m[std::string(k.str())] = std::move(list);
    }
    c.unReloadableConf = std::move(m);
  }
  r.Integer(t, p, "certOwnUid", c.certOwnUid);
  r.Integer(t, p, "certOwnGid", c.certOwnGid);
  r.StrList(t, p, "remapAppendLines", c.remapAppendLines);
  r.PortList(t, p, "reservedPort", c.reservedPort);
  r.Str(t, p, "logPipePath", c.logPipePath);
  r.StrList(t, p, "permanents", c.permanents);
  r.StrList(t, p, "additionRawCacheTimes", c.additionRawCacheTimes);
  if (const toml::table* rb = r.Table(t, p, "rabbitMqOption")) ReadRabbit(r, *rb, c.rabbitMqOption);
  r.Str(t, p, "IPResourcePath", c.IPResourcePath);
}

void ReadHeart(Reader& r, const toml::table& t, HeartUpConfig& c) {
  const std::string p = "heartOption";
  r.Str(t, p, "addr", c.addr);
  r.Integer(t, p, "internal", c.internal);
}

void ReadAts(Reader& r, const toml::table& t, AtsConfiguration& c) {
  const std::string p = "tsMgrOption";
  r.Integer(t, p, "blackIpListFlushDuration", c.blackIpListFlushDuration);
  r.Str(t, p, "launchShellPath", c.launchShellPath);
  r.Str(t, p, "launchShellCommand", c.launchShellCommand);
  r.Str(t, p, "stopShellCommand", c.stopShellCommand);
  r.Str(t, p, "ctlShellPath", c.ctlShellPath);
  r.Integer(t, p, "checkIsRunningInternal", c.checkIsRunningInternal);
  r.StrList(t, p, "AtsStartBeforeCommands", c.AtsStartBeforeCommands);
  if (const toml::array* a = r.Array(t, p, "keepalive")) {
    std::vector<KeepaliveCommand> list;
    const std::string kp = p + ".keepalive";
    for (const toml::node& e : *a) {
      auto kt = e.as_table();
      if (!kt) {
        r.Fail(kp, "struct", e);
        return;
      }
      KeepaliveCommand k;
      r.Str(*kt, kp, "name", k.name);
      r.Str(*kt, kp, "isRunning", k.isRunning);
      r.Str(*kt, kp, "restart", k.restart);
      list.push_back(std::move(k));
    }
    c.keepalive = std::move(list);
  }
}

void ReadHttp(Reader& r, const toml::table& t, HttpConfiguration& c) {
  const std::string p = "http";
  r.Str(t, p, "listenAddr", c.listenAddr);
  r.Str(t, p, "accessLog", c.accessLog);
  r.StrList(t, p, "allowList", c.allowList);
  r.Str(t, p, "accessToken", c.accessToken);
}

void ReadBBR(Reader& r, const toml::table& t, CompileBBRConfiguration& c) {
  r.Str(t, "bbr", "addr", c.addr);
  r.Str(t, "bbr", "token", c.token);
}

// ---- writing ----

// A TOML value tree; std::map keeps keys in byte order.
struct Value;
using Table = std::map<std::string, Value>;
struct Value {
  std::variant<std::string, int64_t, bool, std::vector<Value>, Table, std::vector<Table>> v;
  bool IsTable() const {
    return std::holds_alternative<Table>(v) ||
           (std::holds_alternative<std::vector<Table>>(v) && !std::get<std::vector<Table>>(v).empty());
  }
};

Value S(const std::string& s) { return Value{s}; }
Value I(int64_t i) { return Value{i}; }
Value B(bool b) { return Value{b}; }
Value L(const std::vector<std::string>& list) {
  std::vector<Value> out;
  for (const auto& s : list) out.push_back(S(s));
  return Value{std::move(out)};
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char ch : s) {
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (ch < 0x20 || ch == 0x7f) {
          out += fmt::format("\\u{:04X}", ch);
        } else {
          out += static_cast<char>(ch);
        }
    }
  }
  out += '"';
  return out;
}

std::string Key(std::string_view k) {
  bool bare = !k.empty();
  for (char ch : k) {
    if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '-')) bare = false;
  }
  return bare ? std::string(k) : Quote(k);
}

std::string Plain(const Value& v) {
  if (auto s = std::get_if<std::string>(&v.v)) return Quote(*s);
  if (auto i = std::get_if<int64_t>(&v.v)) return std::to_string(*i);
  if (auto b = std::get_if<bool>(&v.v)) return *b ? "true" : "false";
  std::string out = "[";
  if (auto a = std::get_if<std::vector<Value>>(&v.v)) {
    for (size_t i = 0; i < a->size(); ++i) {
      if (i) out += ", ";
      out += Plain((*a)[i]);
    }
  }
  // An empty list of tables is written as an empty plain list.
  out += "]";
  return out;
}

void Emit(std::string& out, const Table& t, const std::string& path, int level) {
  const std::string indent(static_cast<size_t>(level) * 2, ' ');
  for (const auto& [k, v] : t) {
    if (v.IsTable()) continue;
    out += indent + Key(k) + " = " + Plain(v) + "\n";
  }
  for (const auto& [k, v] : t) {
    if (!v.IsTable()) continue;
    const std::string sub = path.empty() ? Key(k) : path + "." + Key(k);
    if (auto tb = std::get_if<Table>(&v.v)) {
      if (!out.empty()) out += "\n";
      out += indent + "[" + sub + "]\n";
      Emit(out, *tb, sub, level + 1);
    } else {
      for (const Table& e : std::get<std::vector<Table>>(v.v)) {
        if (!out.empty()) out += "\n";
        out += indent + "[[" + sub + "]]\n";
        Emit(out, e, sub, level + 1);
      }
    }
  }
}

Table ToTable(const Conf& c) {
  Table log{{"logPrefix", S(c.log.logPrefix)},
            {"logLevel", S(c.log.logLevel)},
            {"fileMaxSize", I(c.log.fileMaxSize)},
            {"printConsole", B(c.log.printConsole)}};
  const auto& r = c.reportOption;
  Table report{{"uploadUrl", S(r.uploadUrl)},
               {"upSatatUrl", S(r.upSatatUrl)},
               {"upStatInterval", I(r.upStatInterval)},
               {"unknownSiteFlows", S(r.unknownSiteFlows)},
               {"per10minute", S(r.per10minute)},
               {"pre1minute", S(r.pre1minute)},
               {"uploadAddr", S(r.uploadAddr)},
               {"realFlowPath", S(r.realFlowPath)},
               {"WAFLoggingPath", S(r.WAFLoggingPath)},
               {"levelDBPath", S(r.levelDBPath)},
               {"uploadWsUrl", S(r.uploadWsUrl)},
               {"uploadHttpUrl", S(r.uploadHttpUrl)},
               {"sendTimeoutForHttp", I(r.sendTimeoutForHttp)}};
  const auto& o = c.confOption;
  Table unreloadable;
  for (const auto& [k, v] : o.unReloadableConf) unreloadable[k] = L(v);
  const auto& rb = o.rabbitMqOption;
  Table rabbit{{"rabbitUrl", S(rb.rabbitUrl)},
               {"rabbitExchangeName", S(rb.rabbitExchangeName)},
               {"exchangeType", S(rb.exchangeType)},
               {"routingKey", S(rb.routingKey)},
               {"queueName", S(rb.queueName)}};
  Table confOption{{"savePath", S(o.savePath)},
                   {"atsRoot", S(o.atsRoot)},
                   {"tsOriginConfigPath", S(o.tsOriginConfigPath)},
                   {"certPath", S(o.certPath)},
                   {"priPath", S(o.priPath)},
                   {"unReloadableConf", Value{std::move(unreloadable)}},
                   {"certOwnUid", I(o.certOwnUid)},
                   {"certOwnGid", I(o.certOwnGid)},
                   {"remapAppendLines", L(o.remapAppendLines)},
                   {"logPipePath", S(o.logPipePath)},
                   {"permanents", L(o.permanents)},
                   {"additionRawCacheTimes", L(o.additionRawCacheTimes)},
                   {"rabbitMqOption", Value{std::move(rabbit)}},
                   {"IPResourcePath", S(o.IPResourcePath)}};
  // An absent list stays absent, so its default is derived again on load.
  if (o.reservedPort) {
    std::vector<Value> ports;
    for (uint16_t p : *o.reservedPort) ports.push_back(I(p));
    confOption["reservedPort"] = Value{std::move(ports)};
  }
  Table heart{{"addr", S(c.heartOption.addr)}, {"internal", I(c.heartOption.internal)}};
  const auto& a = c.tsMgrOption;
  std::vector<Table> keepalive;
  for (const auto& k : a.keepalive) {
    keepalive.push_back(Table{{"name", S(k.name)}, {"isRunning", S(k.isRunning)}, {"restart", S(k.restart)}});
  }
  Value keepaliveValue = keepalive.empty() ? Value{std::vector<Value>{}} : Value{std::move(keepalive)};
  Table ats{{"blackIpListFlushDuration", I(a.blackIpListFlushDuration)},
            {"launchShellPath", S(a.launchShellPath)},
            {"launchShellCommand", S(a.launchShellCommand)},
            {"stopShellCommand", S(a.stopShellCommand)},
            {"ctlShellPath", S(a.ctlShellPath)},
            {"checkIsRunningInternal", I(a.checkIsRunningInternal)},
            {"AtsStartBeforeCommands", L(a.AtsStartBeforeCommands)},
            {"keepalive", std::move(keepaliveValue)}};
  Table http{{"listenAddr", S(c.http.listenAddr)},
             {"accessLog", S(c.http.accessLog)},
             {"allowList", L(c.http.allowList)},
             {"accessToken", S(c.http.accessToken)}};
  Table bbr{{"addr", S(c.bbr.addr)}, {"token", S(c.bbr.token)}};
  return Table{{"launchLock", S(c.launchLock)},
               {"initialization", B(c.initialization)},
               {"httpStatsPath", S(c.httpStatsPath)},
               {"log", Value{std::move(log)}},
               {"dbPath", S(c.dbPath)},
               {"negativeLog", S(c.negativeLog)},
               {"reportOption", Value{std::move(report)}},
               {"confOption", Value{std::move(confOption)}},
               {"heartOption", Value{std::move(heart)}},
               {"tsMgrOption", Value{std::move(ats)}},
               {"updateEnvironmentOption", L(c.updateEnvironmentOption)},
               {"http", Value{std::move(http)}},
               {"bbr", Value{std::move(bbr)}}};
}

// "scheme://user:password@host" -> "scheme://user:xxxxx@host".
std::string MaskURLPassword(const std::string& url) {
  auto scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  auto start = scheme + 3;
  auto at = url.find('@', start);
  if (at == std::string::npos) return url;
  auto slash = url.find('/', start);
  if (slash != std::string::npos && slash < at) return url;
  auto colon = url.find(':', start);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "xxxxx" + url.substr(at);
}

std::string MaskSecret(const std::string& s) { return s.empty() ? s : "xxxxx"; }

// The reader's syntax errors quote a few characters of what it found ("saw
// 'abcd'", "escape sequence '\\q'"); in this file those may be part of a
// token or password, so the quoted input is left out.
std::string WithoutQuotedInput(std::string text) {
  for (const char* marker : {"saw '", "sequence '"}) {
    const std::string m = marker;
    for (size_t pos = text.find(m); pos != std::string::npos; pos = text.find(m, pos + 1)) {
      size_t start = pos + m.size();
      size_t end = text.find('\'', start);
      if (end == std::string::npos) break;
      text.replace(start, end - start, "...");
    }
  }
  return text;
}

}  // namespace

xerrors::Result<Conf> Decode(std::string_view text, std::string_view source) {
  toml::table root;
  try {
    root = toml::parse(text, source);
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    return xerrors::Error::Plain(fmt::format("toml: {}:{}:{}: {}", source, at.line, at.column,
                                             WithoutQuotedInput(std::string(e.description()))));
  }
  Conf c;
  Reader r{std::string(source)};
  r.Str(root, "", "launchLock", c.launchLock);
  r.Bool(root, "", "initialization", c.initialization);
  r.Str(root, "", "httpStatsPath", c.httpStatsPath);
  if (auto t = r.Table(root, "", "log")) ReadLog(r, *t, c.log);
  r.Str(root, "", "dbPath", c.dbPath);
  r.Str(root, "", "negativeLog", c.negativeLog);
  if (auto t = r.Table(root, "", "reportOption")) ReadReport(r, *t, c.reportOption);
  if (auto t = r.Table(root, "", "confOption")) ReadConfOption(r, *t, c.confOption);
  if (auto t = r.Table(root, "", "heartOption")) ReadHeart(r, *t, c.heartOption);
  if (auto t = r.Table(root, "", "tsMgrOption")) ReadAts(r, *t, c.tsMgrOption);
  r.StrList(root, "", "updateEnvironmentOption", c.updateEnvironmentOption);
  if (auto t = r.Table(root, "", "http")) ReadHttp(r, *t, c.http);
  if (auto t = r.Table(root, "", "bbr")) ReadBBR(r, *t, c.bbr);
  if (auto err = r.err()) return err;
  return c;
}

std::string Encode(const Conf& c) {
  std::string out;
  Emit(out, ToTable(c), "", 0);
  return out;
}

std::string Redacted(const Conf& c) {
  Conf m = c;
  m.http.accessToken = MaskSecret(m.http.accessToken);
  m.bbr.token = MaskSecret(m.bbr.token);
  for (std::string* url : {&m.confOption.rabbitMqOption.rabbitUrl, &m.heartOption.addr, &m.bbr.addr,
                           &m.reportOption.upSatatUrl, &m.reportOption.uploadHttpUrl, &m.reportOption.uploadUrl,
                           &m.reportOption.uploadWsUrl, &m.reportOption.uploadAddr}) {
    *url = MaskURLPassword(*url);
  }
  return Encode(m);
}

}  // namespace conf
