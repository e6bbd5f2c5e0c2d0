-- Vexo Companion Auto Switch
-- The auto-switch processor: puts the input method into English (ASCII) or
-- Chinese mode as vexo-companion asks for the focused window, and tells
-- the companion when the user changes the mode.
--
-- Files in the companion's cache folder, which the companion makes and
-- owns (this script never creates it):
--   "enabled"  present while the feature is on; without it nothing is
--              applied or written;
--   "target"   "<token>\t<mode>\n" with mode "1" English, "0" Chinese, "-"
--              keep; each session applies a token once, at its next key
--              press (a new session too, so it starts in the window's mode);
--   "state"    written here: "<mode>\t<nonce>", a fresh nonce per report,
--              by renaming a finished temporary file over it.
--
-- Only the user's changes are reported. librime calls the option notifier
-- for every set_option, ours included, and sets "ascii_mode" to the
-- schema's reset value right after creating the processors whenever a
-- schema is applied (each new session, each schema switch). So a change
-- made while applying a target, and any change before the session's first
-- key, is taken as the current mode without a report.
--
-- Cost per key press: one read of at most 64 bytes of "target" (a failed
-- open while the feature is off); releases read nothing. Every key passes
-- on untouched (kNoop) and no error leaves the script, so typing never
-- depends on it.

local NOOP = 2
local TARGET_BYTES = 64  -- a target line is about 30 bytes

-- The companion's folder: XDG_CACHE_HOME when absolute, else HOME/.cache,
-- as the companion computes it. Without an absolute home there is none.
local function cache_folder()
  local cache = os.getenv("XDG_CACHE_HOME")
  if not (cache and cache:sub(1, 1) == "/") then
    local home = os.getenv("HOME")
    if not (home and home:sub(1, 1) == "/") then return nil end
    cache = home .. "/.cache"
  end
  return cache .. "/VexoAutoSwitch"
end

-- Nonces differ between reports of one process by the counter, and from
-- an earlier process's by the time and the random part.
local nonce_prefix = string.format("%x%06x", os.time(), math.random(0, 0xffffff))
local reports = 0

local function present(path)
  local file = io.open(path, "rb")
  if not file then return false end
  file:close()
  return true
end

local function read_head(path, limit)
  local file = io.open(path, "rb")
  if not file then return nil end
  local text = file:read(limit)
  file:close()
  return text
end

local function report(env, ascii)
  local folder = env.folder
  if not (folder and present(folder .. "/enabled")) then return end
  reports = reports + 1
  local nonce = nonce_prefix .. "-" .. reports
  local temp = folder .. "/.state-" .. nonce .. ".tmp"
  -- Renaming an entry onto itself succeeds only when something (a link
  -- that leads nowhere included) already has the name: never write
  -- through it.
  if os.rename(temp, temp) then return end
  local file = io.open(temp, "wb")
  if not file then return end
  local written = file:write((ascii and "1" or "0") .. "\t" .. nonce)
  local closed = file:close()
  if not (written and closed and os.rename(temp, folder .. "/state")) then os.remove(temp) end
end

local function on_option(env, context, name)
  if name ~= "ascii_mode" then return end
  local ascii = context:get_option("ascii_mode")
  local previous = env.ascii
  env.ascii = ascii
  if env.applying or env.settling or ascii == previous then return end
  report(env, ascii)
end

local function on_key(key, env)
  env.settling = false
  if key:release() or not env.folder then return end
  local line = read_head(env.folder .. "/target", TARGET_BYTES)
  if not line then return end
  local token, mode = line:match("^([^\t\n]+)\t([01%-])\n")
  if not token or token == env.token then return end
  if not present(env.folder .. "/enabled") then return end
  env.token = token
  if mode == "-" then return end
  local ascii = mode == "1"
  local context = env.engine.context
  if context:get_option("ascii_mode") == ascii then return end
  env.applying = true
  pcall(context.set_option, context, "ascii_mode", ascii)
  env.applying = false
end

local function init(env)
  env.ready = false
  env.settling = true
  env.applying = false
  env.token = nil
  local ok, connection = pcall(function()
    env.folder = cache_folder()
    local context = env.engine.context
    env.ascii = context:get_option("ascii_mode")
    return context.option_update_notifier:connect(function(ctx, name)
      pcall(on_option, env, ctx, name)
    end)
  end)
  if ok then
    env.connection = connection
    env.ready = true
  end
end

local function func(key, env)
  if env.ready then pcall(on_key, key, env) end
  return NOOP
end

-- The context outlives the processor (a schema switch replaces the
-- processors, not the context): its notifier must not keep calling us.
local function fini(env)
  local connection = env.connection
  env.connection = nil
  if connection then pcall(connection.disconnect, connection) end
end

return { init = init, func = func, fini = fini }
