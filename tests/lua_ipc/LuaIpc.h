// A real Lua state that has loaded the built vexo_ipc module through
// package.cpath, as a script inside the input method would.
#pragma once

#include <gtest/gtest.h>
#include <lua.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace vexo::test {

class LuaIpc {
 public:
  LuaIpc() : L_(luaL_newstate()) {
    luaL_openlibs(L_);
    std::filesystem::path module(VEXO_IPC_MODULE);
    lua_getglobal(L_, "package");
    lua_pushstring(L_, (module.parent_path() / "?.so").c_str());
    lua_setfield(L_, -2, "cpath");
    lua_pop(L_, 1);
    run("ipc = require('vexo_ipc')");
  }
  ~LuaIpc() { lua_close(L_); }
  LuaIpc(const LuaIpc&) = delete;
  LuaIpc& operator=(const LuaIpc&) = delete;

  void setGlobal(const char* name, const std::string& value) {
    lua_pushlstring(L_, value.data(), value.size());
    lua_setglobal(L_, name);
  }

  // Runs `chunk`; fails the test on a Lua error. Returns its first result
  // as a string, nullopt for nil; `count` receives the number of results.
  std::optional<std::string> run(const std::string& chunk, int* count = nullptr) {
    int top = lua_gettop(L_);
    if (luaL_loadstring(L_, chunk.c_str()) != LUA_OK || lua_pcall(L_, 0, LUA_MULTRET, 0) != LUA_OK) {
      ADD_FAILURE() << "Lua error: " << lua_tostring(L_, -1);
      lua_settop(L_, top);
      return std::nullopt;
    }
    int results = lua_gettop(L_) - top;
    if (count) *count = results;
    std::optional<std::string> first;
    if (results > 0 && lua_type(L_, top + 1) == LUA_TSTRING) {
      std::size_t length = 0;
      const char* text = lua_tolstring(L_, top + 1, &length);
      first.emplace(text, length);
    } else if (results > 0 && !lua_isnil(L_, top + 1)) {
      ADD_FAILURE() << "result is a " << luaL_typename(L_, top + 1);
    }
    lua_settop(L_, top);
    return first;
  }

  // ipc.request(P, payload, limitMs) with P set to `path`. By default the
  // module's longest limit: on a busy machine, or under the sanitizers, an
  // answer can take longer than the 25 ms the module waits unless told.
  // The tests of the limits themselves call the module directly.
  std::optional<std::string> request(const std::string& path, const std::string& payload, int limitMs = 250) {
    setGlobal("P", path);
    setGlobal("PAYLOAD", payload);
    return run("return ipc.request(P, PAYLOAD, " + std::to_string(limitMs) + ")");
  }

 private:
  lua_State* L_;
};

}  // namespace vexo::test
