-- GET of the one URL given on the command line (prebuilt request, no per-request Lua).
local dir = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
local report = dofile(dir .. "report.lua")

setup = report.setup
done = report.done
