-- POST /repo-graph of the generated graph, each time for a new target (root base + "-n"),
-- so every request writes a whole graph revision; stops after the given count.
-- args: prefix-file root-base count
local dir = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
local report = dofile(dir .. "report.lua")

setup = report.setup
done = report.done

local prefix, base, count, answered
local headers = {["Content-Type"] = "application/json"}

function init(args)
  local f = assert(io.open(args[1], "rb"))
  prefix = f:read("*a")
  f:close()
  base, count, answered = args[2], tonumber(args[3]), 0
end

-- wrk calls request() once without sending it (to check it) and may ask for one more
-- before the stop takes effect, so the numbering follows the answers (one connection:
-- request n+1 goes out after answer n), and a request past the count is a cheap GET.
function request()
  if answered >= count then
    return wrk.format("GET", "/health")
  end
  local root = base .. "-" .. (answered + 1)
  return wrk.format("POST", "/repo-graph", headers, prefix .. root .. '"}')
end

function response(status, headers, body)
  report.count(status, body)
  answered = answered + 1
  if answered >= count then
    -- wrk sleeps out its whole duration; this line lets the harness interrupt it now.
    io.stderr:write("BENCH_DONE\n")
    wrk.thread:stop()
  end
end
