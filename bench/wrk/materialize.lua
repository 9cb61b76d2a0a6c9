-- POST /materialize-derived-outputs; thread i writes the outputs of root i (the bench
-- runs as many threads as connections, so each connection owns one target).
-- args: outputs root...   (the outputs as a JSON list, then JSON-ready root texts)
local dir = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
local report = dofile(dir .. "report.lua")

setup = report.setup
done = report.done

function init(args)
  local root = args[((tid or 0) % (#args - 1)) + 2]
  wrk.method = "POST"
  wrk.path = "/materialize-derived-outputs"
  wrk.headers["Content-Type"] = "application/json"
  wrk.body = '{"targetRoot":"' .. root .. '","outputs":' .. args[1] .. '}'
end

function response(status, headers, body)
  report.count(status, body)
end
