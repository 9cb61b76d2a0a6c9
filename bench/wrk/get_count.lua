-- GET of one path, a fixed number of answers per thread (the bench runs one connection per
-- thread); each thread prints BENCH_DONE on stderr after its last answer and stops.
-- args: path count
local dir = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
local report = dofile(dir .. "report.lua")

setup = report.setup
done = report.done

local path, count, answered

function init(args)
  path, count, answered = args[1], tonumber(args[2]), 0
end

-- As in graph_persist.lua: wrk may ask for one request more before the stop takes
-- effect, so a request past the count is a cheap GET.
function request()
  if answered >= count then
    return wrk.format("GET", "/health")
  end
  return wrk.format("GET", path)
end

function response(status, headers, body)
  report.count(status, body)
  answered = answered + 1
  if answered == count then
    io.stderr:write("BENCH_DONE\n")
    wrk.thread:stop()
  end
end
