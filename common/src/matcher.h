#pragma once
// The Lua side of rule expressions: the process's Lua interpreter states and
// the evaluation of compiled expressions (lua_expr.h) in the sandbox
// (lua_state.h).
//
// States: a fixed pool of LuaState slots, each behind its own mutex; a thread
// keeps using the slot it was first given. With one slot every evaluation of
// every plug-in is serialised on one state, and adding transaction threads
// makes it slower (20 rules per request: about 100k requests/s on one
// thread, 55k on eight); the process-wide instance therefore has one slot per
// hardware thread (up to 16), which scales instead (210k on eight). Since a
// chunk can leave nothing behind in its state, which slot runs it is not
// observable. Each slot caches the compiled chunks of the
// LuaExprs it has run, up to LuaSlot::kMaxChunks (least recently used out,
// compiled again on their next run), so any number of rules fits in a
// state's memory limit; a LuaExpr's destructor drops its chunk from every
// slot. Compiled rules normally run as predicate trees (lua_expr.h) and
// reach a state only when the tree cannot express them.
//
// Outcome of an evaluation: the truth value (Lua's rules) of the chunk's
// first result; no result, a compile error, a runtime error, an exhausted
// instruction budget or memory limit all count as false (and are logged).
//
// Thread safety: every method may be called from any thread.

#include <cstddef>
#include <memory>
#include <string_view>

#include "common/src/handlers.h"

namespace cdn_common {

class LuaExpr;

namespace detail {
class LuaPool;
}

class Matcher {
 public:
  // The process-wide instance, built on first use.
  static Matcher& getInstance();

  // A private matcher with `slots` states (tests and benchmarks).
  explicit Matcher(size_t slots);
  ~Matcher();
  Matcher(const Matcher&) = delete;
  Matcher& operator=(const Matcher&) = delete;

  // Evaluates a compiled expression for one request, in the states of the
  // matcher the expression was compiled for (same as expr.match(vars)).
  bool match(const LuaExpr& expr, RequestVariables& vars);

  // Evaluates a Lua expression text as the chunk "return <text>" in the
  // sandbox (compiled on every call; tests and diagnostics).
  bool evaluate(std::string_view lua_text);

  size_t slotCount() const;
  const std::shared_ptr<detail::LuaPool>& pool() const { return pool_; }

 private:
  std::shared_ptr<detail::LuaPool> pool_;
};

}  // namespace cdn_common
