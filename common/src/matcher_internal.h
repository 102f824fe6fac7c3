#pragma once
// Internals shared by matcher.cc and lua_expr.cc.

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/src/lua_state.h"

namespace cdn_common::detail {

// One Lua state and the chunks compiled into it. The cache of chunks is
// bounded, least recently used first out, so a state's memory does not grow
// with the number of rules: a chunk that was dropped is compiled again when
// its rule runs next.
struct LuaSlot {
  static constexpr size_t kMaxChunks = 1024;

  struct Cached {
    int ref;                              // registry reference of the chunk
    std::list<uint64_t>::iterator place;  // in `recent`
  };

  std::mutex mu;
  LuaState state;
  std::list<uint64_t> recent;                  // LuaExpr ids, most recently used first
  std::unordered_map<uint64_t, Cached> chunks;  // LuaExpr id -> its chunk
};

// One argument of a compiled chunk, gathered before the slot is locked.
struct ChunkArgument {
  const std::string* text = nullptr;  // a Lua string argument
  bool is_bool = false;
  bool flag = false;  // the boolean argument
};

enum class Outcome { kTrue, kFalse, kError };

class LuaPool {
 public:
  explicit LuaPool(size_t slots);

  LuaSlot& slotForThisThread();
  size_t size() const { return slots_.size(); }
  uint64_t nextId() { return next_id_.fetch_add(1); }

  // Compiles `chunk` into the slot's cache under `id` (the caller holds the
  // slot's mutex). False with the compiler's message on failure.
  bool prepare(LuaSlot& slot, uint64_t id, const std::string& chunk, std::string& error);
  // Runs the cached chunk `id` with the arguments (caller holds the mutex).
  Outcome run(LuaSlot& slot, uint64_t id, const std::string& chunk, const std::vector<ChunkArgument>& args,
              std::string& error);
  // Evaluates "return <text>" without caching (caller holds the mutex).
  Outcome evaluate(LuaSlot& slot, const std::string& text, std::string& error);
  // Drops the chunk `id` from every slot.
  void release(uint64_t id);

 private:
  std::vector<std::unique_ptr<LuaSlot>> slots_;
  std::atomic<uint64_t> next_id_{1};
};

}  // namespace cdn_common::detail
