-- Vexo Companion Models
-- The models filter: asks vexo-companion's models server about the first
-- page of candidates of a pinyin schema and applies what it answers: a
-- candidate promoted by context, a corrected reading for a mistyped code,
-- and a sentence decoded for the whole code. Whenever the companion is not
-- running, is slow or answers nothing usable, the candidates pass exactly as
-- they came.
--
-- Cost per key: one reading of the small marker file, at most one "P" and
-- one "E" request (each bounded by the module's 25 ms default), and, while
-- typo recovery is on and the server proposes codes, one lookup per
-- proposed code in the schema's own dictionary. Only the first page is held
-- back; the rest of the candidates stream through lazily.

local PAGE_LIMIT = 10        -- the most candidates held back and sent
local CONTEXT_SCALARS = 32   -- the end of the commit history sent as context
local MAX_SEGMENTS = 16      -- earlier segments of the composition read for it
local MAX_PROPOSALS = 8      -- proposed codes looked up per key
local TEXTS_PER_CODE = 3     -- texts sent per proposed code
local SCAN_PER_CODE = 12     -- candidates read per proposed code
local MAX_LINE = 16000       -- the server drops longer lines unanswered
local US, RS = "\31", "\30"

-- The companion's cache folder: XDG_CACHE_HOME when absolute, else
-- HOME/.cache. Without an absolute home there is nothing to find.
local function models_folder()
  local cache = os.getenv("XDG_CACHE_HOME")
  if not (cache and cache:sub(1, 1) == "/") then
    local home = os.getenv("HOME")
    if not (home and home:sub(1, 1) == "/") then return nil end
    cache = home .. "/.cache"
  end
  return cache .. "/VexoModels"
end

local folder = models_folder()
local marker_path = folder and (folder .. "/enabled")
local socket_path = folder and (folder .. "/ipc.sock")

-- librime-lua searches the user folder's "lua" folder for scripts but not
-- for C modules; vexo_ipc.so is installed beside this script.
local ipc = nil
local function load_ipc()
  if ipc then return end
  local ok, result = pcall(function()
    local dir = rime_api.get_user_data_dir() .. "/lua/?.so"
    if not package.cpath:find(dir, 1, true) then
      package.cpath = dir .. ";" .. package.cpath
    end
    return require("vexo_ipc")
  end)
  if ok and type(result) == "table" and type(result.request) == "function" then ipc = result end
end

-- The switches the companion has on: reranking, typo recovery; nil when
-- the marker is missing or unreadable (the features are off).
local function read_marker()
  if not marker_path then return nil end
  local file = io.open(marker_path, "rb")
  if not file then return nil end
  local text = file:read(16)
  file:close()
  local c, t = (text or ""):match("^([01])\t([01])")
  if not c then return nil end
  return c == "1", t == "1"
end

-- Field separators and line ends would break the request line.
local function clean(text)
  return (text:gsub("[\t\n\r\30\31]", ""))
end

local function split_tabs(line)
  local fields = {}
  for field in (line .. "\t"):gmatch("([^\t]*)\t") do fields[#fields + 1] = field end
  return fields
end

local function contains(list, value)
  for _, item in ipairs(list) do
    if item == value then return true end
  end
  return false
end

local function config_string(config, path)
  local ok, value = pcall(config.get_string, config, path)
  if ok then return value end
  return nil
end

-- What the models can read of this schema: "full" (full pinyin), "xiaohe"
-- (Xiaohe double pinyin), "double" (another double pinyin: the key models
-- and the decoder read neither, so only the context reranking applies) or
-- nil (not pinyin: the filter stands aside). A pinyin schema spells its
-- main translation with the script translator, and its id or its
-- dictionary names pinyin; Xiaohe schemas are named after flypy or
-- xiaohe, other double pinyin schemas after double_pinyin.
local function schema_kind(schema)
  local config = schema.config
  local translators = config:get_list("engine/translators")
  local scripted = false
  for i = 0, (translators and translators.size or 0) - 1 do
    local item = translators:get_value_at(i)
    local entry = item and item.value or ""
    if entry == "script_translator" or entry == "script_translator@translator" then scripted = true end
  end
  if not scripted then return nil end
  local id = schema.schema_id or ""
  local dictionary = config_string(config, "translator/dictionary") or ""
  local prism = config_string(config, "translator/prism") or ""
  if not (id:find("pinyin", 1, true) or dictionary:find("pinyin", 1, true)) then return nil end
  local names = id .. " " .. prism
  if names:find("flypy", 1, true) or names:find("xiaohe", 1, true) then return "xiaohe" end
  if names:find("double_pinyin", 1, true) then return "double" end
  return "full"
end

-- A second script translator over the schema's dictionary, for the texts
-- the input method gives for a proposed code. Its configuration lives in a
-- private, unsaved config: the schema's own stays untouched, and the user
-- dictionary is left out so that commits are not learned twice.
local function make_probe(env)
  local schema = env.engine.schema
  local config = schema.config
  local dictionary = config_string(config, "translator/dictionary")
  if not dictionary or dictionary == "" then return nil end
  local probe_schema = Schema(".vexo_models_probe_" .. schema.schema_id)
  local probe = probe_schema.config
  probe:set_string("translator/dictionary", dictionary)
  for _, key in ipairs({ "prism", "tag", "delimiter" }) do
    local value = config_string(config, "translator/" .. key)
    if value then probe:set_string("translator/" .. key, value) end
  end
  probe:set_bool("translator/enable_user_dict", false)
  local translator = Component.Translator(env.engine, probe_schema, "translator", "script_translator")
  if not translator then return nil end
  -- The schema's simplifiers, so that the texts read as the page does.
  -- Made as the engine makes its filters, in the "filter" name space: a
  -- plain simplifier then reads its own "simplifier" section, and so
  -- follows the schema's switch (luna_pinyin_simp's "zh_simp") rather than
  -- the default "simplification" that such a schema never sets.
  local simplifiers = {}
  local filters = config:get_list("engine/filters")
  for i = 0, (filters and filters.size or 0) - 1 do
    local item = filters:get_value_at(i)
    local entry = item and item.value or ""
    if entry == "simplifier" or entry:sub(1, 11) == "simplifier@" then
      local filter = Component.Filter(env.engine, "filter", entry)
      if filter then simplifiers[#simplifiers + 1] = filter end
    end
  end
  return { schema = probe_schema, translator = translator, simplifiers = simplifiers }
end

-- The first texts the input method gives for `code`, each once.
local function texts_for(env, code, segment, cands)
  local probe = env.probe
  local translation = probe.translator:query(code, segment)
  if not translation then return {} end
  for _, filter in ipairs(probe.simplifiers) do
    -- This librime-lua takes no composition segment for the tag test, and
    -- the simplifier applies to the script translator's segments anyway.
    translation = filter:apply(translation, cands)
  end
  local texts, scanned = {}, 0
  for cand in translation:iter() do
    scanned = scanned + 1
    local text = clean(cand.text)
    if text ~= "" and not contains(texts, text) then texts[#texts + 1] = text end
    if #texts >= TEXTS_PER_CODE or scanned >= SCAN_PER_CODE then break end
  end
  return texts
end

-- The typo lists: for each code the server proposes, the code and what the
-- input method gives for it. nil when the server did not answer in time.
local function typo_lists(env, xiaohe, code, segment, cands)
  if #code < 3 or #code > 64 or code:find("[^a-z]") then return "" end
  local reply = ipc.request(socket_path, "P\t" .. xiaohe .. "\t" .. code .. "\n")
  if not reply then return nil end
  local fields = split_tabs(reply)
  if fields[1] ~= "OK" or #fields < 2 then return "" end
  if env.probe == nil then env.probe = make_probe(env) or false end
  if not env.probe then return "" end
  local items = {}
  for i = 2, math.min(#fields, MAX_PROPOSALS + 1) do
    local proposed = fields[i]
    if proposed ~= "" and not proposed:find("[^a-z]") then
      local texts = texts_for(env, proposed, segment, cands)
      if #texts > 0 then items[#items + 1] = proposed .. RS .. table.concat(texts, RS) end
    end
  end
  return table.concat(items, US)
end

-- What precedes the segment at `start`: the end of what this session
-- committed, then the text chosen for the composition's earlier segments
-- (committed together with this one). At most CONTEXT_SCALARS scalars.
local function context_text(context, start)
  local chosen = {}
  local segments = context.composition:toSegmentation():get_segments()
  for i = 1, math.min(#segments, MAX_SEGMENTS) do
    local segment = segments[i]
    if segment._end > start then break end
    local cand = segment:get_selected_candidate()
    if cand then chosen[#chosen + 1] = clean(cand.text) end
  end
  local parts = { table.concat(chosen) }
  local count = utf8.len(parts[1]) or 0
  -- librime keeps at most 20 records.
  local records = context.commit_history:to_table()
  for i = #records, 1, -1 do
    if count >= CONTEXT_SCALARS then break end
    local text = clean(records[i].text or "")
    local length = utf8.len(text)
    if not length then break end
    table.insert(parts, 1, text)
    count = count + length
  end
  local text = table.concat(parts)
  local length = utf8.len(text) or 0
  if length > CONTEXT_SCALARS then text = text:sub(utf8.offset(text, length - CONTEXT_SCALARS + 1)) end
  return text
end

local function new_candidate(added, kind, segment, text, comment)
  added[text] = true
  return Candidate(kind, segment.start, segment._end, text, comment)
end

-- What to show for the held page: the candidates of the first page in
-- their new order and the offers to follow it (a text the filter adds is
-- not added twice; later candidates with it are left out by the caller).
-- nil leaves the page alone.
local function evaluate(env, page, cands)
  -- Only the segment being typed, and only when it is the translator's.
  local context = env.engine.context
  local segment = context.composition:back()
  if not segment or segment.start ~= page[1].start or not segment:has_tag(env.tag) then return nil end

  local rerank, typos = read_marker()
  if rerank == nil or not (rerank or typos) then return nil end
  load_ipc()
  if not ipc or not socket_path then return nil end
  local code = context.input:sub(segment.start + 1, segment._end)
  local decodable = env.kind == "full" or env.kind == "xiaohe"
  local xiaohe = env.kind == "xiaohe" and "1" or "0"

  local lists = ""
  if typos and decodable then
    lists = typo_lists(env, xiaohe, code, segment, cands)
    if not lists then return nil end  -- the server is not answering: spare the next wait
  end

  local texts, flags = {}, {}
  for i, cand in ipairs(page) do
    texts[i] = clean(cand.text)
    -- Candidates that claim the whole code go to the exact check; a
    -- completion spells more than was typed.
    local whole = cand.start == segment.start and cand._end == segment._end and cand.type ~= "completion"
    flags[i] = whole and "1" or "0"
  end
  local line = table.concat({ "E", xiaohe, clean(code), context_text(context, segment.start), table.concat(texts, US), lists,
    decodable and table.concat(flags) or "" }, "\t")
  if #line > MAX_LINE or not utf8.len(line) then return nil end

  local reply = ipc.request(socket_path, line .. "\n")
  if not reply then return nil end
  local fields = split_tabs(reply)
  if fields[1] ~= "OK" or #fields < 7 then return nil end
  local promote = tonumber(fields[2]) or 0
  local title, offer_code, offers, exact, sentence = fields[3], fields[4], fields[5], fields[6], fields[7]

  local shown, added = {}, {}
  for i, cand in ipairs(page) do shown[i] = cand end
  -- The teacher's choice goes first.
  if promote >= 2 and promote <= #shown and promote == math.floor(promote) then
    table.insert(shown, 1, table.remove(shown, promote))
  end
  -- The decoded sentence, when the page lacks it: after the first candidate
  -- when that one spells the code exactly, else first.
  if sentence ~= "" and not contains(texts, sentence) then
    local first_exact = false
    for position in exact:gmatch("%d+") do
      if tonumber(position) == 1 then first_exact = true end
    end
    table.insert(shown, first_exact and 2 or 1, new_candidate(added, "vexo_sentence", segment, sentence, ""))
  end
  -- The corrected reading of a mistyped code goes first, with its code, in
  -- place of the same text elsewhere on the page.
  if title ~= "" and title ~= texts[1] then
    for i = #shown, 1, -1 do
      if shown[i].text == title then table.remove(shown, i) end
    end
    table.insert(shown, 1, new_candidate(added, "vexo_typo", segment, title, offer_code))
  end
  -- Other readings follow the page.
  local after = {}
  for item in offers:gmatch("[^\31]+") do
    local text, from = item:match("^([^\30]*)\30(.*)$")
    if text and text ~= "" and not added[text] and not contains(texts, text) then
      after[#after + 1] = new_candidate(added, "vexo_typo", segment, text, from)
    end
  end
  return shown, after
end

local function init(env)
  env.kind = nil  -- until everything below is known
  local ok, kind, tag, page_size = pcall(function()
    local schema = env.engine.schema
    return schema_kind(schema), config_string(schema.config, "translator/tag") or "abc", schema.page_size
  end)
  if not ok then return end
  env.tag = tag
  env.page_size = math.max(1, math.min(PAGE_LIMIT, page_size or 5))
  env.probe = nil  -- made on first need
  env.kind = kind
  load_ipc()
end

local function func(input, env, cands)
  if not env.kind then
    for cand in input:iter() do yield(cand) end
    return
  end
  -- The schema's uniquifier compares a candidate only with those the menu
  -- already holds, and it holds none of the page this filter keeps back:
  -- each text is yielded once here (a word that a translator such as
  -- screen words offers as well, or that the simplifier made equal).
  local yielded = {}
  local function pass(cand)
    if yielded[cand.text] then return end
    yielded[cand.text] = true
    yield(cand)
  end
  local page, in_page = {}, {}
  for cand in input:iter() do
    if not in_page[cand.text] then
      in_page[cand.text] = true
      page[#page + 1] = cand
      if #page >= env.page_size then break end
    end
  end
  if #page > 0 then
    local ok, shown, after = pcall(evaluate, env, page, cands)
    if not (ok and shown) then shown, after = page, {} end
    for _, cand in ipairs(shown) do pass(cand) end
    for _, cand in ipairs(after) do pass(cand) end
  end
  for cand in input:iter() do pass(cand) end
end

local function fini(env)
  env.probe = nil
end

return { init = init, func = func, fini = fini }
