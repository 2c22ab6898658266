-- Integer loop: the sum of 1..n, written as the Tavrin listing runs it (a while loop).
local function sum(n)
  local acc = 0
  local i = 1
  while i <= n do
    acc = acc + i
    i = i + 1
  end
  return acc
end

local n = tonumber(arg[1]) or 10000000
local reps = tonumber(arg[2]) or 5
local best = math.huge
for _ = 1, reps do
  local t0 = os.clock()
  sum(n)
  local t = os.clock() - t0
  if t < best then best = t end
end
print(string.format("%.9f", best))
