-- Table insert and lookup: t[i] = i for 1..n, then the sum of t[i] for 1..n.
local function tbl(n)
  local t = {}
  local i = 1
  while i <= n do
    t[i] = i
    i = i + 1
  end
  local acc = 0
  i = 1
  while i <= n do
    acc = acc + t[i]
    i = i + 1
  end
  return acc
end

local n = tonumber(arg[1]) or 200000
local reps = tonumber(arg[2]) or 5
local best = math.huge
for _ = 1, reps do
  local t0 = os.clock()
  tbl(n)
  local t = os.clock() - t0
  if t < best then best = t end
end
print(string.format("%.9f", best))
