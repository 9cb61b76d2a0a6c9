-- POST /repo-pack/set; thread i selects on root i, alternating between two packs so
-- that every request records a change (the pack already selected records nothing).
-- The harness leaves pack a selected before the load, so each thread starts with b.
-- args: root...   (JSON-ready root texts)
local dir = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
local report = dofile(dir .. "report.lua")

setup = report.setup
done = report.done

local requests = {}
local sent = 0

function init(args)
  local root = args[((tid or 0) % #args) + 1]
  local headers = {["Content-Type"] = "application/json"}
  for i, pack in ipairs({"bench-pack-b", "bench-pack-a"}) do
    requests[i] = wrk.format("POST", "/repo-pack/set", headers,
      '{"targetRoot":"' .. root .. '","packId":"' .. pack .. '",' ..
      '"triggerCommand":"quor pack use","actor":"bench"}')
  end
end

function request()
  sent = sent + 1
  return requests[(sent - 1) % 2 + 1]
end

function response(status, headers, body)
  report.count(status, body)
end
