-- Screen words: offers the words vexo-companion read from the screen when
-- the typed code is exactly a word's code. The companion publishes them in
-- "words.tsv" of its cache folder and announces the feature with
-- "activity/enabled"; without that file this translator offers nothing
-- and touches nothing. While the user composes it keeps the marker
-- "activity/composing", which tells the companion to read the screen.
--
-- Cost per key: while composing, one open of "enabled" and of "composing"
-- (created only when missing); for a code of letters and digits, one more
-- open of "enabled" and a read of the first line of "words.tsv". The rows
-- are read again only when that line names another version, never more
-- than MAX_BYTES of them, and a code is searched in them once per version.

local MAX_BYTES = 512 * 1024  -- rows read from the words file
local MAX_CODE = 256          -- longer input is no code of a screen word
local HEADER_LIMIT = 128
-- Chinese words go before the schema's own candidates for the same code;
-- Latin words after them, since short Latin words on screen ("to", "an")
-- spell common syllables.
local CHINESE_QUALITY = 100
local LATIN_QUALITY = -100

-- The companion's folder: XDG_CACHE_HOME when absolute, else HOME/.cache,
-- then "Glanceword". Without an absolute home there is nothing to find.
local function paths()
  local cache = os.getenv("XDG_CACHE_HOME")
  if not (cache and cache:sub(1, 1) == "/") then
    local home = os.getenv("HOME")
    if not (home and home:sub(1, 1) == "/") then return nil end
    cache = home .. "/.cache"
  end
  local folder = cache .. "/Glanceword"
  return {
    words = folder .. "/words.tsv",
    activity = folder .. "/activity",
    enabled = folder .. "/activity/enabled",
    marker = folder .. "/activity/composing",
  }
end

local function exists(path)
  local file = io.open(path, "rb")
  if not file then return false end
  file:close()
  return true
end

-- The rows of the last file read, shared by every session: { path, key,
-- expiry, rows = "\n" .. complete rows, found = { code = { word, ... } } }.
-- A code is looked up in the rows when first typed, so a change of the
-- file costs one read, not a parse of every row.
local loaded = nil
local MAX_FOUND = 256  -- codes remembered per version of the file

-- The words file's rows, read again only when its header's version (or
-- its size) changed; nil when it is missing, has no header or has expired.
-- Rows past MAX_BYTES are left out: the words on screen now come first in
-- the file.
local function read_words(path)
  local file = io.open(path, "rb")
  if not file then
    loaded = nil  -- what was on screen is not kept once the file is gone
    return nil
  end
  local ok, result = pcall(function()
    local head = file:read(HEADER_LIMIT) or ""
    local expiry, version, body_start = head:match("^(%d+)\t([%w%-]+)\n()")
    if not expiry then return nil end
    local size = file:seek("end")
    local key = version .. "/" .. tostring(size)
    if not (loaded and loaded.path == path and loaded.key == key) then
      file:seek("set", body_start - 1)
      local body = file:read(MAX_BYTES) or ""
      local complete = body:match("^.*\n") or ""
      loaded = { path = path, key = key, rows = "\n" .. complete, found = {}, count = 0 }
    end
    loaded.expiry = tonumber(expiry)
    return loaded
  end)
  file:close()
  if not (ok and result) then return nil end
  if not result.expiry or os.time() > result.expiry then return nil end
  return result
end

-- The words of the rows whose code is `code`, in the file's order.
local function words_for(words, code)
  local found = words.found[code]
  if found then return found end
  found = {}
  local rows, needle, at = words.rows, "\n" .. code .. "\t", 1
  while true do
    local start = rows:find(needle, at, true)
    if not start then break end
    local stop = rows:find("\n", start + 1, true)
    local word = rows:sub(start + 1, stop - 1):match("^[a-z0-9]+\t([^\t]+)\t%d+$")
    if word and utf8.len(word) then found[#found + 1] = word end
    at = stop
  end
  if words.count >= MAX_FOUND then
    words.found, words.count = {}, 0
  end
  words.found[code] = found
  words.count = words.count + 1
  return found
end

-- The candidates for the segment's whole input.
local function candidates(env, input, seg)
  local where = env.paths
  if not where or #input > MAX_CODE or not input:match("^[a-z0-9]+$") then return {} end
  if not exists(where.enabled) then return {} end
  local words = read_words(where.words)
  if not words then return {} end
  -- librime merges translations by their next candidate only: ours must
  -- come in the order of their quality.
  local chinese, latin = {}, {}
  for _, word in ipairs(words_for(words, input)) do
    local cand = Candidate("screen_word", seg.start, seg._end, word, "")
    if word:find("[\128-\255]") then
      cand.quality = CHINESE_QUALITY
      chinese[#chinese + 1] = cand
    else
      cand.quality = LATIN_QUALITY
      latin[#latin + 1] = cand
    end
  end
  for _, cand in ipairs(latin) do chinese[#chinese + 1] = cand end
  return chinese
end

-- Sessions composing while the feature is on; the marker exists while
-- any does.
local composing = {}

-- The marker is made under a name nobody can guess and renamed into
-- place, so a link left at "composing" is replaced rather than followed.
-- The folder is the companion's: without it nothing is made.
local function create_marker(where)
  local temporary = string.format("%s/.composing-%08x%08x", where.activity,
    math.random(0, 0x7fffffff), math.random(0, 0x7fffffff))
  local file = io.open(temporary, "wb")
  if not file then return end
  file:close()
  if not os.rename(temporary, where.marker) then os.remove(temporary) end
end

local function release(env)
  if not composing[env] then return end
  composing[env] = nil
  local where = env.paths
  if next(composing) == nil and exists(where.enabled) then os.remove(where.marker) end
end

-- Every change of the context: a composition began, went on or ended.
local function on_update(env, context)
  local where = env.paths
  if not where then return end
  if context:is_composing() then
    if not exists(where.enabled) then
      composing[env] = nil
      return
    end
    composing[env] = true
    -- Also when the companion removed it while this composition went on.
    if not exists(where.marker) then create_marker(where) end
  else
    release(env)
  end
end

local function init(env)
  env.paths = paths()
  local ok, connection = pcall(function()
    return env.engine.context.update_notifier:connect(function(context)
      pcall(on_update, env, context)
    end)
  end)
  if ok then env.connection = connection end
end

local function func(input, seg, env)
  local ok, list = pcall(candidates, env, input, seg)
  if not ok then return end
  for _, cand in ipairs(list) do yield(cand) end
end

local function fini(env)
  pcall(function()
    if env.connection then env.connection:disconnect() end
    release(env)
  end)
end

return { init = init, func = func, fini = fini }
