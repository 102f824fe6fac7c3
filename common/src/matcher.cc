/*
 * Runs rule chunks and free expressions in a pool of Lua states, each with its own mutex and a
 * cache of compiled chunks. A call picks the thread's slot, puts its inputs in a RunContext on the
 * C++ stack and enters Lua through lua_pcall; the protected function compiles or finds the chunk,
 * arms the budget and leaves one result, which becomes an Outcome. The LuaPool calls that are
 * handed a slot take no lock themselves, so the caller must hold the slot's mutex, as
 * Matcher::evaluate does.
 */
#include "common/src/matcher.h"

#include <algorithm>
#include <cstring>
#include <thread>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include "common/src/lua_expr.h"
#include "common/src/matcher_internal.h"
#include "common/src/plugin_log.h"

namespace cdn_common {
namespace detail {
namespace {

constexpr const char* kTag = "cdn_common";

// Each thread keeps one index for its life, so it keeps meeting the same slot
// (and the chunks cached there).
size_t threadIndex() {
  static std::atomic<size_t> next{0};
  thread_local const size_t index = next.fetch_add(1);
  return index;
}

struct RunContext {
  LuaSlot* slot = nullptr;
  uint64_t id = 0;
  const std::string* chunk = nullptr;  // compiled when not cached yet
  const std::vector<ChunkArgument>* args = nullptr;
  std::string* error = nullptr;
  // Set when loadSandboxed refused the chunk and has already written its message to `error`;
  // errors raised by Lua arrive through lua_pcall's return code instead.
  bool compile_failed = false;
};

std::string errorText(lua_State* L) {
  const char* msg = lua_tostring(L, -1);
  return msg != nullptr ? msg : "unknown error";
}

// The map entry goes last because it holds both the registry reference and the list position that
// the first two steps need.
void drop(lua_State* L, LuaSlot& slot, std::unordered_map<uint64_t, LuaSlot::Cached>::iterator it) {
  luaL_unref(L, LUA_REGISTRYINDEX, it->second.ref);
  slot.recent.erase(it->second.place);
  slot.chunks.erase(it);
}

// Everything that can raise a Lua error (also memory errors) runs inside
// lua_pcall, so the interpreter never panics.
void prepareIn(lua_State* L, RunContext* ctx) {
  LuaSlot& slot = *ctx->slot;
  if (auto it = slot.chunks.find(ctx->id); it != slot.chunks.end()) {
    // Moving the node to the front keeps the stored position valid, so the map entry needs no
    // update.
    slot.recent.splice(slot.recent.begin(), slot.recent, it->second.place);
    return;
  }
  // The back of the list is the id used longest ago. The list and the map hold the same ids, so
  // this lookup finds its entry.
  if (slot.chunks.size() >= LuaSlot::kMaxChunks) drop(L, slot, slot.chunks.find(slot.recent.back()));
  bool loaded = slot.state.loadSandboxed(*ctx->chunk, "rule", *ctx->error);
  if (!loaded && !slot.chunks.empty() && ctx->error->find("not enough memory") != std::string::npos) {
    // The state is full: start the cache afresh and try once more.
    while (!slot.chunks.empty()) drop(L, slot, slot.chunks.begin());
    // Dropping the references only makes the old chunks unreachable; the full collection gives
    // their memory back before the second try.
    lua_gc(L, LUA_GCCOLLECT);
    loaded = slot.state.loadSandboxed(*ctx->chunk, "rule", *ctx->error);
  }
  if (!loaded) {
    ctx->compile_failed = true;
    return;
  }
  // luaL_ref pops the function and may raise a memory error, so it comes before the list and map
  // are touched: a failure here leaves both unchanged.
  const int ref = luaL_ref(L, LUA_REGISTRYINDEX);
  slot.recent.push_front(ctx->id);
  slot.chunks.emplace(ctx->id, LuaSlot::Cached{ref, slot.recent.begin()});
}

int prepareProtected(lua_State* L) {
  prepareIn(L, static_cast<RunContext*>(lua_touserdata(L, 1)));
  return 0;
}

int runProtected(lua_State* L) {
  auto* ctx = static_cast<RunContext*>(lua_touserdata(L, 1));
  lua_settop(L, 0);
  prepareIn(L, ctx);
  if (ctx->compile_failed) return 0;
  const auto& args = *ctx->args;
  luaL_checkstack(L, static_cast<int>(args.size()) + 1, "too many rule arguments");
  // prepareIn has either cached this id or set compile_failed, so at() finds it.
  lua_rawgeti(L, LUA_REGISTRYINDEX, ctx->slot->chunks.at(ctx->id).ref);
  for (const ChunkArgument& a : args) {
    if (a.is_bool) {
      lua_pushboolean(L, a.flag ? 1 : 0);
    } else {
      lua_pushlstring(L, a.text->data(), a.text->size());
    }
  }
  // Armed afresh for each run, just before the call; otherwise a run would start with what the
  // previous one left over.
  ctx->slot->state.resetBudget();
  lua_call(L, static_cast<int>(args.size()), 1);
  return 1;
}

// Compiles the text on each call and bypasses the chunk cache, so one-off expressions evict no
// rules.
int evaluateProtected(lua_State* L) {
  auto* ctx = static_cast<RunContext*>(lua_touserdata(L, 1));
  lua_settop(L, 0);
  if (!ctx->slot->state.loadSandboxed(*ctx->chunk, "expression", *ctx->error)) {
    ctx->compile_failed = true;
    return 0;
  }
  ctx->slot->state.resetBudget();
  lua_call(L, 0, 1);
  return 1;
}

Outcome protectedCall(LuaState& state, lua_CFunction fn, RunContext& ctx, std::string& error) {
  lua_State* L = state.get();
  if (L == nullptr || !state.ok()) {
    error = "no Lua state";
    return Outcome::kError;
  }
  const int top = lua_gettop(L);
  lua_pushcfunction(L, fn);
  lua_pushlightuserdata(L, &ctx);
  const int rc = lua_pcall(L, 1, 1, 0);
  Outcome out;
  if (rc != LUA_OK) {
    error = lua_type(L, -1) == LUA_TSTRING ? errorText(L) : "unknown error";
    out = Outcome::kError;
  } else if (ctx.compile_failed) {
    // The protected function returned nothing, which lua_pcall pads to nil; without this case a
    // chunk that failed to compile would read as kFalse.
    out = Outcome::kError;
  } else {
    out = lua_toboolean(L, -1) ? Outcome::kTrue : Outcome::kFalse;
  }
  lua_settop(L, top);
  return out;
}

}  // namespace

LuaPool::LuaPool(size_t slots) {
  // At least one slot, since slotForThisThread divides by the count.
  slots = std::max<size_t>(slots, 1);
  slots_.reserve(slots);
  for (size_t i = 0; i < slots; ++i) slots_.push_back(std::make_unique<LuaSlot>());
}

// With 4 slots, the threads with index 1 and 5 both get slot 1, so a slot can still be contended.
LuaSlot& LuaPool::slotForThisThread() { return *slots_[threadIndex() % slots_.size()]; }

bool LuaPool::prepare(LuaSlot& slot, uint64_t id, const std::string& chunk, std::string& error) {
  RunContext ctx{&slot, id, &chunk, nullptr, &error};
  LuaState& state = slot.state;
  lua_State* L = state.get();
  if (L == nullptr || !state.ok()) {
    error = "no Lua state";
    return false;
  }
  const int top = lua_gettop(L);
  lua_pushcfunction(L, &prepareProtected);
  lua_pushlightuserdata(L, &ctx);
  const int rc = lua_pcall(L, 1, 0, 0);
  if (rc != LUA_OK) error = errorText(L);
  lua_settop(L, top);
  return rc == LUA_OK && !ctx.compile_failed;
}

Outcome LuaPool::run(LuaSlot& slot, uint64_t id, const std::string& chunk, const std::vector<ChunkArgument>& args,
                     std::string& error) {
  RunContext ctx{&slot, id, &chunk, &args, &error};
  return protectedCall(slot.state, &runProtected, ctx, error);
}

Outcome LuaPool::evaluate(LuaSlot& slot, const std::string& text, std::string& error) {
  std::string chunk = "return " + text;
  // The id 0 is a filler: evaluateProtected does not read it.
  RunContext ctx{&slot, 0, &chunk, nullptr, &error};
  return protectedCall(slot.state, &evaluateProtected, ctx, error);
}

void LuaPool::release(uint64_t id) {
  // Several slots may have cached the same id. They are locked one at a time, so runs on the other
  // slots go on meanwhile.
  for (auto& slot : slots_) {
    std::lock_guard<std::mutex> lock(slot->mu);
    auto it = slot->chunks.find(id);
    if (it == slot->chunks.end()) continue;
    drop(slot->state.get(), *slot, it);  // only a live state holds chunks
  }
}

}  // namespace detail

namespace {
size_t defaultSlotCount() {
  const unsigned hw = std::thread::hardware_concurrency();
  // hardware_concurrency() may return 0 when the count is unknown, which gives 1 slot; 32 hardware
  // threads give 16.
  return std::clamp<size_t>(hw == 0 ? 1 : hw, 1, 16);
}
}  // namespace

Matcher& Matcher::getInstance() {
  static Matcher instance(defaultSlotCount());
  return instance;
}

Matcher::Matcher(size_t slots) : pool_(std::make_shared<detail::LuaPool>(slots)) {}

Matcher::~Matcher() = default;

size_t Matcher::slotCount() const { return pool_->size(); }

bool Matcher::match(const LuaExpr& expr, RequestVariables& vars) { return expr.match(vars); }

bool Matcher::evaluate(std::string_view lua_text) {
  // The text ends at its first zero byte, as a C string would.
  const size_t nul = lua_text.find('\0');
  if (nul != std::string_view::npos) lua_text = lua_text.substr(0, nul);
  detail::LuaSlot& slot = pool_->slotForThisThread();
  std::string error;
  detail::Outcome out;
  {
    // The lock covers the evaluation only; a failure is logged after it is released.
    std::lock_guard<std::mutex> lock(slot.mu);
    out = pool_->evaluate(slot, std::string(lua_text), error);
  }
  if (out == detail::Outcome::kError) {
    CDN_LOG(kError, detail::kTag, "Lua expression failed (counted as no match): %s", error.c_str());
    return false;
  }
  return out == detail::Outcome::kTrue;
}

}  // namespace cdn_common
