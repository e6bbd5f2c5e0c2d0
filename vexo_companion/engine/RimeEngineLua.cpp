#include "engine/RimeEngineLua.h"

#include <dlfcn.h>

#include <string>

#include "foundation/Localization.h"
#include "engine/RimeEngine.h"

namespace vexo {
namespace {

constexpr int kLuaOk = 0;  // LUA_OK
constexpr char kLuaRuntime[] = "liblua5.4.so.0";

template <typename Function>
void resolve(void* handle, const char* name, Function& out) {
  out = reinterpret_cast<Function>(::dlsym(handle, name));
}

RimeEngineLua lookUp(void* handle) {
  RimeEngineLua lua;
  resolve(handle, "luaL_newstate", lua.newState);
  resolve(handle, "luaL_loadbufferx", lua.loadBufferX);
  resolve(handle, "lua_tolstring", lua.toLString);
  resolve(handle, "lua_close", lua.close);
  return lua;
}

}  // namespace

RimeEngineLua RimeEngineLua::fromProcess() {
  RimeEngineLua lua = lookUp(RTLD_DEFAULT);
  if (lua.complete()) return lua;
  // librime's Lua plugin links this runtime but is loaded with local scope
  // (and only once the engine starts), so the global lookup misses it.
  // Opening it by its soname yields that same instance when it is already
  // mapped; the handle is never closed, so the functions stay valid.
  static void* const handle = ::dlopen(kLuaRuntime, RTLD_NOW | RTLD_LOCAL);
  if (!handle) return lua;
  RimeEngineLua local = lookUp(handle);
  return local.complete() ? local : lua;
}

std::optional<std::string> RimeEngine::validateLua(std::string_view source,
                                                   std::string_view name) {
  return validateLua(source, name, RimeEngineLua::fromProcess());
}

std::optional<std::string> RimeEngine::validateLua(std::string_view source,
                                                   std::string_view name,
                                                   const RimeEngineLua& lua) {
  if (!lua.complete()) {
    return localizedString("luaUnavailable", "Lua validation is unavailable in this build.");
  }
  lua_State* state = lua.newState();
  if (!state) {
    return localizedString("luaAllocationFailed", "Cannot allocate the Lua validator.");
  }
  const std::string chunkName(name);
  std::optional<std::string> answer;
  // Mode "t": a precompiled chunk is refused, so nothing but source text is
  // ever parsed. The chunk is compiled, never run.
  if (lua.loadBufferX(state, source.data(), source.size(), chunkName.c_str(), "t") != kLuaOk) {
    std::size_t length = 0;
    const char* message = lua.toLString(state, -1, &length);
    answer = message ? std::string(message, length)
                     : localizedString("luaSyntaxError", "Invalid Lua syntax.");
  }
  lua.close(state);
  return answer;
}

}  // namespace vexo
