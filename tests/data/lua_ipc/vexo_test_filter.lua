-- A test filter in the shape of the models filter: it sends the code and the
-- first page of candidates to the models socket and puts first the candidate
-- the reply names ("OK" TAB position). Without a reply the order stays.

-- librime-lua sets package.path to the user folder's "lua" folder but not
-- package.cpath, so the C module there is added by hand.
package.cpath = rime_api.get_user_data_dir() .. "/lua/?.so;" .. package.cpath
local ipc = require("vexo_ipc")

local cache = os.getenv("XDG_CACHE_HOME") or (os.getenv("HOME") .. "/.cache")
local socket = cache .. "/VexoModels/ipc.sock"
local page_size = 5

local function reorder(code, page)
  local texts = {}
  for i, cand in ipairs(page) do texts[i] = cand.text end
  local reply = ipc.request(socket, "E\t0\t" .. code .. "\t\t" .. table.concat(texts, "\31") .. "\n")
  local promote = reply and tonumber(reply:match("^OK\t(%d+)")) or 0
  if promote >= 1 and promote <= #page then
    yield(page[promote])
  end
  for i, cand in ipairs(page) do
    if i ~= promote then yield(cand) end
  end
end

return function(input, env)
  local code = env.engine.context.input
  local page = {}
  local done = false
  for cand in input:iter() do
    if done then
      yield(cand)
    else
      page[#page + 1] = cand
      if #page == page_size then
        reorder(code, page)
        done = true
      end
    end
  end
  if not done then reorder(code, page) end
end
