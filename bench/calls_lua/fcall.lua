-- Function calls: acc = inc(acc) n times, written as the Tavrin listing runs it.
local function inc(x)
  return x + 1
end

local function loop(n)
  local acc = 0
  local i = 1
  while i <= n do
    acc = inc(acc)
    i = i + 1
  end
  return acc
end

local n = tonumber(arg[1]) or 1000000
local reps = tonumber(arg[2]) or 5
local best = math.huge
for _ = 1, reps do
  local t0 = os.clock()
  loop(n)
  local t = os.clock() - t0
  if t < best then best = t end
end
print(string.format("%.9f", best))
