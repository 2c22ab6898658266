-- The command line of a benchmark's Lua twin: bench(fn, default_n) runs fn(n), then a full garbage
-- collection, and prints the CPU seconds of both (os.clock) and fn's result. The collection is
-- timed with the run so that each run pays for reclaiming what it made, as the Tavrin side pays
-- for freeing its run's values, and no run pays for the one before.
--   lua5.4 twin.lua [N [REPS]]   the best of REPS runs (default 5) in this process, and the result
--   lua5.4 twin.lua serve        one run per line of standard input, which holds N; the seconds and
--                                the result of each go back on a line of their own (the
--                                comparison's warm runs)
return function(fn, default_n)
  collectgarbage("collect")
  local function run(n)
    local t0 = os.clock()
    local r = fn(n)
    collectgarbage("collect")
    return os.clock() - t0, r
  end
  if arg[1] == "serve" then
    for line in io.lines() do
      local n = tonumber(line)
      if not n then break end
      local t, r = run(n)
      io.stdout:write(string.format("%.9f %d\n", t, r))
      io.stdout:flush()
    end
    return
  end
  local n = tonumber(arg[1]) or default_n
  local reps = tonumber(arg[2]) or 5
  local best = math.huge
  local result
  for _ = 1, reps do
    local t, r = run(n)
    if t < best then best = t end
    result = r
  end
  print(string.format("%.9f %d", best, result))
end
