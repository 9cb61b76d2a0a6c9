-- GET /repo-graph/<kind> over the generated query samples of that kind, round robin.
-- args: queries-file kind encoded-root
local dir = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
local report = dofile(dir .. "report.lua")

setup = report.setup
done = report.done

local samples, prefix, next_sample

function init(args)
  local kind = args[2]
  samples = {}
  for line in io.lines(args[1]) do
    local k, q = line:match("^([^\t]+)\t(.*)$")
    if k == kind then
      samples[#samples + 1] = q
    end
  end
  assert(#samples > 0, "no query samples of kind " .. kind)
  prefix = "/repo-graph/" .. kind .. "?targetRoot=" .. args[3] .. "&"
  next_sample = (tid or 0) * 97
end

function request()
  next_sample = next_sample + 1
  return wrk.format("GET", prefix .. samples[(next_sample % #samples) + 1])
end
