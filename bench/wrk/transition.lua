-- POST /transition-execution-state; thread i posts for root i (the bench runs as many
-- threads as connections, so each connection owns one target unless one root is given).
-- args: root...   (JSON-ready root texts)
local dir = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
local report = dofile(dir .. "report.lua")

setup = report.setup
done = report.done

function init(args)
  local root = args[((tid or 0) % #args) + 1]
  wrk.method = "POST"
  wrk.path = "/transition-execution-state"
  wrk.headers["Content-Type"] = "application/json"
  wrk.body = '{"targetRoot":"' .. root .. '","eventType":"bench-step","lifecycle":"running",' ..
    '"task":"benchmark task","sourceCommand":"quor bench","reason":"load test",' ..
    '"nextCommand":"quor status","actor":"bench"}'
end

function response(status, headers, body)
  report.count(status, body)
end
