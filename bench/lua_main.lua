-- The command line of a benchmark's Lua twin: bench(fn, default_n) runs fn(n) and prints CPU
-- seconds (os.clock).
--   lua5.4 twin.lua [N [REPS]]   the best of REPS runs (default 5) in this process
--   lua5.4 twin.lua serve        one run per line of standard input, which holds N; the seconds of
--                                each go back on a line of their own (the comparison's warm runs)
return function(fn, default_n)
  if arg[1] == "serve" then
    for line in io.lines() do
      local n = tonumber(line)
      if not n then break end
      local t0 = os.clock()
      fn(n)
      local t = os.clock() - t0
      io.stdout:write(string.format("%.9f\n", t))
      io.stdout:flush()
    end
    return
  end
  local n = tonumber(arg[1]) or default_n
  local reps = tonumber(arg[2]) or 5
  local best = math.huge
  for _ = 1, reps do
    local t0 = os.clock()
    fn(n)
    local t = os.clock() - t0
    if t < best then best = t end
  end
  print(string.format("%.9f", best))
end
