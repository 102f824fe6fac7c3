#pragma once
// Thin RAII wrapper of one Lua 5.4 interpreter state with a bounded allocator
// and an instruction budget, and the sandbox that rule chunks run in.
//
// Sandbox: a chunk is loaded from text only (never bytecode) with _ENV set to
// a read-only table holding just `string`, `table`, `math` (read-only views of
// the libraries) and `containsIn`. No os, io, load, require, debug, no rawset,
// setmetatable or getmetatable; an assignment to a global raises an error, so
// nothing a chunk does survives into the next evaluation.
//
// Thread safety: none. A LuaState is used by one thread at a time (Matcher
// guards each state with its own mutex).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct lua_State;

namespace cdn_common {

class LuaState {
 public:
  // Rule chunks need kilobytes; the limit only stops a runaway allocation.
  static constexpr size_t kDefaultMemoryLimit = 16u << 20;
  // Instructions one evaluation may run before it is stopped with an error.
  static constexpr uint64_t kDefaultInstructionBudget = 1'000'000;

  explicit LuaState(size_t memory_limit = kDefaultMemoryLimit);
  ~LuaState();
  LuaState(const LuaState&) = delete;
  LuaState& operator=(const LuaState&) = delete;

  lua_State* get() const { return L_; }
  bool ok() const { return L_ != nullptr && sandbox_ref_ >= 0; }

  // Compiles `chunk` (text mode only) with the sandbox as its _ENV. On
  // success leaves the function on the stack and returns true; on failure
  // leaves nothing and stores the compiler's message in `error`.
  bool loadSandboxed(std::string_view chunk, std::string_view chunk_name, std::string& error);

  // Arms the instruction budget for the next protected call.
  void resetBudget(uint64_t budget = kDefaultInstructionBudget);

  size_t memoryInUse() const { return alloc_.in_use; }

  struct Allocator {
    size_t in_use = 0;
    size_t limit = 0;
  };

 private:
  bool buildSandbox();

  Allocator alloc_;
  lua_State* L_ = nullptr;
  int sandbox_ref_ = -1;
};

}  // namespace cdn_common
