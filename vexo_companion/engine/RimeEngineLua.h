// The four Lua functions the engine's Lua syntax check needs, found by name
// in the running process.
#pragma once

#include <cstddef>

struct lua_State;

namespace vexo {

struct RimeEngineLua {
  lua_State* (*newState)() = nullptr;                        // luaL_newstate
  int (*loadBufferX)(lua_State*, const char*, std::size_t,   // luaL_loadbufferx
                     const char*, const char*) = nullptr;
  const char* (*toLString)(lua_State*, int, std::size_t*) = nullptr;  // lua_tolstring
  void (*close)(lua_State*) = nullptr;                       // lua_close

  bool complete() const { return newState && loadBufferX && toLString && close; }

  // The functions as the process has them: first the global symbol scope,
  // then the Lua runtime librime's Lua plugin links (liblua5.4.so.0), which
  // is opened by name when the global scope lacks it (the plugin loads it
  // with local scope). Members stay null when a symbol cannot be found.
  // Any thread.
  static RimeEngineLua fromProcess();
};

}  // namespace vexo
