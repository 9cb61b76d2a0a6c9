-- GET of a path prefix followed by one of several encoded target roots, round robin;
-- each thread starts at its own offset so the connections spread over the roots.
-- args: path-prefix root...
local dir = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
local report = dofile(dir .. "report.lua")

setup = report.setup
done = report.done

local prefix, roots, next_root

function init(args)
  prefix = args[1]
  roots = {}
  for i = 2, #args do
    roots[#roots + 1] = args[i]
  end
  next_root = (tid or 0) * 8
end

function request()
  next_root = next_root + 1
  return wrk.format("GET", prefix .. roots[(next_root % #roots) + 1])
end
