#include "common/src/lua_state.h"

#include <cstdlib>
#include <string>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include "common/src/plugin_log.h"

namespace cdn_common {
namespace {

constexpr const char* kTag = "cdn_common";
constexpr int kHookEvery = 1000;

struct Budget {
  int64_t remaining = 0;
};

void* boundedAlloc(void* ud, void* ptr, size_t osize, size_t nsize) {
  auto* a = static_cast<LuaState::Allocator*>(ud);
  const size_t old_size = ptr != nullptr ? osize : 0;  // for a new block osize is a type tag
  if (nsize == 0) {
    std::free(ptr);
    a->in_use -= old_size;
    return nullptr;
  }
  if (nsize > old_size && a->in_use - old_size + nsize > a->limit) return nullptr;  // Lua raises a memory error
  void* p = std::realloc(ptr, nsize);
  if (p == nullptr) return nullptr;
  a->in_use = a->in_use - old_size + nsize;
  return p;
}

Budget*& budgetOf(lua_State* L) { return *static_cast<Budget**>(lua_getextraspace(L)); }

void countHook(lua_State* L, lua_Debug*) {
  Budget* b = budgetOf(L);
  if (b == nullptr) return;
  b->remaining -= kHookEvery;
  if (b->remaining <= 0) luaL_error(L, "instruction budget exhausted");
}

int onPanic(lua_State* L) {
  const char* msg = lua_tostring(L, -1);
  logFormat(LogLevel::kError, kTag, __FILE__, __LINE__, "onPanic", "unprotected Lua error: %s",
            msg != nullptr ? msg : "unknown error");
  return 0;  // Lua aborts after this
}

// Builds the sandbox environment; runs once per state with the full globals.
// Library views are copies without the functions that reach outside the
// sandbox (string.dump hands out bytecode), wrapped read-only so no chunk can
// leave anything behind for the next one. String values reach the string
// view through their metatable too.
constexpr const char* kSandboxChunk = R"lua(
local pairs, error, setmetatable, getmetatable = pairs, error, setmetatable, getmetatable
local function readonly(t, name)
  return setmetatable({}, {
    __index = t,
    __newindex = function() error("attempt to modify read-only table '" .. name .. "'", 2) end,
    __metatable = false,
  })
end
local function copy(lib, skip)
  local t = {}
  for k, v in pairs(lib) do
    if not skip[k] then t[k] = v end
  end
  return t
end
local function containsIn(source, search)
  for _, a in pairs(source) do
    for _, b in pairs(search) do
      if a == b then return true end
    end
  end
  return false
end
local sandbox_string = readonly(copy(string, { dump = true }), "string")
-- Methods of string values ("":rep()) come from the same view, not the library.
getmetatable("").__index = sandbox_string
return readonly({
  string = sandbox_string,
  table = readonly(copy(table, {}), "table"),
  math = readonly(copy(math, { random = true, randomseed = true }), "math"),
  containsIn = containsIn,
}, "_ENV")
)lua";

}  // namespace

LuaState::LuaState(size_t memory_limit) {
  alloc_.limit = memory_limit;
  L_ = lua_newstate(&boundedAlloc, &alloc_);
  if (L_ == nullptr) {
    CDN_LOG(kError, kTag, "cannot create a Lua state");
    return;
  }
  lua_atpanic(L_, &onPanic);
  budgetOf(L_) = nullptr;
  // Only what the sandbox hands out; io, os, package and debug are never opened.
  luaL_requiref(L_, LUA_GNAME, luaopen_base, 1);
  luaL_requiref(L_, LUA_STRLIBNAME, luaopen_string, 1);
  luaL_requiref(L_, LUA_TABLIBNAME, luaopen_table, 1);
  luaL_requiref(L_, LUA_MATHLIBNAME, luaopen_math, 1);
  lua_settop(L_, 0);
  if (!buildSandbox()) {
    CDN_LOG(kError, kTag, "cannot build the Lua sandbox");
    return;
  }
  lua_sethook(L_, &countHook, LUA_MASKCOUNT, kHookEvery);
}

LuaState::~LuaState() {
  if (L_ != nullptr) {
    delete budgetOf(L_);
    lua_close(L_);
  }
}

bool LuaState::buildSandbox() {
  if (luaL_loadbufferx(L_, kSandboxChunk, std::char_traits<char>::length(kSandboxChunk), "=sandbox", "t") !=
          LUA_OK ||
      lua_pcall(L_, 0, 1, 0) != LUA_OK) {
    const char* msg = lua_tostring(L_, -1);
    CDN_LOG(kError, kTag, "sandbox: %s", msg != nullptr ? msg : "unknown error");
    lua_settop(L_, 0);
    return false;
  }
  sandbox_ref_ = luaL_ref(L_, LUA_REGISTRYINDEX);
  budgetOf(L_) = new Budget();
  return sandbox_ref_ >= 0;
}

bool LuaState::loadSandboxed(std::string_view chunk, std::string_view chunk_name, std::string& error) {
  if (!ok()) {
    error = "no Lua state";
    return false;
  }
  const std::string name = "=" + std::string(chunk_name);
  // Text mode only: precompiled bytecode can break the interpreter's invariants.
  if (luaL_loadbufferx(L_, chunk.data(), chunk.size(), name.c_str(), "t") != LUA_OK) {
    const char* msg = lua_tostring(L_, -1);
    error = msg != nullptr ? msg : "unknown error";
    lua_pop(L_, 1);
    return false;
  }
  lua_rawgeti(L_, LUA_REGISTRYINDEX, sandbox_ref_);
  if (lua_setupvalue(L_, -2, 1) == nullptr) {  // a main chunk's first upvalue is _ENV
    lua_pop(L_, 2);
    error = "chunk has no environment";
    return false;
  }
  return true;
}

void LuaState::resetBudget(uint64_t budget) {
  if (Budget* b = budgetOf(L_); b != nullptr) b->remaining = static_cast<int64_t>(budget);
}

}  // namespace cdn_common
