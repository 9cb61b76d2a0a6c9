-- Shared by the scenario scripts: thread ids, answers counted by status, and done()
-- printing one JSON line (latencies in microseconds) that bench/harness.py reads.
local report = {}
local threads = {}

-- Each thread's Lua state keeps its own counters; done() adds them up.
ok, s4xx, s5xx, sother = 0, 0, 0, 0
first_error = ""

function report.setup(thread)
  thread:set("tid", #threads)
  table.insert(threads, thread)
end

-- body: the answer's body, kept (shortened) for the first failed answer of the thread.
function report.count(status, body)
  if status >= 200 and status < 300 then
    ok = ok + 1
    return
  elseif status >= 500 then
    s5xx = s5xx + 1
  elseif status >= 400 then
    s4xx = s4xx + 1
  else
    sother = sother + 1
  end
  if first_error == "" then
    first_error = status .. " " .. string.sub(body or "", 1, 300):gsub("[%c]", " ")
  end
end

function report.done(summary, latency, requests)
  local counts = {ok = 0, s4xx = 0, s5xx = 0, sother = 0}
  local errors = {}
  for _, t in ipairs(threads) do
    for k in pairs(counts) do
      counts[k] = counts[k] + (tonumber(t:get(k)) or 0)
    end
    local e = t:get("first_error")
    if e and e ~= "" and not errors[e] then
      errors[e] = true
      io.write("BENCH_ERROR " .. e .. "\n")
    end
  end
  local e = summary.errors
  io.write(string.format(
    'BENCH_RESULT {"requests":%.0f,"durationUs":%.0f,"bytes":%.0f,' ..
    '"p50Us":%.1f,"p99Us":%.1f,"maxUs":%.1f,"meanUs":%.1f,' ..
    '"connectErrors":%.0f,"readErrors":%.0f,"writeErrors":%.0f,"statusErrors":%.0f,' ..
    '"timeouts":%.0f,"ok":%.0f,"s4xx":%.0f,"s5xx":%.0f,"sother":%.0f}\n',
    summary.requests, summary.duration, summary.bytes,
    latency:percentile(50), latency:percentile(99), latency.max, latency.mean,
    e.connect, e.read, e.write, e.status, e.timeout,
    counts.ok, counts.s4xx, counts.s5xx, counts.sother))
end

return report
