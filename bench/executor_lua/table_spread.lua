-- Table insert and lookup with spread keys: t[7i] = i for 1..n, then the sum of t[7i] for 1..n.
local function tbls(n)
  local t = {}
  local i = 1
  while i <= n do
    t[i * 7] = i
    i = i + 1
  end
  local acc = 0
  i = 1
  while i <= n do
    acc = acc + t[i * 7]
    i = i + 1
  end
  return acc
end

local n = tonumber(arg[1]) or 200000
local reps = tonumber(arg[2]) or 5
local best = math.huge
for _ = 1, reps do
  local t0 = os.clock()
  tbls(n)
  local t = os.clock() - t0
  if t < best then best = t end
end
print(string.format("%.9f", best))
